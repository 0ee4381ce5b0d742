// Log line formatting and the choice of log file. Pure code: the platform
// half (clock, file status, open, write) lives in log_writer.cpp and reaches
// the rotation through LogFileSystem.
#pragma once

#include <cstddef>
#include <cstdint>

// Broken-down local time: year, month 1-12, day, hour, minute, second.
struct LogTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// ---- Configuration -------------------------------------------------------

// Buffers of the log set-up, terminators included.
constexpr size_t kLogDirectorySize = 260;
constexpr size_t kLogPrefixSize = 12;
constexpr size_t kLogPrefixMax = 8;
// The computer's and the host's name in the trace header.
constexpr size_t kHostNameSize = 256;

// The library's own log, fixed at start-up: the directory is the host
// block's log root with "ADM" appended directly; files "zendarix.1"/".2"
// (errors) and "zendarix.F1"/".F2" (trace). A file takes records while its
// size plus the reserve stays below the limit (bytes).
constexpr char kLibraryLogPrefix[] = "zendarix";
constexpr char kLibraryLogFolder[] = "ADM";
constexpr int32_t kErrorLogLimit = 10240;
constexpr int32_t kTraceLogLimit = 204800;
constexpr int32_t kErrorLogReserve = 256;
constexpr int32_t kTraceLogReserve = 1024;
// The log directory buffer keeps this much room after the log root (for
// the folder and the file names): a log root longer than 243 characters
// turns the log off.
constexpr size_t kLogRootReserve = 17;

// Length of a usable log directory, or -1 when it is null, empty, or does
// not fit a kLogDirectorySize buffer with its terminator.
int LogDirectoryLength(const char* directory);

// Zero-fills `out` and stores the prefix: "morvix" for null, the first 8
// characters of a longer one, any other whole.
void StoreLogPrefix(const char* prefix, char out[kLogPrefixSize]);

// True when every limit and reserve is positive.
bool LogLimitsUsable(int32_t errorLimit, int32_t traceLimit, int32_t errorReserve,
                     int32_t traceReserve);

// ---- Error line ----------------------------------------------------------

// "YYYY/MM/DD hh:mm:ss qorn_rtn=XXXX qorn_rsn=XXXX error=XXXXXXXX\r\n" is
// kErrorLineLength bytes; the buffer holds the line whatever values the time
// fields have.
constexpr size_t kErrorLineLength = 64;
constexpr size_t kErrorLineSize = 128;

// Formats the error line into `out` (kErrorLineSize bytes, NUL-terminated);
// rtn and rsn are cut to their low 16 bits. Returns its length.
size_t FormatErrorLine(const LogTime& time, uint32_t rtn, uint32_t rsn, uint32_t error,
                       char out[kErrorLineSize]);

// ---- Trace record --------------------------------------------------------

// The texts of the trace's head lines and keys. Log readers match them as
// they are spelt here ("infomation" included): they are part of the log's
// format and must not be corrected.
constexpr char kHeadTraceStart[] = "*** trace-start ***";
constexpr char kHeadTraceEnd[] = "*** trace-end ***";
constexpr char kHeadComputer[] = "--- computer infomation ---";
constexpr char kHeadPipeInit[] = "--- pipe init infomation ---";
constexpr char kHeadPipeWrite[] = "--- pipe write infomation ---";
constexpr char kHeadPipeRead[] = "--- pipe read infomation ---";
constexpr char kHeadPipeClose[] = "--- pipe close infomation ---";
constexpr char kKeyComputerName[] = "computer name";
constexpr char kKeyIpAddress[] = "ip address";
constexpr char kKeyFunction[] = "funcid";
constexpr char kKeyPipeName[] = "pipename";
constexpr char kKeyPipeHandle[] = "pipehandle";
// Who serves the pipe: its process id, then its user and the verdict.
constexpr char kKeyPipeServer[] = "pipeserver";
constexpr char kKeyWriteHead[] = "write pipehead";
constexpr char kKeyWriteData[] = "write pipedata";
constexpr char kKeyReadHead[] = "read pipehead";
constexpr char kKeyReadData[] = "read pipedata";

