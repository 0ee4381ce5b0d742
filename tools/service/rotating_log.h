// The service's --log: every line the console shows, time-stamped, in at
// most `files` files of at most `fileBytes` each: FILE takes the lines, and
// when the next line would not fit it moves to FILE.1, FILE.1 to FILE.2 and
// so on, the oldest going, and FILE begins again empty. So the log never
// holds more than files x fileBytes (10 MiB x 5 by default), and its newest
// lines are always at the end of FILE. A run begins with an empty FILE: the
// earlier run's lines move to FILE.1.
//
// A write that fails (a full disk) drops its line and no more: the first
// failure of a stretch is told once (to the console), and the next line
// that can be written is preceded by one that says how many were dropped.
// Lines from several threads never mix. The decisions are pure code over
// LogFiles (the files) and a clock; rotating_log_win32.cpp gives the
// system's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_format.h"

namespace zxservice {

constexpr uint64_t kLogFileBytesDefault = 10u << 20;
constexpr uint32_t kLogFilesDefault = 5;
// A file holds at least a few of the longest lines.
constexpr uint64_t kLogFileBytesMin = 64u << 10;
constexpr uint32_t kLogFilesMax = 100;
// A line's text is cut to this many bytes before it is made safe.
constexpr size_t kLogTextMax = 2047;

// The files of the log, by full path. A failed call says the system's error
// in *error.
class LogFiles {
 public:
  virtual ~LogFiles() = default;
  // Opens `path` for writing at its end, created when missing (emptied
  // first with `empty`); *size is its length. One file is open at a time.
  virtual bool Open(const std::string& path, bool empty, uint64_t* size, uint32_t* error) = 0;
  // Appends to the open file all of `bytes`, or nothing: a write that fails
  // part-way is undone.
  virtual bool Append(const std::string& bytes, uint32_t* error) = 0;
  virtual void Close() = 0;
  // Moves `from` to `to`, replacing it. A missing `from` is no failure.
  virtual bool Move(const std::string& from, const std::string& to, uint32_t* error) = 0;
  // A missing file is no failure.
  virtual bool Remove(const std::string& path, uint32_t* error) = 0;
};

// The moment of a line: local time to the millisecond, and a steady
// millisecond count.
struct LogStamp {
  LogTime local;
  int millisecond = 0;
  uint64_t tickMs = 0;
};
using LogClock = std::function<LogStamp()>;

struct RotatingLogOptions {
  std::string path;
  uint64_t fileBytes = kLogFileBytesDefault;
  uint32_t files = kLogFilesDefault;
};

// What is wrong with the options, in words; empty when they are usable.
std::string LogOptionsProblem(const RotatingLogOptions& options);

// "2027-01-04 13:37:35.123 TEXT\r\n": TEXT cut to kLogTextMax bytes, its
// control characters written out (\t, \r, \n, \xHH).
std::string FormatLogLine(const LogStamp& stamp, std::string_view text);

// FILE for 0, FILE.N for N.
std::string LogFileName(const std::string& path, uint32_t index);

// One step of a rotation.
struct LogStep {
  bool remove;       // remove `from`; otherwise move `from` to `to`
  std::string from;
  std::string to;
};
// The steps that make room for an empty FILE: remove the oldest, move each
// one up, newest last (FILE to FILE.1). With one file: none (FILE is emptied).
std::vector<LogStep> RotationSteps(const std::string& path, uint32_t files);

class RotatingLog {
 public:
  // `told` gets the one line of a stretch of failed writes (the console).
  RotatingLog(RotatingLogOptions options, LogFiles* files, LogClock clock,
              std::function<void(const std::string&)> told);
  ~RotatingLog();
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Opens FILE, moving an earlier run's lines to FILE.1 first. False, with
  // the reason, when FILE cannot be written.
  bool Begin(std::string* problem);
  // One line, without its line end. From any thread.
  void Write(std::string_view text);
  void End();

  uint64_t droppedLines() const;

 private:
  bool OpenLocked(bool empty, uint32_t* error);
  // Moves the files up and opens FILE empty; false when it cannot be opened.
  bool RotateLocked(const LogStamp& stamp, uint32_t* error);
  void DropLocked(uint32_t error);

  const RotatingLogOptions options_;
  LogFiles* const files_;
  const LogClock clock_;
  const std::function<void(const std::string&)> told_;
  mutable std::mutex lock_;
  bool open_ = false;
  uint64_t size_ = 0;
  uint64_t dropped_ = 0;       // lines dropped since the last one written
  uint64_t droppedAll_ = 0;    // over the log's life
  uint32_t dropError_ = 0;
  bool triedOpen_ = false;
  uint64_t lastOpenTryMs_ = 0;
  std::string pendingNote_;    // a rotation's trouble, for the new FILE's first line
};

// The system's files and local time (rotating_log_win32.cpp).
std::unique_ptr<LogFiles> NewWin32LogFiles();
LogStamp LocalLogStamp();

}  // namespace zxservice
