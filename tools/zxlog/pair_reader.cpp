#include "zxlog/pair_reader.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "zxlog/safe_text.h"

namespace zxlog {
namespace {

namespace fs = std::filesystem;

constexpr size_t kStartBytes = 64;
// One read; the parsers keep back less than kFeedCarryMax of it.
constexpr size_t kPieceSize = size_t{64} << 10;
// Where the last timestamp of a file is looked for, from its end.
constexpr size_t kSampleBytes = size_t{64} << 10;

// What a path names, when it is no file to read: "a directory", ...
const char* NotAFile(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular:
      return nullptr;
    case fs::file_type::directory:
      return "a directory";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    case fs::file_type::socket:
      return "a socket";
    default:
      return "no regular file";
  }
}

}  // namespace

// A log file open for reading. Opened without waiting (a FIFO or device put
// where a log file should be would otherwise block the open or the reads),
// and only kept open when it is a disk file.
class PairReader::LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { Close(); }

  // False with `*notAFile` set when it is no disk file, with it null when
  // it cannot be opened.
  bool Open(const std::string& path, const char** notAFile) {
    *notAFile = nullptr;
#ifdef _WIN32
    // The library opens its files without sharing for each line: this
    // reader shares everything, so it never keeps the library out longer
    // than its reads take.
    handle_ = CreateFileA(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(handle_) != FILE_TYPE_DISK) {
      *notAFile = GetFileType(handle_) == FILE_TYPE_PIPE ? "a pipe or FIFO" : "a device";
      Close();
      return false;
    }
    return true;
#else
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      *notAFile = S_ISDIR(st.st_mode)                        ? "a directory"
                  : S_ISFIFO(st.st_mode)                     ? "a FIFO"
                  : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                             : "no regular file";
      Close();
      return false;
    }
    return true;
#endif
  }

  uint64_t Size() const {
#ifdef _WIN32
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
#else
    struct stat st;
    return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
#endif
  }

  // Up to `size` bytes at `offset`, as many as were read.
  std::string Range(uint64_t offset, size_t size) const {
    std::string bytes(size, '\0');
    const int64_t got = size == 0 ? 0 : ReadAt(offset, &bytes[0], size);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }

  // Up to `size` bytes at `offset`; how many were read, or -1.
  int64_t ReadAt(uint64_t offset, char* into, size_t size) const {
#ifdef _WIN32
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(handle_, into, static_cast<DWORD>(size), &got, &at)) {
      return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
#else
    for (;;) {
      const ssize_t got = pread(fd_, into, size, static_cast<off_t>(offset));
      if (got >= 0 || errno != EINTR) return got;
    }
#endif
  }

 private:
  void Close() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
#endif
  }
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

// What one look at a file saw: its kind, size, time and first bytes. The
// library opens its files without sharing for each line: reading can meet
// one held for a moment, which is tried again a few times. Only a disk file
// is opened, and without waiting.
struct PairReader::Look {
  bool exists = false;
  bool readable = false;
  const char* notAFile = nullptr;
  int64_t modified = 0;
  uint64_t size = 0;
  std::string start;  // first bytes

  static Look At(const std::string& path, LogFile* file) {
    Look l;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
#ifdef _WIN32
      // Wine shows a FIFO or device of the Unix side (also through a
      // symbolic link) to no file lookup, yet opens it, at once: the open
      // tells what it is.
      if (!file->Open(path, &l.notAFile) && l.notAFile != nullptr) l.exists = true;
#endif
      return l;
    }
    l.exists = true;
    l.notAFile = NotAFile(status.type());
    if (l.notAFile != nullptr) return l;
    const auto time = fs::last_write_time(path, ec);
    if (!ec) l.modified = static_cast<int64_t>(time.time_since_epoch().count());
    for (int attempt = 0; attempt < 20 && !l.readable; ++attempt) {
      if (file->Open(path, &l.notAFile)) {
        l.readable = true;
      } else if (l.notAFile != nullptr) {
        return l;
      }
    }
    if (!l.readable) return l;
    l.size = file->Size();
    l.start = file->Range(0, static_cast<size_t>(std::min<uint64_t>(l.size, kStartBytes)));
    return l;
  }
};

int64_t LastTimestamp(const std::string& bytes) {
  for (size_t i = bytes.size(); i-- > 0;) {
    if ((i == 0 || bytes[i - 1] == '\n') && bytes.size() - i >= 19) {
      LogTime t;
      if (ParseLogTime(bytes.data() + i, 19, &t)) return TimeKey(t);
    }
  }
  return -1;
}

