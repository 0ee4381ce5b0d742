// What the download engine is given instead of reaching for the platform:
// its download folder (the files), a clock, threads, the keyed check of its
// sidecars, and (with the HTTP GET, http/http_get.h, and a log sink,
// log_sink.h) nothing else. The service
// gives it the system's (win32_engine.cpp); the unit tests a folder in
// memory, a clock that jumps, threads they join and a scripted GET. Pure
// header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zxservice {

// Win32 error numbers the engine acts on and reports in its lines; the
// ports hand the system's errors on as they are.
constexpr uint32_t kErrorTooManyOpenFiles = 4;   // ERROR_TOO_MANY_OPEN_FILES: every slot of a URL taken
constexpr uint32_t kErrorNotEnoughMemory = 8;    // ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t kErrorWriteFault = 29;        // ERROR_WRITE_FAULT: a write that wrote nothing, no error said
constexpr uint32_t kErrorSharingViolation = 32;  // ERROR_SHARING_VIOLATION
constexpr uint32_t kErrorFileExists = 80;        // ERROR_FILE_EXISTS
constexpr uint32_t kErrorInvalidName = 123;      // ERROR_INVALID_NAME: not a disk file
constexpr uint32_t kErrorAlreadyExists = 183;    // ERROR_ALREADY_EXISTS
// ERROR_REPARSE_POINT_ENCOUNTERED: the name is a link (a reparse point, or
// one the system follows unseen), or its file has other names too: the
// folder neither opens nor writes through it.
constexpr uint32_t kErrorLinked = 4395;

// A partial file a download writes, open for reading and writing. A call
// that fails says the system's error in *error (and leaves it alone when it
// succeeds, but for Write).
class PartialFile {
 public:
  virtual ~PartialFile() = default;  // closes the file, unless Close did
  // Keeps the first `size` bytes; the next write goes there.
  virtual bool Truncate(uint64_t size, uint32_t* error) = 0;
  // One write where the last one ended: *written bytes went, perhaps fewer
  // than asked, also none. *error is the system's last error after it,
  // also when the write succeeded.
  virtual bool Write(const uint8_t* bytes, size_t length, size_t* written, uint32_t* error) = 0;
  virtual bool Flush(uint32_t* error) = 0;
  virtual bool Close(uint32_t* error) = 0;
};

// The download folder. A name is a file name in it, without the folder. A
// call that fails says the system's error in *error (and leaves it alone
// when it succeeds). Every file is what its name claims: a name that is a
// link, or whose file has other names, is neither read, written, opened nor
// deleted through (kErrorLinked); Remove takes away the name alone.
class DownloadFolder {
 public:
  virtual ~DownloadFolder() = default;

  struct Entry {
    std::string name;
    int64_t written = 0;  // last written, in file-time ticks (100 ns since 1601)
  };
  // Calls `each` for every file (not folder) whose name `pattern` (with
  // "*") matches.
  virtual void List(const std::string& pattern, const std::function<void(const Entry&)>& each) = 0;
  // The bytes of a small disk file: false when it is not there, not a disk
  // file (or a link), or `limit` bytes or longer.
  virtual bool ReadSmall(const std::string& name, size_t limit, std::string* text) = 0;
  // Writes `text` as the whole file and flushes it to the disk.
  virtual bool WriteSmall(const std::string& name, const std::string& text, uint32_t* error) = 0;
  // Moves `from` to `to`, replacing what is there, written through.
  virtual bool Replace(const std::string& from, const std::string& to, uint32_t* error) = 0;
  // Moves `from` to `to`, which must be free (else kErrorAlreadyExists or
  // kErrorFileExists), written through.
  virtual bool MoveToFree(const std::string& from, const std::string& to, uint32_t* error) = 0;
  virtual bool Exists(const std::string& name) = 0;
  // Makes the folder `name` in the download folder for the downloads of
  // `user` (a SID), or finds it there; false with the error when it cannot,
  // or (kErrorLinked) when what is there is no plain folder of its own.
  virtual bool MakeUserFolder(const std::string& name, const std::string& user, uint32_t* error) = 0;
  // Removes the name; what a link leads to, or another name of its file, stays as it is.
  virtual void Remove(const std::string& name) = 0;

  enum class Opened {
    kFile,           // *file and *size are set
    kHeldElsewhere,  // another process holds it (a second service on the folder)
    kNotADiskFile,   // the name opens something else (a device)
    kLinked,         // a link, or a file with other names (kErrorLinked): left alone
    kFailed,         // *error says why
  };
  // Opens `name` for reading and writing, created when missing, sharing
  // reads and deletes.
  virtual Opened OpenPartial(const std::string& name, std::unique_ptr<PartialFile>* file,
                             uint64_t* size, uint32_t* error) = 0;
};

// The keyed check a sidecar carries: the same text always gives the same
// check, and nobody without the service's key can make one (HMAC-SHA256
// under a key the service keeps in its folder, in the service).
class SidecarSigner {
 public:
  virtual ~SidecarSigner() = default;
  // 64 hex digits; false when there is no key (no partial file is then resumed).
  virtual bool Sign(const std::string& text, std::string* check) = 0;
};

class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual uint64_t NowMs() = 0;  // milliseconds, steadily rising
  virtual void Sleep(uint32_t ms) = 0;
  // The system time, in file-time ticks: what a file's last write is held against.
  virtual int64_t FileTimeNow() = 0;
};

class EngineThreads {
 public:
  virtual ~EngineThreads() = default;
  // Runs `run` on a new thread; false with the error when none can be started.
  virtual bool Start(std::function<void()> run, uint32_t* error) = 0;
  // The calling thread's id: it seeds a download's back-off jitter.
  virtual uint32_t CurrentId() = 0;
};

}  // namespace zxservice
