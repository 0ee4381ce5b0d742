// Reading a pair of log files (zendarix.1/.2 or zendarix.F1/.F2) in the
// order the library wrote them, once or again and again as it writes on
// (across the switch from one file to the other, and the reuse of an
// emptied one). Files are read in pieces: memory follows the records, never
// the size of a file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zxlog/events.h"
#include "zxlog/log_parse.h"

namespace zxlog {

enum class PairKind { Error, Trace };

using ErrorItemSink = std::function<void(const ErrorItem&)>;
using TraceItemSink = std::function<void(const TraceItem&)>;

class PairReader {
 public:
  PairReader(std::string directory, PairKind kind);

  // The path of file 1 or 2.
  std::string Path(int file) const;
  std::string Name(int file) const;
  // True once either file was seen.
  bool found() const { return found_; }

  // Reads what was added since the last call (everything, the first time),
  // the older file first. With `final` false a line or record still being
  // written is left for the next call. Errors go to `errors` (error pair)
  // or `records` (trace pair), as they are read; a file that cannot be read
  // (held open at the moment, or no file at all but a directory, a FIFO or
  // a device, which is never opened for reading) adds its message to
  // `problems`.
  void Poll(bool final, const ErrorItemSink& errors, const TraceItemSink& records,
            std::vector<std::string>* problems);
  // The same, collected.
  void Poll(bool final, std::vector<ErrorItem>* errors, std::vector<TraceItem>* records,
            std::vector<std::string>* problems);

 private:
  struct FileState {
    bool seen = false;
    uint64_t offset = 0;  // bytes consumed
    std::string start;    // its first bytes, to notice that it was emptied
    ErrorLogState errorState;
  };
  class LogFile;  // a log file open for reading (pair_reader.cpp)
  struct Look;    // what one look at a file saw

  // Looks at file `f` again: its state brought up to date (started over
  // when it was emptied), its problems said; what the order of the pair
  // is told by.
  PairFile LookAgain(int f, LogFile* file, Look* look, std::vector<std::string>* problems);
  // Reads what is new in file `f` up to the size it had at the look.
  void ReadNew(int f, const LogFile& file, const Look& look, bool final,
               const ErrorItemSink& errors, const TraceItemSink& records,
               std::vector<std::string>* problems);

  std::string directory_;
  PairKind kind_;
  bool found_ = false;
  FileState files_[3];
  TraceParser trace_;
};

// One read of an error pair from where `reader` stopped: each event handed
// to `sink` once its chain is whole (`final`: the files end here).
void PollErrorEvents(PairReader* reader, ChainGrouper* grouper, bool final,
                     std::vector<std::string>* problems,
                     const std::function<void(const ErrorEvent&)>& sink);
// One read of a trace pair from where `reader` stopped: events wait in
// `waiting` and go to `sink` in the order they began (HandInOrder), or, with
// `follow`, each as soon as its close is read; `final`: the files end here,
// and every event goes.
void PollTraceEvents(PairReader* reader, TraceAssembler* assembler,
                     std::vector<TraceEvent>* waiting, bool final, bool follow,
                     std::vector<std::string>* problems,
                     const std::function<void(const TraceEvent&)>& sink);
// Both files of a pair read to their end, as the events `zxlog errors` and
// `zxlog trace` show (exchanges in the order they started), handed to
// `sink` one by one as they are read. `found`: either file exists; a file
// that cannot be read adds its message to `problems`.
void ForEachErrorEvent(const std::string& directory, bool* found,
                       std::vector<std::string>* problems,
                       const std::function<void(const ErrorEvent&)>& sink);
void ForEachTraceEvent(const std::string& directory, bool* found,
                       std::vector<std::string>* problems,
                       const std::function<void(const TraceEvent&)>& sink);
// Trace events given out of a TraceAssembler wait in `waiting` until none
// that began before them is still open (`oldestOpen`, its OldestOpen()),
// then go to `sink` in the order they began; `all`: every one goes now.
void HandInOrder(std::vector<TraceEvent>* waiting, uint64_t oldestOpen, bool all,
                 const std::function<void(const TraceEvent&)>& sink);
// The same, collected.
std::vector<ErrorEvent> ReadErrorEvents(const std::string& directory, bool* found,
                                        std::vector<std::string>* problems);
std::vector<TraceEvent> ReadTraceEvents(const std::string& directory, bool* found,
                                        std::vector<std::string>* problems);

// The last timestamp at the start of a line in `bytes`, as a TimeKey, or -1.
int64_t LastTimestamp(const std::string& bytes);

}  // namespace zxlog