// The head line "YYYY/MM/DD hh:mm:ss  head\r\n" is formatted in a buffer of
// this size, which leaves a head of at most 236 characters. A longer head is
// cut to what fits, so the line still ends in CR LF and nothing overruns.
constexpr size_t kHeadLineSize = 260;
constexpr size_t kHeadTextMax = 236;

// Formats the head line into `out` (kHeadLineSize bytes, NUL-terminated).
// Returns its length.
size_t FormatHeadLine(const LogTime& time, const char* head, char out[kHeadLineSize]);

// Bytes of the value a key part carries: the string's length for -1, that
// many raw bytes for a positive length, none for 0, any other negative
// length or a null value.
size_t TraceValueLength(const char* value, int32_t length);

// One contiguous piece of a record.
struct LogPiece {
  const char* data;
  size_t size;
};

// A trace record: the head line, if a head is given, then the key part
// "<key>value\r\n", if a key is given (a value without a key is not
// written). Ready to be written as one block or piece by piece.
struct TraceRecord {
  char headLine[kHeadLineSize];
  size_t headLength;  // 0 without a head
  const char* key;    // null: no key part
  size_t keyLength;
  const char* value;
  size_t valueLength;
};

constexpr size_t kTracePiecesMax = 6;

void PrepareTraceRecord(const LogTime& time, const char* head, const char* key, const char* value,
                        int32_t length, TraceRecord* record);

// The record's bytes in order; returns how many pieces (at most
// kTracePiecesMax), none of them empty.
size_t TraceRecordPieces(const TraceRecord& record, LogPiece pieces[kTracePiecesMax]);

// Total bytes of the record. 64-bit: a key and a value of 2 GB each do not
// fit a 32-bit size.
uint64_t TraceRecordSize(const TraceRecord& record);

// Copies the whole record into `out`, which holds TraceRecordSize() bytes.
void CopyTraceRecord(const TraceRecord& record, char* out);

// "%d.%d.%d.%d" of an IPv4 address in network order, into 16 bytes.
constexpr size_t kAddressTextSize = 16;
void FormatAddress(const unsigned char address[4], char out[kAddressTextSize]);

// ---- File names and rotation ---------------------------------------------

enum class LogKind { Error, Trace };

constexpr size_t kLogPathSize = 260;

// Writes `directory` "\" `prefix` "." ["F"] "1" into `out` (kLogPathSize
// bytes) and returns the index of the digit, or 0 when the directory's
// length plus 12 reaches kLogPathSize (the name might not fit).
size_t FormatLogFileName(const char* directory, const char* prefix, LogKind kind,
                         char out[kLogPathSize]);

// A file still takes records while its size plus the reserve stays below the
// limit. The record about to be written is not counted, so a record is
// never split and may carry a file past its limit.
bool LogFileHasRoom(int64_t size, int32_t reserve, int32_t limit);

// When both files are full: the one modified longer ago is emptied, file 1
// on equal times. Returns 1 or 2.
int ChooseLogFileToEmpty(int64_t modified1, int64_t modified2);

struct LogFileStatus {
  int64_t size;
  int64_t modified;  // seconds since 1970
};

// The platform under the rotation.
struct LogFileSystem {
  void* context;
  // False when the file's status cannot be read (no such file).
  bool (*readStatus)(void* context, const char* path, LogFileStatus* status);
  // Opens the file for appending, creating it when it does not exist;
  // `afresh` empties an existing one. False when it cannot be opened (held
  // open elsewhere, no such directory, ...).
  bool (*open)(void* context, const char* path, bool afresh);
};

// The two-file rotation. `path` holds a name from FormatLogFileName, its
// digit at `digitIndex`; the digit is rewritten as candidates are tried.
// File 1, then file 2: a missing file is created, one with room is opened;
// when neither is open, the one chosen by ChooseLogFileToEmpty is created
// afresh; when that one cannot be opened either, the other one is emptied
// if it is full (a file that was missing or had room was tried already). A
// candidate that was missing or had room but failed to open counts as
// modified at time 0. Returns the digit of the file opened (1 or 2), or 0
// when none could be opened.
int OpenRotatingLogFile(char* path, size_t digitIndex, int32_t limit, int32_t reserve,
                        const LogFileSystem& fs);
