#include "service/engine/win32_engine.h"

#include <process.h>
#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include <mutex>
#include <new>
#include <vector>

#include "service/engine/download_files.h"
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

// The download folder, where every file is what its name claims. A name
// is opened without following a reparse point, and the file it opens must
// be a plain file with no other name whose path after every link
// (GetFinalPathNameByHandle) is the folder's own and the name: so a link
// the system follows unseen (Wine's Unix links) is refused as well. Nothing
// is created through a dangling link (a new file is made CREATE_NEW).
class Win32Folder : public DownloadFolder {
 public:
  Win32Folder(std::string path, UserFolderSecurity userFolder)
      : path_(std::move(path)), userFolder_(std::move(userFolder)) {}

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
    uint32_t error = 0;
    const ScopedHandle f(Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              Create::kNever, nullptr, &error));
    if (!f.valid()) return false;
    std::vector<char> buffer(limit);
    DWORD got = 0;
    const bool ok = ReadFile(f.get(), buffer.data(), static_cast<DWORD>(limit), &got, nullptr) &&
                    got < limit;
    if (ok) text->assign(buffer.data(), got);
    return ok;
  }

  bool WriteSmall(const std::string& name, const std::string& text, uint32_t* error) override {
    return WriteWhole(name, text, Create::kWhenMissing, nullptr, error);
  }

  // Writes a new file `name` (none may be there) with `descriptor`.
  bool WriteNew(const std::string& name, const std::string& text, SECURITY_ATTRIBUTES* descriptor,
                uint32_t* error) {
    return WriteWhole(name, text, Create::kOnly, descriptor, error);
  }

  bool Replace(const std::string& from, const std::string& to, uint32_t* error) override {
    // A rename takes the place of a link at `to`, never writes through it.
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

  // A plain file is deleted through its handle. A link, or a file with
  // other names, is first replaced by an empty file of ours (a rename takes
  // the place of the name alone), which is then deleted: deleting a link by
  // its name deletes what it leads to under Wine.
  void Remove(const std::string& name) override {
    uint32_t error = 0;
    if (DeleteIfPlain(name, &error) || error != kErrorLinked) return;
    const std::string stand = ".zx-remove-" + std::to_string(GetCurrentThreadId()) + "-" +
                              std::to_string(GetTickCount64());
    if (!WriteWhole(stand, std::string(), Create::kOnly, nullptr, &error)) return;
    if (!MoveFileExA(In(stand).c_str(), In(name).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      DeleteIfPlain(stand, &error);
      return;
    }
    DeleteIfPlain(name, &error);
  }

  bool MakeUserFolder(const std::string& name, const std::string& user, uint32_t* error) override {
    const std::string path = In(name);
    ScopedLocalBlock<void> descriptor;
    const std::string sddl = userFolder_ ? userFolder_(user) : std::string();
    if (!sddl.empty() && !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                               descriptor.Receive(), nullptr)) {
      *error = GetLastError();
      return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
    if (!CreateDirectoryA(path.c_str(), descriptor.get() != nullptr ? &attributes : nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      *error = GetLastError();
      return false;
    }
    // What is there is a folder of its own at its name: no link, no junction.
    const ScopedHandle dir(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!dir.valid() || !GetFileInformationByHandle(dir.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      *error = kErrorLinked;
      return false;
    }
    const std::wstring expected = FolderFinal() + std::wstring(name.begin(), name.end());
    const std::wstring actual = FinalPathOf(dir.get());
    if (actual.empty() || CompareStringOrdinal(actual.data(), static_cast<int>(actual.size()), expected.data(),
                                               static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL) {
      *error = kErrorLinked;
      return false;
    }
    return true;
  }

  Opened OpenPartial(const std::string& name, std::unique_ptr<PartialFile>* file, uint64_t* size,
                     uint32_t* error) override {
    ScopedHandle f(Open(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        Create::kWhenMissing, nullptr, error));
    if (!f.valid()) {
      if (*error == kErrorLinked) return Opened::kLinked;
      if (*error == kErrorInvalidName) return Opened::kNotADiskFile;
      return *error == ERROR_SHARING_VIOLATION ? Opened::kHeldElsewhere : Opened::kFailed;
    }
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(f.get(), &length)) return Opened::kNotADiskFile;
    *size = static_cast<uint64_t>(length.QuadPart);
    file->reset(new Win32PartialFile(f.Take()));
    return Opened::kFile;
  }

 private:
  enum class Create {
    kNever,        // the file must be there
    kWhenMissing,  // opened when there, else made new
    kOnly,         // made new; none may be there
  };

  std::string In(const std::string& name) const { return path_ + name; }

  // The folder's path after links, as the system writes final paths, with a trailing "\".
  std::wstring FolderFinal() {
    std::lock_guard<std::mutex> hold(lock_);
    if (final_.empty()) {
      const ScopedHandle dir(CreateFileA(path_.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                         nullptr));
      if (dir.valid()) final_ = FinalPathOf(dir.get());
      if (!final_.empty() && final_.back() != L'\\') final_ += L'\\';
    }
    return final_;
  }

  static std::wstring FinalPathOf(HANDLE file) {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetFinalPathNameByHandleW(file, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= MAX_PATH * 2) return std::wstring();
    return std::wstring(path, n);
  }

  // True when the open `file` is what `name` claims: a plain disk file
  // with this one name, at the folder's own path and the name.
  bool IsPlain(HANDLE file, const std::string& name) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      return false;
    if (info.nNumberOfLinks != 1) return false;
    const std::wstring expected = FolderFinal() + std::wstring(name.begin(), name.end());
    const std::wstring actual = FinalPathOf(file);
    return !actual.empty() &&
           CompareStringOrdinal(actual.data(), static_cast<int>(actual.size()), expected.data(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
  }

  // `name` opened as `create` says, checked (kErrorLinked when it is not
  // what it claims, kErrorInvalidName when it is no disk file); an invalid
  // handle with *error otherwise.
  HANDLE Open(const std::string& name, DWORD access, DWORD share, Create create,
              SECURITY_ATTRIBUTES* descriptor, uint32_t* error) {
    const std::string path = In(name);
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    ScopedHandle f;
    if (create != Create::kOnly) {
      f.Reset(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
    }
    if (!f.valid() && (create == Create::kOnly ||
                       (create == Create::kWhenMissing && GetLastError() == ERROR_FILE_NOT_FOUND))) {
      // Never OPEN_ALWAYS: through a dangling link that would make the file it names.
      f.Reset(CreateFileA(path.c_str(), access, share, descriptor, CREATE_NEW, flags, nullptr));
      if (!f.valid() && create == Create::kWhenMissing && GetLastError() == ERROR_FILE_EXISTS) {
        *error = kErrorLinked;  // not there to open, there to create: a dangling link
        return INVALID_HANDLE_VALUE;
      }
    }
    if (!f.valid()) {
      *error = GetLastError();
      // A folder (or a link to one, or a junction) where a file should be.
      const DWORD attributes = GetFileAttributesA(path.c_str());
      if (*error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        *error = kErrorLinked;
      return INVALID_HANDLE_VALUE;
    }
    if (GetFileType(f.get()) != FILE_TYPE_DISK) {
      *error = kErrorInvalidName;
      return INVALID_HANDLE_VALUE;
    }
    if (!IsPlain(f.get(), name)) {
      *error = kErrorLinked;
      return INVALID_HANDLE_VALUE;
    }
    return f.Take();
  }

  bool WriteWhole(const std::string& name, const std::string& text, Create create,
                  SECURITY_ATTRIBUTES* descriptor, uint32_t* error) {
    ScopedHandle f(Open(name, GENERIC_WRITE, FILE_SHARE_DELETE, create, descriptor, error));
    if (!f.valid()) return false;
    // Cut only once the file is known to be what it claims.
    DWORD written = 0;
    bool ok = SetEndOfFile(f.get()) &&
              (text.empty() ||
               WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) &&
              written == text.size() && FlushFileBuffers(f.get());
    const DWORD writeError = GetLastError();
    ok = CloseHandle(f.Take()) && ok;
    if (!ok) *error = writeError;
    return ok;
  }

  // Deletes `name` through its handle when it is a plain file; false with
  // kErrorLinked when it is not, or with the system's error.
  bool DeleteIfPlain(const std::string& name, uint32_t* error) {
    const ScopedHandle f(Open(name, DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              Create::kNever, nullptr, error));
    if (!f.valid()) return false;
    FILE_DISPOSITION_INFO gone{TRUE};
    if (SetFileInformationByHandle(f.get(), FileDispositionInfo, &gone, sizeof(gone))) return true;
    *error = GetLastError();
    return false;
  }

  const std::string path_;
  const UserFolderSecurity userFolder_;
  std::mutex lock_;
  std::wstring final_;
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

// The sidecars' keyed check under the key of the folder's key file.
class Win32Signer : public SidecarSigner {
 public:
  // Reads the key file, or makes one (random bytes, `descriptor`) where
  // there is none that is whole and plain.
  void Load(Win32Folder& folder, const std::string& descriptor, const LogSink& log,
            const std::string& folderPath) {
    std::string text;
    if (folder.ReadSmall(kKeyFile, kKeyBytes * 2, &text) && text.size() == kKeyBytes) {
      key_ = text;
      return;
    }
    if (folder.Exists(kKeyFile)) {
      LogTo(log, "%s%s is no key of this service (not %zu bytes, or a link): a new one is made "
                 "(partial files signed with the old one start again from 0)",
            folderPath.c_str(), kKeyFile, kKeyBytes);
      folder.Remove(kKeyFile);
    }
    std::string key(kKeyBytes, '\0');
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&key[0]), kKeyBytes,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      LogTo(log, "cannot make a key for the partial files' sidecars: no partial file is resumed");
      return;
    }
    key_ = key;
    ScopedLocalBlock<void> sd;
    ConvertStringSecurityDescriptorToSecurityDescriptorA(descriptor.c_str(), SDDL_REVISION_1,
                                                         sd.Receive(), nullptr);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), sd.get(), FALSE};
    uint32_t error = 0;
    if (!folder.WriteNew(kKeyFile, key, sd.get() != nullptr ? &attributes : nullptr, &error)) {
      LogTo(log, "cannot keep the key in %s%s (error %u): partial files left now cannot be "
                 "resumed by a later run",
            folderPath.c_str(), kKeyFile, error);
    }
  }

  bool Sign(const std::string& text, std::string* check) override {
    return !key_.empty() && HmacSha256Hex(key_, text, check);
  }

 private:
  std::string key_;
};

void CALLBACK UpkeepTick(void* engine, BOOLEAN) {
  static_cast<DownloadEngine*>(engine)->RemoveStalePartials();
}

}  // namespace

bool HmacSha256Hex(const std::string& key, const std::string& text, std::string* hex) {
  // One provider for the process; its hashes may be made on any thread.
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE p = nullptr;
    if (BCryptOpenAlgorithmProvider(&p, BCRYPT_SHA256_ALGORITHM, nullptr,
                                    BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0)
      p = nullptr;
    return p;
  }();
  if (provider == nullptr) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  uint8_t mac[32];
  bool ok = BCryptCreateHash(provider, &hash, nullptr, 0,
                             reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                             static_cast<ULONG>(key.size()), 0) == 0;
  ok = ok && BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())),
                            static_cast<ULONG>(text.size()), 0) == 0;
  ok = ok && BCryptFinishHash(hash, mac, sizeof(mac), 0) == 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (!ok) return false;
  static const char kDigits[] = "0123456789abcdef";
  hex->clear();
  for (uint8_t b : mac) {
    *hex += kDigits[b >> 4];
    *hex += kDigits[b & 15];
  }
  return true;
}

struct Win32Engine::Ports {
  Ports(const std::string& folderPath, UserFolderSecurity userFolder)
      : folder(folderPath, std::move(userFolder)) {}
  Win32Folder folder;
  Win32Signer signer;
  Win32Clock clock;
  Win32Threads threads;
};

Win32Engine::Win32Engine(const EngineOptions& options, const std::string& fileDescriptor,
                         HttpGetter get, LogSink log, UserFolderSecurity userFolder)
    : ports_(new Ports(options.folder, std::move(userFolder))) {
  ports_->signer.Load(ports_->folder, fileDescriptor, log, options.folder);
  EnginePorts ports;
  ports.get = std::move(get);
  ports.folder = &ports_->folder;
  ports.signer = &ports_->signer;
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