PairReader::PairReader(std::string directory, PairKind kind)
    : directory_(std::move(directory)), kind_(kind) {}

std::string PairReader::Name(int file) const {
  return std::string("zendarix.") + (kind_ == PairKind::Trace ? "F" : "") +
         static_cast<char>('0' + file);
}

std::string PairReader::Path(int file) const {
  return (fs::path(directory_) / Name(file)).string();
}

PairFile PairReader::LookAgain(int f, LogFile* file, Look* look,
                               std::vector<std::string>* problems) {
  FileState& state = files_[f];
  *look = Look::At(Path(f), file);
  const Look& l = *look;
  // Emptied and written afresh since the last look: start it over.
  if (l.readable && state.seen &&
      (l.size < state.offset || l.start.compare(0, state.start.size(), state.start) != 0)) {
    state.offset = 0;
    state.start.clear();
    state.errorState = ErrorLogState();
  }
  if (!l.exists && state.seen) state = FileState();
  if (l.exists) found_ = true;
  if (l.notAFile != nullptr) {
    problems->push_back(SafeText(Path(f)) + ": " + l.notAFile +
                        ", not a log file: it was not read; move it away");
  } else if (l.exists && !l.readable) {
    problems->push_back(Name(f) + ": cannot be read at the moment (held open by another program?)");
  }
  // The last timestamp of what is new (or, nothing new, of its start).
  std::string sample = l.start;
  if (l.readable && state.offset < l.size) {
    const uint64_t from = std::max<uint64_t>(state.offset, l.size - std::min<uint64_t>(l.size, kSampleBytes));
    sample = file->Range(from, static_cast<size_t>(l.size - from));
  }
  return PairFile{l.readable, static_cast<int64_t>(l.size), l.modified, LastTimestamp(sample)};
}

void PairReader::ReadNew(int f, const LogFile& file, const Look& l, bool final,
                         const ErrorItemSink& errors, const TraceItemSink& records,
                         std::vector<std::string>* problems) {
  FileState& state = files_[f];
  state.seen = true;
  if (state.start.size() < kStartBytes) state.start = l.start;
  std::vector<ErrorItem> items;
  std::vector<TraceItem> traced;
  // Piece by piece up to the size it had at the look; what a parser keeps
  // back is read again with the next piece (or at the next call).
  std::string buffer;
  uint64_t readAt = state.offset;
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPieceSize, l.size - std::min(l.size, readAt)));
    bool end = want == 0;
    if (!end) {
      const size_t had = buffer.size();
      buffer.resize(had + want);
      const int64_t got = file.ReadAt(readAt, &buffer[had], want);
      buffer.resize(had + (got > 0 ? static_cast<size_t>(got) : 0));
      if (got < 0) problems->push_back(Name(f) + ": a read failed; the rest of it is not shown");
      if (got <= 0) end = true;
      readAt += got > 0 ? static_cast<uint64_t>(got) : 0;
      end = end || readAt >= l.size;
    }
    const bool last = final && end;
    size_t used;
    if (kind_ == PairKind::Trace) {
      traced.clear();
      used = trace_.Feed(buffer.data(), buffer.size(), f, state.offset, last, &traced);
      for (const TraceItem& r : traced) records(r);
    } else {
      used = ParseErrorLog(buffer.data(), buffer.size(), f, state.offset, last, &items,
                           &state.errorState);
      // Runs of damaged lines across pieces are one stretch: a damaged
      // last item waits for the next piece, which may go on with it.
      const size_t keep = !end && !items.empty() && items.back().damaged ? 1 : 0;
      for (size_t i = 0; i + keep < items.size(); ++i) errors(items[i]);
      items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(keep));
    }
    state.offset += used;
    buffer.erase(0, used);
    if (end) break;
  }
  for (const ErrorItem& item : items) errors(item);
}

