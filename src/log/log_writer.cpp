// LogWriter: the platform half of the log (clock, file status, open, write).
#include "log/log_writer.h"

#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "log/log_format.h"
#include "win32/guards.h"
#include "zendarix.h"

namespace {

// Records up to this size are built on the stack and written in one write;
// larger ones are written in pieces (see WriteRecord).
constexpr size_t kStackRecordSize = 4096;

// Shared by every LogWriter of the process.
CRITICAL_SECTION g_logFileLock;
LONG g_logWriterCount = 0;
// Guards g_logWriterCount and the creation and deletion of g_logFileLock. A
// spin lock needs no initialisation of its own, and waiting here never
// involves the loader, so it is safe for writers constructed during DLL
// attach.
volatile LONG g_logWriterCountSpin = 0;

class CountGuard {
 public:
  CountGuard() {
    while (InterlockedCompareExchange(&g_logWriterCountSpin, 1, 0) != 0) Sleep(0);
  }
  ~CountGuard() { InterlockedExchange(&g_logWriterCountSpin, 0); }
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;
};

LogTime Now() {
  const __time64_t now = _time64(nullptr);
  const struct tm* t = _localtime64(&now);
  if (t == nullptr) return LogTime{};
  return LogTime{t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec};
}

bool ReadStatus(void*, const char* path, LogFileStatus* status) {
  struct _stat64i32 st;
  if (_stat64i32(path, &st) != 0) return false;
  status->size = st.st_size;
  status->modified = st.st_mtime;
  return true;
}

bool OpenForAppend(void* context, const char* path, bool afresh) {
  // No sharing: while the library writes, no other process can open the
  // file, and a file someone else holds open fails here with a sharing
  // violation, which sends the record to the other file of the pair.
  const HANDLE file =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  afresh ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, nullptr);
  *static_cast<HANDLE*>(context) = file;
  return file != INVALID_HANDLE_VALUE;
}

void WriteBytes(HANDLE file, const char* data, size_t size) {
  DWORD written = 0;
  WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr);
}

void WriteRecord(HANDLE file, const TraceRecord& record) {
  const uint64_t size = TraceRecordSize(record);
  if (size == 0) return;
  if (size <= kStackRecordSize) {
    char buffer[kStackRecordSize];
    CopyTraceRecord(record, buffer);
    WriteBytes(file, buffer, static_cast<size_t>(size));
    return;
  }
  // A larger record (a reply body of many MiB) goes out piece by piece from
  // where its bytes already are, never copied: the file lock and the open
  // handle keep other writers out in between, so the record still arrives
  // whole and uninterleaved.
  LogPiece pieces[kTracePiecesMax];
  const size_t count = TraceRecordPieces(record, pieces);
  for (size_t i = 0; i < count; ++i) WriteBytes(file, pieces[i].data, pieces[i].size);
}

}  // namespace

LogWriter::LogWriter()
    : directory_{},
      mode_(LogMode::Off),
      prefix_{},
      errorLimit_(0),
      traceLimit_(0),
      errorReserve_(0),
      traceReserve_(0) {
  CountGuard guard;
  if (g_logWriterCount++ == 0) InitializeCriticalSection(&g_logFileLock);
}

LogWriter::~LogWriter() {
  CountGuard guard;
  if (--g_logWriterCount == 0) DeleteCriticalSection(&g_logFileLock);
}

bool LogWriter::TryEnterFileLock() { return TryEnterCriticalSection(&g_logFileLock) != 0; }
void LogWriter::LeaveFileLock() { LeaveCriticalSection(&g_logFileLock); }

int LogWriter::Configure(const char* directory, const char* prefix, int32_t errorLimit,
                         int32_t traceLimit, int32_t errorReserve, int32_t traceReserve) {
  const int length = LogDirectoryLength(directory);
  if (length < 0) return -1;
  memcpy(directory_, directory, static_cast<size_t>(length) + 1);
  StoreLogPrefix(prefix, prefix_);
  if (!LogLimitsUsable(errorLimit, traceLimit, errorReserve, traceReserve)) return -1;
  errorLimit_ = errorLimit;
  traceLimit_ = traceLimit;
  errorReserve_ = errorReserve;
  traceReserve_ = traceReserve;

  // Only the switch's existence matters; it is read this once.
  const HANDLE traceSwitch = OpenMutexA(SYNCHRONIZE, FALSE, ZENDARIX_TRACE_MUTEX);
  if (traceSwitch != nullptr) {
    CloseHandle(traceSwitch);
    mode_ = LogMode::ErrorsAndTrace;
  } else {
    mode_ = LogMode::ErrorsOnly;
  }
  return 0;
}

HANDLE LogWriter::OpenLogFile(LogKind kind) {
  if (directory_[0] == '\0') return INVALID_HANDLE_VALUE;
  char path[kLogPathSize];
  const size_t digit = FormatLogFileName(directory_, prefix_, kind, path);
  if (digit == 0) return INVALID_HANDLE_VALUE;

  HANDLE file = INVALID_HANDLE_VALUE;
  const LogFileSystem fs{&file, &ReadStatus, &OpenForAppend};
  const bool trace = kind == LogKind::Trace;
  if (OpenRotatingLogFile(path, digit, trace ? traceLimit_ : errorLimit_,
                          trace ? traceReserve_ : errorReserve_, fs) == 0) {
    return INVALID_HANDLE_VALUE;
  }
  SetFilePointer(file, 0, nullptr, FILE_END);
  return file;
}

int LogWriter::WriteError(uint32_t rtn, uint32_t rsn, uint32_t error) {
  if (mode_ == LogMode::Off) return -1;
  const CriticalSectionHold hold(&g_logFileLock);
  const ScopedHandle file(OpenLogFile(LogKind::Error));
  if (!file.valid()) return -1;
  char line[kErrorLineSize];
  const size_t length = FormatErrorLine(Now(), rtn, rsn, error, line);
  WriteBytes(file.get(), line, length);
  return 0;
}

int LogWriter::WriteTrace(const char* head, const char* key, const char* value, int32_t length) {
  if (head == nullptr && key == nullptr && value == nullptr) return 0;
  if (mode_ != LogMode::ErrorsAndTrace) return -1;
  const CriticalSectionHold hold(&g_logFileLock);
  const ScopedHandle file(OpenLogFile(LogKind::Trace));
  if (!file.valid()) return -1;
  TraceRecord record;
  PrepareTraceRecord(Now(), head, key, value, length, &record);
  WriteRecord(file.get(), record);
  return 0;
}
