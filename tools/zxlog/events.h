// From lines and records to what happened: a failed call's chain of error
// lines as one event, a trace's exchanges as blocks with their request and
// reply decoded field by field. Pure code.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "zxlog/log_parse.h"

namespace zxlog {

// ---- Error events ---------------------------------------------------------

// One failure: its lines innermost first (transport, then the export), or a
// damaged stretch of the file.
struct ErrorEvent {
  bool damaged;
  Damage damage;
  std::vector<ErrorLine> lines;
};

// The operation the event is about: the export's line when there is one,
// else the innermost.
const ErrorLine& EventSubject(const ErrorEvent& event);
// The service function of the event's export, or 0.
int32_t EventFunction(const ErrorEvent& event);
// "Tx_URLGetDataFile failed: the pipe could not be opened: ERROR_FILE_NOT_FOUND,
// the service is not running".
std::string EventSentence(const ErrorEvent& event);
// "0201/0002 service call: the pipe could not be opened; error=00000002
// ERROR_FILE_NOT_FOUND (the system cannot find the file specified)".
std::string DescribeErrorLine(const ErrorLine& line);

// Groups lines into events as they come: transport lines (0x202/0x203, then
// 0x201) and the export line that follows them within a second make one
// event; every other line is an event of its own.
class ChainGrouper {
 public:
  void Add(const ErrorItem& item, std::vector<ErrorEvent>* out);
  void Flush(std::vector<ErrorEvent>* out);

 private:
  std::vector<ErrorLine> pending_;
};

// ---- Trace events ---------------------------------------------------------

// A body decoded by its function's layout.
struct DecodedField {
  std::string name;
  uint32_t value;
};
struct DecodedItem {
  std::string name;
  uint32_t length;
  uint32_t offset;
  bool inside;        // wholly inside the body
  std::string bytes;  // when inside: those of its bytes the body kept
};
struct DecodedBody {
  std::vector<DecodedField> fields;
  std::vector<DecodedItem> items;
  std::vector<std::string> notes;  // what does not fit the layout
};
// `reply` picks the reply layout of the function, else the request's.
// `size` is the body's whole length when `body` holds only its first bytes
// (a long body, see kValueKept); items past them come with fewer bytes.
DecodedBody DecodeBody(int32_t function, bool reply, const std::string& body,
                       uint64_t size = UINT64_MAX);

struct FrameSide {
  bool haveHeader = false;
  int32_t headerFirst = 0;  // request: function; reply: not interpreted
  uint32_t headerLength = 0;
  bool haveBody = false;
  std::string body;      // its first kValueKept bytes
  uint64_t bodySize = 0;  // all of them
};

struct Exchange {
  Place place{};
  bool haveStart = false;
  LogTime start{};
  bool haveEnd = false;  // the close head was traced
  LogTime end{};
  bool haveFunction = false;
  int32_t function = 0;
  std::string pipeName;
  std::string pipeHandle;
  std::string pipeServer;  // who serves the pipe, as the library found it
  FrameSide request;
  FrameSide reply;
  bool closing = false;  // the close has begun
  bool closeName = false;
  bool closed = false;  // every step to the close traced
  std::vector<std::string> notes;
};

// How far an exchange got, in words: "complete", or the step it stopped at.
std::string ExchangeOutcome(const Exchange& exchange);
// True when the library refused the pipe's server (a server of another user).
bool ServerRefused(const Exchange& exchange);

struct TraceEvent {
  enum class Kind { ProcessStart, Exchange, TraceEnd, Damage };
  Kind kind;
  Place place;
  uint64_t sequence = 0;  // of its first record in the log
  LogTime time{};
  bool haveTime = false;
  // ProcessStart
  bool haveComputer = false;
  std::string computer;
  bool haveAddress = false;
  std::string address;
  Exchange exchange;
  // Damage
  std::string note;
  uint64_t length = 0;
};

// Assembles records into events as they come. Threads (and processes)
// trace their exchanges at the same time, so the records of several
// exchanges interleave: each record goes to the open exchange that is at
// that step and matches it (function number, lengths, pipe handle), the
// latest one when several do. An exchange is given out when its close is
// traced; one that stopped (its failure is in the error log) at the next
// start or end of the library (the library traces its end after its last
// worker, and nothing of a process goes on after the next start: an
// exchange left open there would take the next process's records), or,
// still waiting, at Flush. Two processes tracing into one log at the same
// time therefore see each other's starts and ends cut their open exchanges.
class TraceAssembler {
 public:
  void Add(const TraceItem& record, std::vector<TraceEvent>* out);
  void Flush(std::vector<TraceEvent>* out);
  // The sequence of the earliest event still open (UINT64_MAX: none): every
  // event given out later began after it.
  uint64_t OldestOpen() const;

 private:
  struct Open {
    TraceEvent event;
    uint64_t closeNamed;   // when its close named the pipe
  };
  // The open exchange a key record goes to (open_.size(): none) and how
  // well it fits (see Fit in events.cpp).
  struct Choice {
    size_t index;
    int fit;
  };
  TraceEvent* Start(const TraceItem& record);
  // A record the library does not write, or bytes that are no record.
  void AddDamage(const TraceItem& record, const std::string& note, uint64_t length,
                 std::vector<TraceEvent>* out);
  void AddHeader(const TraceItem& record, std::vector<TraceEvent>* out);
  void AddTraceEnd(const TraceItem& record, std::vector<TraceEvent>* out);
  void AddHead(const TraceItem& record, std::vector<TraceEvent>* out);
  Choice ChooseExchange(const TraceItem& record) const;
  // The two repairs of a handle taken by the wrong one of two exchanges;
  // they return the exchange that takes the record.
  size_t RepairOpenHandle(const TraceItem& record, size_t chosen);
  size_t RepairCloseHandle(const TraceItem& record, size_t chosen);
  size_t StartUnseen(const TraceItem& record);
  std::deque<LogTime>* HeadsFor(const TraceItem& record, const Exchange& exchange);
  void EndHeader(std::vector<TraceEvent>* out);
  void Close(size_t index, std::vector<TraceEvent>* out);
  // A start or end of the library ends every exchange still open.
  void EndProcess(std::vector<TraceEvent>* out);
  uint64_t sequence_ = 0;
  // Open exchanges kept at most; beyond, the oldest is given out as it is
  // (the library never has that many at once).
  static constexpr size_t kOpenMax = 256;
  // Times of the write, read and close heads not yet taken by an exchange.
  enum HeadQueue { kWriteHeads, kReadHeads, kCloseHeads, kHeadQueues };
  std::deque<LogTime> heads_[kHeadQueues];
  std::deque<LogTime> noHeads_;
  bool inHeader_ = false;
  TraceEvent header_{};
  std::vector<Open> open_;
};

// Events in the order their first records were written (the assembler
// gives them out as they end).
void OrderByStart(std::vector<TraceEvent>* events);

// True when the event lies within [since, until] (TimeKey values; -1: open).
// Events without a time always pass.
bool TraceEventInRange(const TraceEvent& event, int64_t since, int64_t until);
bool ErrorEventInRange(const ErrorEvent& event, int64_t since, int64_t until);

}  // namespace zxlog