void PairReader::Poll(bool final, const ErrorItemSink& errors, const TraceItemSink& records,
                      std::vector<std::string>* problems) {
  LogFile files[3];
  Look looks[3];
  PairFile facts[3];
  for (int f = 1; f <= 2; ++f) facts[f] = LookAgain(f, &files[f], &looks[f], problems);
  const int32_t limit = kind_ == PairKind::Trace ? kTraceLogLimit : kErrorLogLimit;
  const int32_t reserve = kind_ == PairKind::Trace ? kTraceLogReserve : kErrorLogReserve;
  const bool secondFirst = SecondFileIsOlder(facts[1], facts[2], limit, reserve);
  for (const int f : {secondFirst ? 2 : 1, secondFirst ? 1 : 2}) {
    if (looks[f].readable) ReadNew(f, files[f], looks[f], final, errors, records, problems);
  }
}

void PairReader::Poll(bool final, std::vector<ErrorItem>* errors,
                      std::vector<TraceItem>* records, std::vector<std::string>* problems) {
  Poll(
      final, [errors](const ErrorItem& item) { if (errors != nullptr) errors->push_back(item); },
      [records](const TraceItem& r) { if (records != nullptr) records->push_back(r); }, problems);
}

void PollErrorEvents(PairReader* reader, ChainGrouper* grouper, bool final,
                     std::vector<std::string>* problems,
                     const std::function<void(const ErrorEvent&)>& sink) {
  std::vector<ErrorEvent> events;
  auto hand = [&events, &sink] {
    for (const ErrorEvent& e : events) sink(e);
    events.clear();
  };
  reader->Poll(
      final,
      [&](const ErrorItem& item) {
        grouper->Add(item, &events);
        hand();
      },
      [](const TraceItem&) {}, problems);
  grouper->Flush(&events);
  hand();
}

void ForEachErrorEvent(const std::string& directory, bool* found,
                       std::vector<std::string>* problems,
                       const std::function<void(const ErrorEvent&)>& sink) {
  PairReader reader(directory, PairKind::Error);
  ChainGrouper grouper;
  PollErrorEvents(&reader, &grouper, true, problems, sink);
  *found = reader.found();
}

// A log can hold an exchange open for ever (one that stopped, in a process
// that never ended): past this many waiting events they go as they are.
constexpr size_t kWaitingMax = 4096;

void HandInOrder(std::vector<TraceEvent>* waiting, uint64_t oldestOpen, bool all,
                 const std::function<void(const TraceEvent&)>& sink) {
  if (waiting->empty()) return;
  if (waiting->size() > kWaitingMax) all = true;
  OrderByStart(waiting);
  size_t n = 0;
  while (n < waiting->size() && (all || (*waiting)[n].sequence < oldestOpen)) sink((*waiting)[n++]);
  waiting->erase(waiting->begin(), waiting->begin() + static_cast<std::ptrdiff_t>(n));
}

void PollTraceEvents(PairReader* reader, TraceAssembler* assembler,
                     std::vector<TraceEvent>* waiting, bool final, bool follow,
                     std::vector<std::string>* problems,
                     const std::function<void(const TraceEvent&)>& sink) {
  auto hand = [&](bool all) {
    if (follow && !all) {
      for (const TraceEvent& e : *waiting) sink(e);
      waiting->clear();
      return;
    }
    HandInOrder(waiting, assembler->OldestOpen(), all, sink);
  };
  reader->Poll(
      final, [](const ErrorItem&) {},
      [&](const TraceItem& r) {
        const size_t before = waiting->size();
        assembler->Add(r, waiting);
        if (waiting->size() != before) hand(false);
      },
      problems);
  if (final) {
    assembler->Flush(waiting);
    hand(true);
  }
}

void ForEachTraceEvent(const std::string& directory, bool* found,
                       std::vector<std::string>* problems,
                       const std::function<void(const TraceEvent&)>& sink) {
  PairReader reader(directory, PairKind::Trace);
  TraceAssembler assembler;
  std::vector<TraceEvent> waiting;
  PollTraceEvents(&reader, &assembler, &waiting, true, false, problems, sink);
  *found = reader.found();
}

std::vector<ErrorEvent> ReadErrorEvents(const std::string& directory, bool* found,
                                        std::vector<std::string>* problems) {
  std::vector<ErrorEvent> events;
  ForEachErrorEvent(directory, found, problems,
                    [&events](const ErrorEvent& e) { events.push_back(e); });
  return events;
}

std::vector<TraceEvent> ReadTraceEvents(const std::string& directory, bool* found,
                                        std::vector<std::string>* problems) {
  std::vector<TraceEvent> events;
  ForEachTraceEvent(directory, found, problems,
                    [&events](const TraceEvent& e) { events.push_back(e); });
  return events;
}

}  // namespace zxlog
