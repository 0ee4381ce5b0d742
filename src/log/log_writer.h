// The error log and the trace log.
//
// Every failure anywhere in the library becomes one error line; while the
// trace switch exists at start-up, every service exchange is traced as well.
// Each log is a pair of files used in turn, each held near a byte limit. All
// writing goes through g_logger.
#pragma once

#include <windows.h>

#include <cstdint>

#include "log/log_format.h"

enum class LogMode : int32_t {
  Off = 0,
  ErrorsOnly = 1,
  ErrorsAndTrace = 2,
};

// Writes lines into the error log pair and records into the trace log pair.
// Every LogWriter of the process shares one file lock, so lines of different
// threads never interleave.
class LogWriter {
 public:
  LogWriter();
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // 0 on success, -1 when an argument is unusable (mode then stays as it was).
  // Reads the trace switch, once.
  int Configure(const char* directory, const char* prefix, int32_t errorLimit,
                int32_t traceLimit, int32_t errorReserve, int32_t traceReserve);

  // One error line; 0 once a file was opened, -1 when Off or no file opened.
  int WriteError(uint32_t rtn, uint32_t rsn, uint32_t error);

  // One trace record (head part and/or key part); see log_format.h.
  int WriteTrace(const char* head, const char* key, const char* value,
                 int32_t length);

  // A file of the pair of `kind`, chosen by the rotation: an open handle
  // positioned at the end, or INVALID_HANDLE_VALUE.
  HANDLE OpenLogFile(LogKind kind);

  LogMode mode() const { return mode_; }

 protected:
  // The class-wide file lock. TryEnterFileLock is for the unload path, where
  // waiting could hang (see ClientLogger::TraceAtDetach).
  static bool TryEnterFileLock();
  static void LeaveFileLock();

  char directory_[kLogDirectorySize];
  LogMode mode_;
  char prefix_[kLogPrefixSize];
  int32_t errorLimit_;
  int32_t traceLimit_;
  int32_t errorReserve_;
  int32_t traceReserve_;
};

// The library's logger: a LogWriter that writes the trace header in front of
// the first trace record of the process.
class ClientLogger : public LogWriter {
 public:
  ClientLogger();
  ~ClientLogger();

  // Writes the trace header first if it is still owed; always returns 0.
  int Trace(const char* head, const char* key, const char* value,
            int32_t length);

  // Trace() for the unload path, which runs under the loader lock: a header
  // still owed is written without starting the socket library (no address
  // lookup), and nothing waits on a lock that a thread killed at process
  // exit may still own.
  int TraceAtDetach(const char* head, bool processEnding);

 private:
  // The three header records; sets headerDone_. Called with lock_ held.
  void WriteHeader(bool resolveAddress);

  int32_t headerDone_;
  CRITICAL_SECTION lock_;
};

// Created at attach, destroyed at detach; Off until configured.
extern ClientLogger* g_logger;

// The library's two ways into the log. Both read nothing and write nothing
// while there is no logger; LogError captures GetLastError() on entry, so the
// line carries the last-error value of the moment of failure. Both leave the
// thread's last-error value as they found it.
void LogError(uint32_t rtn, uint32_t rsn);
void LogTrace(const char* head, const char* key, const char* value,
              int32_t length);
// True while records go to the trace: a record that takes work to make is
// made only then.
bool TraceOn();
