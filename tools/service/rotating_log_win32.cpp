// The log's files and clock on Win32 (rotating_log.h).
#include <windows.h>

#include "service/rotating_log.h"
#include "win32/guards.h"

namespace zxservice {

namespace {

class Win32LogFiles : public LogFiles {
 public:
  bool Open(const std::string& path, bool empty, uint64_t* size, uint32_t* error) override {
    Close();
    // Readers may look at the file, and a reader's handle does not hold up
    // a rotation when it shares deletes too. Writes are shared: a second
    // service started on the same log (which then says why it cannot serve)
    // moves the first one's lines to FILE.1 and writes its own.
    file_.Reset(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            empty ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER end;
    if (!file_.valid() || !SetFilePointerEx(file_.get(), LARGE_INTEGER{}, &end, FILE_END)) {
      *error = GetLastError();
      Close();
      return false;
    }
    end_ = end.QuadPart;
    *size = static_cast<uint64_t>(end_);
    return true;
  }

  bool Append(const std::string& bytes, uint32_t* error) override {
    DWORD written = 0;
    const BOOL wrote = WriteFile(file_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (wrote && written == bytes.size()) {
      end_ += written;
      return true;
    }
    // A full disk can take part of a write (a short write is one): that
    // part goes again, so the file ends with a whole line.
    *error = wrote ? ERROR_DISK_FULL : GetLastError();
    LARGE_INTEGER back;
    back.QuadPart = end_;
    if (SetFilePointerEx(file_.get(), back, nullptr, FILE_BEGIN)) SetEndOfFile(file_.get());
    return false;
  }

  void Close() override { file_.Reset(nullptr); }

  bool Move(const std::string& from, const std::string& to, uint32_t* error) override {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    *error = GetLastError();
    return *error == ERROR_FILE_NOT_FOUND;
  }

  bool Remove(const std::string& path, uint32_t* error) override {
    if (DeleteFileA(path.c_str())) return true;
    *error = GetLastError();
    return *error == ERROR_FILE_NOT_FOUND;
  }

 private:
  ScopedHandle file_;
  LONGLONG end_ = 0;
};

}  // namespace

std::unique_ptr<LogFiles> NewWin32LogFiles() { return std::make_unique<Win32LogFiles>(); }

LogStamp LocalLogStamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  LogStamp stamp;
  stamp.local = LogTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  stamp.millisecond = t.wMilliseconds;
  stamp.tickMs = GetTickCount64();
  return stamp;
}

}  // namespace zxservice
