#include "service/engine/win32_engine.h"

#include <process.h>
#include <windows.h>

#include <new>
#include <vector>

#include "service/http/url_encode_win32.h"
#include "win32/file_time.h"
#include "win32/guards.h"

namespace zxservice {
namespace {

// Address space reserved for a download thread's stack (the default is 2 MiB;
// the TLS package runs on it for https://).
constexpr unsigned kThreadStack = 1u << 20;

class Win32PartialFile : public PartialFile {
 public:
  explicit Win32PartialFile(HANDLE file) : file_(file) {}

  bool Truncate(uint64_t size, uint32_t* error) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(size);
    if (SetFilePointerEx(file_.get(), to, nullptr, FILE_BEGIN) && SetEndOfFile(file_.get()))
      return true;
    *error = GetLastError();
    return false;
  }
  bool Write(const uint8_t* bytes, size_t length, size_t* written, uint32_t* error) override {
    DWORD wrote = 0;
    const bool ok =
        WriteFile(file_.get(), bytes, static_cast<DWORD>(length), &wrote, nullptr) != 0;
    *written = wrote;
    *error = GetLastError();
    return ok;
  }
  bool Flush(uint32_t* error) override {
    if (FlushFileBuffers(file_.get())) return true;
    *error = GetLastError();
    return false;
  }
  bool Close(uint32_t* error) override {
    if (CloseHandle(file_.Take())) return true;
    *error = GetLastError();
    return false;
  }

 private:
  ScopedHandle file_;
};

class Win32Folder : public DownloadFolder {
 public:
  explicit Win32Folder(std::string path) : path_(std::move(path)) {}

  void List(const std::string& pattern, const std::function<void(const Entry&)>& each) override {
    WIN32_FIND_DATAA data;
    const ScopedFind search(FindFirstFileA(In(pattern).c_str(), &data));
    if (!search.valid()) return;
    do {
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      each(Entry{data.cFileName, FileTimeTicks(data.ftLastWriteTime)});
    } while (FindNextFileA(search.get(), &data));
  }

  bool ReadSmall(const std::string& name, size_t limit, std::string* text) override {
    const ScopedHandle f(CreateFileA(In(name).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) return false;
    std::vector<char> buffer(limit);
    DWORD got = 0;
    const bool ok = GetFileType(f.get()) == FILE_TYPE_DISK &&
                    ReadFile(f.get(), buffer.data(), static_cast<DWORD>(limit), &got, nullptr) &&
                    got < limit;
    if (ok) text->assign(buffer.data(), got);
    return ok;
  }

  bool WriteSmall(const std::string& name, const std::string& text, uint32_t* error) override {
    ScopedHandle f(CreateFileA(In(name).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) {
      *error = GetLastError();
      return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && FlushFileBuffers(f.get());
    const DWORD writeError = GetLastError();
    ok = CloseHandle(f.Take()) && ok;
    if (!ok) *error = writeError;
    return ok;
  }

  bool Replace(const std::string& from, const std::string& to, uint32_t* error) override {
    if (MoveFileExA(In(from).c_str(), In(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    *error = GetLastError();
    return false;
  }

  bool MoveToFree(const std::string& from, const std::string& to, uint32_t* error) override {
    if (MoveFileExA(In(from).c_str(), In(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    *error = GetLastError();
    return false;
  }

  bool Exists(const std::string& name) override {
    return GetFileAttributesA(In(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  void Remove(const std::string& name) override { DeleteFileA(In(name).c_str()); }

  Opened OpenPartial(const std::string& name, std::unique_ptr<PartialFile>* file, uint64_t* size,
                     uint32_t* error) override {
    ScopedHandle f(CreateFileA(In(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f.valid()) {
      *error = GetLastError();
      return *error == ERROR_SHARING_VIOLATION ? Opened::kHeldElsewhere : Opened::kFailed;
    }
    LARGE_INTEGER length{};
    if (GetFileType(f.get()) != FILE_TYPE_DISK || !GetFileSizeEx(f.get(), &length))
      return Opened::kNotADiskFile;
    *size = static_cast<uint64_t>(length.QuadPart);
    file->reset(new Win32PartialFile(f.Take()));
    return Opened::kFile;
  }

 private:
  std::string In(const std::string& name) const { return path_ + name; }
  const std::string path_;
};

class Win32Clock : public EngineClock {
 public:
  uint64_t NowMs() override { return GetTickCount64(); }
  void Sleep(uint32_t ms) override { ::Sleep(ms); }
  int64_t FileTimeNow() override {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return FileTimeTicks(now);
  }
};

class Win32Threads : public EngineThreads {
 public:
  bool Start(std::function<void()> run, uint32_t* error) override {
    auto* task = new (std::nothrow) std::function<void()>(std::move(run));
    if (task == nullptr) {
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return false;
    }
    const ScopedHandle thread(reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, kThreadStack, Entry, task, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)));
    if (thread.valid()) return true;
    *error = GetLastError();
    delete task;
    return false;
  }
  uint32_t CurrentId() override { return GetCurrentThreadId(); }

 private:
  static unsigned __stdcall Entry(void* argument) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
    (*task)();
    return 0;
  }
};

void CALLBACK UpkeepTick(void* engine, BOOLEAN) {
  static_cast<DownloadEngine*>(engine)->RemoveStalePartials();
}

}  // namespace

struct Win32Engine::Ports {
  explicit Ports(const std::string& folderPath) : folder(folderPath) {}
  Win32Folder folder;
  Win32Clock clock;
  Win32Threads threads;
};

Win32Engine::Win32Engine(const EngineOptions& options, HttpGetter get, LogSink log)
    : ports_(new Ports(options.folder)) {
  EnginePorts ports;
  ports.get = std::move(get);
  ports.folder = &ports_->folder;
  // Files are named and opened through the ANSI calls: a name in the code page, "_" for what it lacks.
  ports.localName = [](const std::string& utf8) { return LeafNameInCodePage(utf8, CP_ACP); };
  ports.clock = &ports_->clock;
  ports.threads = &ports_->threads;
  ports.log = std::move(log);
  engine_.reset(new DownloadEngine(options, std::move(ports)));
}

Win32Engine::~Win32Engine() = default;

void Win32Engine::StartUpkeep() {
  engine_->RemoveStalePartials();
  // About hourly afterwards, on a thread of the system's timer queue.
  HANDLE timer = nullptr;
  if (CreateTimerQueueTimer(&timer, nullptr, UpkeepTick, engine_.get(), 3600 * 1000, 3600 * 1000,
                            WT_EXECUTELONGFUNCTION))
    upkeepTimer_ = timer;
}

void Win32Engine::Stop() {
  if (upkeepTimer_ != nullptr) {
    DeleteTimerQueueTimer(nullptr, upkeepTimer_, INVALID_HANDLE_VALUE);
    upkeepTimer_ = nullptr;
  }
  engine_->Stop();
}

}  // namespace zxservice
