#include "pair_reader.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace zxlog {
namespace {

namespace fs = std::filesystem;

constexpr size_t kStartBytes = 64;

struct Snapshot {
  bool exists = false;
  bool readable = false;
  int64_t modified = 0;
  std::string start;  // first bytes
  std::string tail;   // from the offset asked for
  uint64_t size = 0;
};

// The library opens its files without sharing for each line: reading can
// meet one held for a moment, which is tried again a few times.
Snapshot Read(const std::string& path, uint64_t from) {
  Snapshot s;
  std::error_code ec;
  if (!fs::exists(path, ec)) return s;
  s.exists = true;
  const auto time = fs::last_write_time(path, ec);
  if (!ec) s.modified = static_cast<int64_t>(time.time_since_epoch().count());
  for (int attempt = 0; attempt < 20 && !s.readable; ++attempt) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    in.seekg(0, std::ios::end);
    s.size = static_cast<uint64_t>(in.tellg());
    in.seekg(0);
    s.start.resize(s.size < kStartBytes ? s.size : kStartBytes);
    in.read(&s.start[0], static_cast<std::streamsize>(s.start.size()));
    if (from <= s.size) {
      in.seekg(static_cast<std::streamoff>(from));
      s.tail.resize(s.size - from);
      in.read(&s.tail[0], static_cast<std::streamsize>(s.tail.size()));
    }
    s.readable = static_cast<bool>(in);
  }
  return s;
}

}  // namespace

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

void PairReader::Poll(bool final, std::vector<ErrorItem>* errors,
                      std::vector<TraceRecord>* records, std::vector<std::string>* problems) {
  Snapshot snaps[3];
  PairFile facts[3];
  for (int f = 1; f <= 2; ++f) {
    FileState& state = files_[f];
    Snapshot s = Read(Path(f), state.offset);
    // Emptied and written afresh since the last look: start it over.
    if (s.readable && state.seen &&
        (s.size < state.offset ||
         s.start.compare(0, state.start.size(), state.start) != 0)) {
      state.offset = 0;
      state.start.clear();
      s = Read(Path(f), 0);
    }
    if (!s.exists && state.seen) state = FileState();
    if (s.exists) found_ = true;
    if (s.exists && !s.readable) {
      problems->push_back(Name(f) + ": cannot be read at the moment (held open by another program?)");
    }
    const std::string& sample = s.tail.empty() ? s.start : s.tail;
    facts[f] = PairFile{s.readable, static_cast<int64_t>(s.size), s.modified, LastTimestamp(sample)};
    snaps[f] = std::move(s);
  }
  const int32_t limit = kind_ == PairKind::Trace ? kTraceFileLimit : kErrorFileLimit;
  const int32_t reserve = kind_ == PairKind::Trace ? kTraceFileReserve : kErrorFileReserve;
  const bool secondFirst = SecondFileIsOlder(facts[1], facts[2], limit, reserve);
  const int order[2] = {secondFirst ? 2 : 1, secondFirst ? 1 : 2};
  for (const int f : order) {
    Snapshot& s = snaps[f];
    if (!s.readable) continue;
    FileState& state = files_[f];
    state.seen = true;
    if (state.start.size() < kStartBytes) state.start = s.start;
    const size_t used =
        kind_ == PairKind::Trace
            ? trace_.Feed(s.tail.data(), s.tail.size(), f, state.offset, final, records)
            : ParseErrorLog(s.tail.data(), s.tail.size(), f, state.offset, final, errors);
    state.offset += used;
  }
}

std::vector<ErrorEvent> ReadErrorEvents(const std::string& directory, bool* found,
                                        std::vector<std::string>* problems) {
  PairReader reader(directory, PairKind::Error);
  std::vector<ErrorItem> items;
  reader.Poll(true, &items, nullptr, problems);
  *found = reader.found();
  std::vector<ErrorEvent> events;
  ChainGrouper grouper;
  for (const ErrorItem& item : items) grouper.Add(item, &events);
  grouper.Flush(&events);
  return events;
}

std::vector<TraceEvent> ReadTraceEvents(const std::string& directory, bool* found,
                                        std::vector<std::string>* problems) {
  PairReader reader(directory, PairKind::Trace);
  std::vector<TraceRecord> records;
  reader.Poll(true, nullptr, &records, problems);
  *found = reader.found();
  std::vector<TraceEvent> events;
  TraceAssembler assembler;
  for (const TraceRecord& r : records) assembler.Add(r, &events);
  assembler.Flush(&events);
  OrderByStart(&events);
  return events;
}

}  // namespace zxlog
