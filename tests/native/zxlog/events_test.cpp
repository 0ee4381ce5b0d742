// From lines and records to events: failure chains as sentences, exchanges
// assembled and their bodies decoded per function.
#include "zxlog/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crafted_log.h"
#include "zxlog/views.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using crafted::Le32;

// ---- Failure chains ------------------------------------------------------

struct Line {
  // Second of the line's timestamp. It decides whether lines belong together: those of one call
  // share it in the cases below.
  int second;
  // rtn says which operation wrote the line, rsn why it failed, and error is the system's error
  // code at that moment.
  uint32_t rtn, rsn, error;
};

struct ChainCase {
  const char* name;
  std::vector<Line> lines;
  std::vector<std::string> sentences;  // one per event
};

// Goes the way a real log does: the lines are written as bytes, parsed, and grouped one by one.
// Flush is needed at the end, because a chain whose export line has not come is still waiting for
// it.
std::vector<zxlog::ErrorEvent> Group(const std::vector<Line>& lines) {
  std::string bytes;
  for (const Line& l : lines) bytes += crafted::ErrorLine(l.second, l.rtn, l.rsn, l.error);
  std::vector<zxlog::ErrorItem> items;
  zxlog::ParseErrorLog(bytes.data(), bytes.size(), 1, 0, true, &items);
  zxlog::ChainGrouper grouper;
  std::vector<zxlog::ErrorEvent> events;
  for (const auto& i : items) grouper.Add(i, &events);
  grouper.Flush(&events);
  return events;
}

class ChainTest : public ::testing::TestWithParam<ChainCase> {};

// Compares the whole list, so a chain split in two or two chains merged into one fails as well as
// a wrong sentence.
TEST_P(ChainTest, OneFailedCallReadsAsOneSentence) {
  const ChainCase& c = GetParam();
  std::vector<std::string> got;
  for (const auto& e : Group(c.lines)) got.push_back(zxlog::EventSentence(e));
  EXPECT_THAT(got, ElementsAreArray(c.sentences));
}

// The operation in a sentence comes from the outermost line and the reason from the innermost. An
// export's rsn 0xB only says that the service call failed, so it is the reason only when no inner
// line belongs to it, as in FarApartIsNoChain, where seconds 1 and 9 are too far apart. An
// export's line also ends its chain: in TwoChainsBackToBack all five lines have second 5, yet the
// 0x202 after rtn 1 opens a new event.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainTest,
    ::testing::Values(
        ChainCase{"NoService",
                  {{5, 0x201, 2, 2}, {5, 9, 0xB, 2}},
                  {"Tx_URLGetDataFile failed: the pipe could not be opened: ERROR_FILE_NOT_FOUND, "
                   "the service is not running"}},
        ChainCase{"ReadChain",
                  {{5, 0x203, 9, 0}, {5, 0x201, 5, 0}, {5, 3, 0xB, 0}},
                  {"Tx_OleURLCanselDownload failed: a reply body chunk was read short: "
                   "ERROR_SUCCESS, the operation completed successfully"}},
        ChainCase{"ServiceClosed",
                  {{5, 0x203, 2, 109}, {5, 0x201, 5, 109}, {5, 13, 0xB, 109}},
                  {"download worker failed: the reply header read was refused: ERROR_BROKEN_PIPE, "
                   "the service closed the connection"}},
        ChainCase{"TwoChainsBackToBack",
                  {{5, 0x201, 1, 2}, {5, 1, 0xB, 2}, {5, 0x202, 1, 1450}, {5, 0x201, 4, 1450},
                   {5, 14, 0xB, 1450}},
                  {"Tx_OleURLConnect failed: waiting for the pipe failed: ERROR_FILE_NOT_FOUND, the "
                   "service is not running",
                   "wti_connect_io failed: the event could not be created: "
                   "ERROR_NO_SYSTEM_RESOURCES, the system ran out of resources"}},
        ChainCase{"ExportLineAlone",
                  {{5, 10, 1, 0}, {6, 5, 7, 0}},
                  {"Tx_URLDeleteFileImage failed: a required pointer argument is null",
                   "Tx_OleURLGetDownloadFileName failed: the caller's buffer is too small"}},
        // The export's line lost (a file held open elsewhere at that moment).
        ChainCase{"ExportLineMissing",
                  {{5, 0x201, 2, 5}, {8, 7, 6, 0}},
                  {"service call failed: the pipe could not be opened: ERROR_ACCESS_DENIED, the "
                   "service's pipe refuses this user (the calling export's line is missing)",
                   "Tx_URLSetURLPath failed: a string is too long"}},
        // The library refused a server of another user.
        ChainCase{"UntrustedServer",
                  {{5, 0x201, 7, 5}, {5, 1, 0xB, 5}},
                  {"Tx_OleURLConnect failed: the pipe's server runs as another user: "
                   "ERROR_ACCESS_DENIED, a program of another user holds the service's pipe (the "
                   "trace's pipeserver names it)"}},
        // Seconds apart: not one call.
        ChainCase{"FarApartIsNoChain",
                  {{1, 0x201, 1, 2}, {9, 1, 0xB, 2}},
                  {"service call failed: waiting for the pipe failed: ERROR_FILE_NOT_FOUND, the "
                   "service is not running (the calling export's line is missing)",
                   "Tx_OleURLConnect failed: the service call failed"}},
        ChainCase{"UnknownCodes",
                  {{5, 0x77, 3, 0x1234}},
                  {"operation 0077 failed: reason 0003, which the library does not write"}}),
    [](const ::testing::TestParamInfo<ChainCase>& p) { return std::string(p.param.name); });

// A line described by itself keeps its own reason: the second one reads "the service call failed",
// although the sentence of the event would use the first.
TEST(ErrorLine, DescribedWithNamesAndMessage) {
  const auto events = Group({{5, 0x201, 2, 2}, {5, 9, 0xB, 2}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(zxlog::DescribeErrorLine(events[0].lines[0]),
            "0201/0002 service call: the pipe could not be opened; error=00000002 "
            "ERROR_FILE_NOT_FOUND (the system cannot find the file specified)");
  EXPECT_EQ(zxlog::DescribeErrorLine(events[0].lines[1]),
            "0009/000B Tx_URLGetDataFile: the service call failed; error=00000002 "
            "ERROR_FILE_NOT_FOUND (the system cannot find the file specified)");
  // The function is the number sent to the service, 2, found from the export's rtn 9.
  EXPECT_EQ(zxlog::EventFunction(events[0]), 2);
}

// ---- Bodies per function ----------------------------------------------------

struct BodyCase {
  const char* name;
  // Together with reply this picks the layout: a function's request and its reply have different
  // fields.
  int32_t function;
  bool reply;
  std::string body;
  // "name=value" per field, "name:bytes" per item inside, "name!" outside.
  std::vector<std::string> decoded;
  // Only the number of remarks is checked, not their wording; a mismatch prints the first.
  size_t notes;
};

class DecodeBodyTest : public ::testing::TestWithParam<BodyCase> {};

// Fields are listed before items whatever their place in the body, so the expected lists follow
// that order too. Values are decimal: 0x1234 is expected as 4660.
TEST_P(DecodeBodyTest, FieldByFieldByTheFunctionsLayout) {
  const BodyCase& c = GetParam();
  const zxlog::DecodedBody d = zxlog::DecodeBody(c.function, c.reply, c.body);
  std::vector<std::string> got;
  for (const auto& f : d.fields) got.push_back(f.name + "=" + std::to_string(f.value));
  // An item that reaches past the end of the body has no bytes to show and is marked with "!",
  // which keeps it apart from an empty item, shown as "text:".
  for (const auto& i : d.items) got.push_back(i.inside ? i.name + ":" + i.bytes : i.name + "!");
  EXPECT_THAT(got, ElementsAreArray(c.decoded));
  EXPECT_EQ(d.notes.size(), c.notes) << (d.notes.empty() ? "" : d.notes[0]);
}

// Closes the request bodies that carry items. It needs the count, as a literal of zero bytes would
// be taken as empty.
const std::string kZero4(4, '\0');

// Items are found by their offsets and not by their order. In GetEtcFileReplyWithGap offset 3
// skips the dots before "hi"; in ConnectIoReply the data is "yx" with offsets 1 and 0, so data 1
// is "x" and data 2 is "y". That reply has eight fields, of which six are listed. ItemPastTheEnd
// asks for 100 bytes where 3 are present, and ReplyTooShort has one whole field and a single byte
// of the next: whatever can be read is still returned, along with a note.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBodyTest,
    ::testing::Values(
        BodyCase{"SetUrlPath", 1, false, Le32(7) + Le32(3) + Le32(0) + "a/b" + kZero4,
                 {"kind=7", "path length=3", "path offset=0", "path:a/b"}, 0},
        BodyCase{"GetDataFile", 2, false, Le32(5) + Le32(0) + "x.bin" + kZero4,
                 {"name length=5", "name offset=0", "name:x.bin"}, 0},
        BodyCase{"GetEtcFileReplyWithGap", 3, true,
                 Le32(0) + Le32(2) + Le32(3) + "...hi",
                 {"result=0", "image length=2", "image offset=3", "image:hi"}, 0},
        BodyCase{"ConnectIo", 6, false,
                 Le32(1) + Le32(2) + Le32(9) + Le32(1) + Le32(0) + Le32(1) + Le32(3) + "ABCt" + kZero4,
                 {"length 1=1", "length 2=2", "word=9", "text length=1", "offset 1=0", "offset 2=1",
                  "text offset=3", "data 1:A", "data 2:BC", "text:t"},
                 0},
        BodyCase{"ConnectIoReply", 6, true,
                 Le32(0) + Le32(1) + Le32(1) + Le32(4) + Le32(0) + Le32(1) + Le32(0) + Le32(0) + "yx",
                 {"result=0", "length 1=1", "length 2=1", "word=4", "offset 1=1", "offset 2=0",
                  "data 1:x", "data 2:y"},
                 0},
        BodyCase{"ConnectHasNoBody", 8, false, "", {}, 0},
        BodyCase{"StartDownload", 10, false,
                 Le32(0x1234) + Le32(0x401) + Le32(2) + Le32(0) + "u1" + kZero4,
                 {"window=4660", "message=1025", "url length=2", "url offset=0", "url:u1"}, 0},
        BodyCase{"StartDownloadReply", 10, true,
                 Le32(1) + Le32(1) + Le32(42) + Le32(0) + Le32(0),
                 {"accepted=1", "mode=1", "download number=42", "text length=0", "text offset=0",
                  "text:"},
                 0},
        BodyCase{"WaitReply", 11, true, Le32(1) + Le32(7),
                 {"status=1", "value=7"}, 0},
        BodyCase{"Cancel", 12, false, Le32(42), {"download number=42"}, 0},
        BodyCase{"FileNameReply", 14, true, Le32(1) + Le32(3) + Le32(0) + "f.z",
                 {"found=1", "name length=3", "name offset=0", "name:f.z"}, 0},
        // What does not fit the layout is said, not hidden.
        BodyCase{"ReplyTooShort", 2, true, Le32(0) + "\x01", {"result=0"}, 1},
        BodyCase{"ItemPastTheEnd", 2, true, Le32(0) + Le32(100) + Le32(0) + "abc",
                 {"result=0", "image length=100", "image offset=0", "image!"}, 1},
        BodyCase{"RequestWithoutTrailer", 2, false, Le32(1) + Le32(0) + "x",
                 {"name length=1", "name offset=0", "name:x"}, 1},
        BodyCase{"CancelWithExtraBytes", 12, false, Le32(1) + "zz", {"download number=1"}, 1},
        BodyCase{"UnknownFunction", 5, false, "abc", {}, 1}),
    [](const ::testing::TestParamInfo<BodyCase>& p) { return std::string(p.param.name); });

// ---- Exchanges --------------------------------------------------------------

std::vector<zxlog::TraceEvent> Assemble(const std::string& bytes) {
  // The steps must run in this order: records are parsed, then joined into events. Flush hands out
  // exchanges that are still open when the records end, and sorting by start lets the tests use
  // fixed indexes even when an exchange that began earlier closes later.
  zxlog::TraceParser parser;
  std::vector<zxlog::TraceItem> records;
  parser.Feed(bytes.data(), bytes.size(), 1, 0, true, &records);
  zxlog::TraceAssembler assembler;
  std::vector<zxlog::TraceEvent> events;
  for (const auto& r : records) assembler.Add(r, &events);
  assembler.Flush(&events);
  zxlog::OrderByStart(&events);
  return events;
}

// One letter for each event, so that a single comparison checks number, kinds and order. The tests
// assert it before they index into the events.
std::string Kinds(const std::vector<zxlog::TraceEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    switch (e.kind) {
      case zxlog::TraceEvent::Kind::ProcessStart: s += "S"; break;
      case zxlog::TraceEvent::Kind::Exchange: s += "X"; break;
      case zxlog::TraceEvent::Kind::TraceEnd: s += "E"; break;
      case zxlog::TraceEvent::Kind::Damage: s += "D"; break;
    }
  }
  return s;
}

TEST(Exchanges, TwoProcessStartsEachWithTheirExchanges) {
  using crafted::Exchange;
  // The first exchange has no request body, the second has one and lasts from second 3 to 5.
  const std::string bytes = crafted::ProcessStart(1) + Exchange(1, 8, "", Le32(1), false) +
                            crafted::Head(2, "*** trace-end ***") + crafted::ProcessStart(3) +
                            Exchange(3, 12, Le32(5), Le32(0), true, 5) +
                            crafted::Head(6, "*** trace-end ***");
  const auto events = Assemble(bytes);
  ASSERT_EQ(Kinds(events), "SXESXE");
  EXPECT_EQ(events[0].computer, "BOX");
  EXPECT_EQ(events[0].address, "10.0.0.7");
  const zxlog::Exchange& first = events[1].exchange;
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.function, 8);
  // This is told apart from an empty body, since haveBody depends on the record being there.
  EXPECT_FALSE(first.request.haveBody);  // a null body leaves no data record
  EXPECT_EQ(first.pipeName, crafted::kPipe);
  EXPECT_EQ(first.pipeHandle, "000000A4");
  const zxlog::Exchange& second = events[4].exchange;
  EXPECT_EQ(second.request.body, Le32(5));
  // Time keys can be subtracted to give seconds: 5 - 3 = 2.
  EXPECT_EQ(zxlog::TimeKey(second.end) - zxlog::TimeKey(second.start), 2);
  EXPECT_TRUE(second.notes.empty());
}

// A process that ended with an exchange just begun (killed right after the
// init head) leaves it open; the next start of the library ends it, so the
// next process's records all go to that process's own exchange.
TEST(Exchanges, AStartOrEndOfTheLibraryEndsEveryOpenExchange) {
  using crafted::Exchange;
  // The first process leaves nothing but the opening head, without a function number. Had it
  // stayed open, the funcid and pipename that come after the second start could be taken for its
  // own.
  const std::string bytes = crafted::ProcessStart(1) + crafted::Head(2, "--- pipe init infomation ---") +
                            crafted::Head(2, "*** trace-end ***") + crafted::ProcessStart(3) +
                            Exchange(3, 8, "", Le32(1), false) + crafted::Head(4, "*** trace-end ***");
  const auto events = Assemble(bytes);
  // The cut-off exchange still counts as an event, placed between its process start and the trace
  // end that closed it.
  ASSERT_EQ(Kinds(events), "SXESXE");
  EXPECT_FALSE(events[1].exchange.haveFunction);
  EXPECT_EQ(zxlog::ExchangeOutcome(events[1].exchange), "stopped before the pipe was open");
  const zxlog::Exchange& second = events[4].exchange;
  EXPECT_EQ(second.function, 8);
  EXPECT_EQ(second.pipeName, crafted::kPipe);
  EXPECT_EQ(zxlog::ExchangeOutcome(second), "complete");
}

struct OutcomeCase {
  const char* name;
  const char* cutBefore;  // the exchange ends before this text (null: whole)
  std::string outcome;
};

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

// An exchange that stopped (its failure is in the error log) says where.
TEST_P(OutcomeTest, SaysWhereAnExchangeStopped) {
  const OutcomeCase& c = GetParam();
  // A complete exchange to cut from; the cases differ only in where it is cut.
  const std::string whole = crafted::Exchange(1, 12, Le32(5), Le32(1));
  size_t at = whole.size();
  if (c.cutBefore != nullptr) {
    // Finds the first place of the text; everything from there on is dropped.
    at = whole.find(c.cutBefore);
    // A head: cut before its timestamp too.
    if (c.cutBefore[0] == '-') at -= 21;
  }
  // A whole exchange follows the cut one. Its outcome must be "complete", which shows that the
  // stopped exchange did not take over any of its records.
  const auto events = Assemble(whole.substr(0, at) + crafted::Exchange(2, 8, "", Le32(1), false));
  ASSERT_EQ(Kinds(events), "XX");
  EXPECT_EQ(zxlog::ExchangeOutcome(events[0].exchange), c.outcome);
  EXPECT_EQ(zxlog::ExchangeOutcome(events[1].exchange), "complete");
}

// Each row after the first cuts later than the row before it, and the outcome names the step whose
// record is lacking. In the last row both bodies are there and only the close is not, which still
// does not count as complete.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeTest,
    ::testing::Values(OutcomeCase{"Whole", nullptr, "complete"},
                      OutcomeCase{"NoPipe", "<pipehandle>", "stopped before the pipe was open"},
                      OutcomeCase{"NoRequestHeader", "<write pipehead>",
                                  "stopped writing the request header"},
                      OutcomeCase{"NoRequestBody", "<write pipedata>", "stopped writing the request body"},
                      OutcomeCase{"NoReplyHeader", "<read pipehead>", "stopped reading the reply header"},
                      OutcomeCase{"NoReplyBody", "<read pipedata>", "stopped reading the reply body"},
                      OutcomeCase{"NoClose", "--- pipe close", "stopped before the close"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& p) { return std::string(p.param.name); });

// Who served the pipe is the record after its handle: kept with the
// exchange, and a refused server is where the exchange stopped. Two
// exchanges open at once each take their own.
TEST(PipeServer, KeptWithItsExchangeAndARefusalEndsIt) {
  using crafted::ExchangeRecords;
  const std::string own = "4242 S-1-5-21-0-0-0-1000 own user";
  const std::string refused = "4243 S-1-5-21-7-7-7-1001 another user: refused";
  // One string per record, so that records can be inserted or interleaved before they are joined.
  std::vector<std::string> whole = ExchangeRecords(1, 8, "", Le32(1), false, 1, "000000A4");
  // Index 4 is right behind the opening head, funcid, pipename and pipehandle, the same order as
  // in the stopped exchange below.
  whole.insert(whole.begin() + 4, crafted::Key("pipeserver", own));
  const std::vector<std::string> stopped = {
      crafted::Head(1, "--- pipe init infomation ---"), crafted::Key("funcid", "12"),
      crafted::Key("pipename", crafted::kPipe), crafted::Key("pipehandle", "000000B0"),
      crafted::Key("pipeserver", refused)};
  // The refused one opens while the whole one waits for its reply.
  std::string bytes;
  // The first five records take the whole exchange up to its server record. The refused one is
  // then written in full, and the rest of the first must find its way back past it.
  for (size_t i = 0; i < 5; ++i) bytes += whole[i];
  for (const std::string& r : stopped) bytes += r;
  for (size_t i = 5; i < whole.size(); ++i) bytes += whole[i];
  // The process start ends the refused exchange, which has no close of its own.
  const auto events = Assemble(bytes + crafted::ProcessStart(2));
  ASSERT_EQ(Kinds(events), "XXS");
  EXPECT_EQ(events[0].exchange.function, 8);
  // The second server record came later, but must not replace this one.
  EXPECT_EQ(events[0].exchange.pipeServer, own);
  EXPECT_EQ(zxlog::ExchangeOutcome(events[0].exchange), "complete");
  EXPECT_EQ(events[1].exchange.function, 12);
  EXPECT_EQ(events[1].exchange.pipeServer, refused);
  // The refusal is read from the text of the server record; the outcome then names it instead of a
  // missing request header.
  EXPECT_TRUE(zxlog::ServerRefused(events[1].exchange));
  EXPECT_EQ(zxlog::ExchangeOutcome(events[1].exchange), "refused: the pipe's server runs as another user");
}

// Two exchanges open at once, and the first handle is read as the second
// exchange's: once the request header sets the handles right, each server
// record goes with its handle, and no record is left over as an exchange of
// its own.
TEST(PipeServer, TwoOpeningAtOnceKeepTheirOwnServer) {
  using crafted::ExchangeRecords;
  const std::string first = "4242 S-1-5-21-0-0-0-1000 own user";
  const std::string second = "4243 S-1-5-21-0-0-0-1000 own user";
  // The two exchanges differ in function, handle, server and bodies, so a record given to the
  // wrong one shows in the checks.
  auto worker = ExchangeRecords(1, 11, Le32(0) + Le32(0x401) + Le32(7) + Le32(0) + Le32(0) +
                                           std::string(4, '\0'),
                                Le32(1) + Le32(9), true, 1, "00000088");
  auto cancel = ExchangeRecords(1, 12, Le32(7), Le32(1), true, 1, "00000084");
  // Behind the pipehandle at index 3, as the library writes it.
  worker.insert(worker.begin() + 4, crafted::Key("pipeserver", first));
  cancel.insert(cancel.begin() + 4, crafted::Key("pipeserver", second));
  size_t w = 0, c = 0;
  std::string bytes;
  // Both write their first three records, up to the pipename, before either has a handle. The
  // worker then writes its handle while the cancel is the one opened last, so going by the latest
  // opening would give that handle to the wrong exchange. The worker's server record and one more
  // follow before the cancel's handle and server.
  for (const char who : std::string("WWWCCCWWWCC")) bytes += who == 'W' ? worker[w++] : cancel[c++];
  // What remains is written in turn, the worker first, until both lists are used up.
  while (w < worker.size() || c < cancel.size()) {
    if (w < worker.size()) bytes += worker[w++];
    if (c < cancel.size()) bytes += cancel[c++];
  }
  const auto events = Assemble(bytes);
  // A server record that found no exchange would appear as a third one.
  ASSERT_EQ(Kinds(events), "XX");
  const zxlog::Exchange& x11 = events[0].exchange;
  const zxlog::Exchange& x12 = events[1].exchange;
  EXPECT_TRUE(x11.closed);
  EXPECT_TRUE(x12.closed);
  EXPECT_EQ(x11.pipeHandle, "00000088");
  EXPECT_EQ(x12.pipeHandle, "00000084");
  EXPECT_EQ(x11.pipeServer, first);
  EXPECT_EQ(x12.pipeServer, second);
}

// Threads trace at the same time: the records of a download worker's wait
// (function 11), a cancel (12) and an exchange that stopped before its pipe
// was open (8) interleave; each is read back whole, with its own pipe handle
// even when the two opened at once. The order says which thread writes
// next: D the dead one (its first 3 records only), W and C.
class InterleavedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(InterleavedTest, EachExchangeReadBackWhole) {
  using crafted::ExchangeRecords;
  // The default handle does not matter here: only three records are written, and the handle would
  // be the fourth.
  const auto dead = ExchangeRecords(1, 8, "", Le32(1), false);
  const auto worker = ExchangeRecords(1, 11, Le32(0) + Le32(0x401) + Le32(7) + Le32(0) + Le32(0) +
                                                 std::string(4, '\0'),
                                      Le32(1) + Le32(9), true, 1, "00000088");
  const auto cancel = ExchangeRecords(1, 12, Le32(7), Le32(1), true, 1, "00000084");
  std::string order = GetParam();
  // Next record of each thread; a thread's own records stay in their order, only the mixing
  // changes.
  size_t d = 0, w = 0, c = 0;
  std::string bytes;
  for (const char who : order) {
    // There is no bounds check for this one, so an order may not hold more D than the exchange has
    // records. For W and C surplus letters write nothing, and the loops below add what an order
    // left out.
    if (who == 'D') bytes += dead[d++];
    if (who == 'W' && w < worker.size()) bytes += worker[w++];
    if (who == 'C' && c < cancel.size()) bytes += cancel[c++];
  }
  while (w < worker.size()) bytes += worker[w++];
  while (c < cancel.size()) bytes += cancel[c++];
  const auto events = Assemble(bytes);
  ASSERT_EQ(Kinds(events), "XXX");
  // Head, function number and pipename were written, so the function is known but no pipe was
  // opened.
  EXPECT_EQ(zxlog::ExchangeOutcome(events[0].exchange), "stopped before the pipe was open");
  EXPECT_EQ(events[0].exchange.function, 8);
  const zxlog::Exchange& x11 = events[1].exchange;
  const zxlog::Exchange& x12 = events[2].exchange;
  EXPECT_TRUE(x11.closed);
  EXPECT_TRUE(x12.closed);
  EXPECT_EQ(x11.function, 11);
  EXPECT_EQ(x12.function, 12);
  EXPECT_EQ(x11.pipeHandle, "00000088");
  EXPECT_EQ(x12.pipeHandle, "00000084");
  // The bodies are compared too, as an exchange could have the right handle and still hold data of
  // the other.
  EXPECT_EQ(x11.reply.body, Le32(1) + Le32(9));
  EXPECT_EQ(x12.request.body, Le32(7));
  // A record that went to the wrong exchange would leave a remark about lengths or missing parts.
  EXPECT_THAT(x11.notes, ::testing::IsEmpty());
  EXPECT_THAT(x12.notes, ::testing::IsEmpty());
}

// No name function is given, so the orders run as cases 0, 1 and 2 as listed.
INSTANTIATE_TEST_SUITE_P(
    Orders, InterleavedTest,
    ::testing::Values(
        // Both at their init; W's handle first, then turn about: the handles
        // are set right at the close.
        "DDDWWWCCCWCWCWCWCWCWCWCWCWCWCWC",
        // W's handle first, and W goes on to its request before C opens:
        // set right at W's request header.
        "DDDWWWCCCWWWCCC",
        // One after the other.
        "DDDWWWWWWWWWWWWWWCCCCCCCCCCCCCC"));

// ---- An exchange on one line ----------------------------------------------

struct SummaryCase {
  const char* name;
  int32_t function;
  std::string request, reply;
  // Must be a text that occurs in the exchange, since the position found is used as the new size.
  const char* cutBefore;  // the exchange ends before this record (null: whole)
  std::string summary;
};

class SummaryTest : public ::testing::TestWithParam<SummaryCase> {};

// What was asked (its items as text or hex, else its values), what came back
// (values, items by length) and how far it got; lengths and offsets left out.
TEST_P(SummaryTest, AsksAnswersAndHowFarItGot) {
  const SummaryCase& c = GetParam();
  std::string bytes = crafted::Exchange(1, c.function, c.request, c.reply);
  // Drops the named record and all after it, so the reply in such a row has no effect on the
  // result.
  if (c.cutBefore != nullptr) bytes.resize(bytes.find(c.cutBefore));
  const auto events = Assemble(bytes);
  ASSERT_EQ(Kinds(events), "X");
  EXPECT_EQ(zxlog::ExchangeSummary(events[0].exchange), c.summary);
}

// Lengths and offsets are left out and empty items too. In BytesAsHex the request asks with data 1
// only: its word 41 is not shown because an item is, and data 2 and the text have length 0. In the
// reply "data 1 2 bytes" is the item "data 1" with a length of 2. ValuesWithoutItems has no item
// in its request, so there the download number 5 is shown instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryTest,
    ::testing::Values(
        SummaryCase{"ItemAsTextReplyItemByLength", 2,
                    Le32(10) + Le32(0) + "readme.txt" + kZero4, Le32(0) + Le32(5) + Le32(0) + "hello",
                    nullptr, "function 2 Tx_URLGetDataFile \"readme.txt\" -> result 0, image 5 bytes; complete"},
        SummaryCase{"ValuesWithoutItems", 12, Le32(5), Le32(1), nullptr,
                    "function 12 Tx_OleURLCanselDownload download number 5 -> result 1; complete"},
        SummaryCase{"BytesAsHex", 6,
                    Le32(2) + Le32(0) + Le32(41) + Le32(0) + Le32(0) + Le32(2) + Le32(2) +
                        std::string("\x01\x02", 2) + kZero4,
                    Le32(0) + Le32(2) + Le32(0) + Le32(42) + Le32(0) + Le32(0) + Le32(2) + Le32(0) +
                        std::string("\x01\x02", 2),
                    nullptr, "function 6 wti_connect_io hex 01 02 -> result 0, word 42, data 1 2 bytes; complete"},
        SummaryCase{"StoppedBeforeTheReply", 2, Le32(1) + Le32(0) + "a" + kZero4, "", "<read pipehead>",
                    "function 2 Tx_URLGetDataFile \"a\"; stopped reading the reply header"}),
    [](const ::testing::TestParamInfo<SummaryCase>& p) { return std::string(p.param.name); });

TEST(Exchanges, StartInAFileSinceEmptied) {
  const std::string whole = crafted::Exchange(1, 2, Le32(1) + Le32(0) + "a" + kZero4,
                                              Le32(0) + Le32(0) + Le32(0));
  // Goes back over the timestamp in front of the head, so that the log begins with a whole record.
  const size_t read = whole.find("--- pipe read") - 21;
  const auto events = Assemble(whole.substr(read));
  ASSERT_EQ(Kinds(events), "X");
  const zxlog::Exchange& x = events[0].exchange;
  EXPECT_FALSE(x.haveStart);
  // The reply is still decoded from what is left, even though the opening and the request are
  // gone.
  EXPECT_TRUE(x.reply.haveBody);
  // The missing start is reported first, although the exchange has its reply and its close.
  EXPECT_EQ(zxlog::ExchangeOutcome(x), "its start is not in the log");
}

TEST(Exchanges, CutAndMismatchedRecordsAreNotedOnTheExchange) {
  std::string bytes = crafted::Exchange(1, 12, Le32(5), Le32(1));
  // The reply body record claims 4 bytes but holds 6.
  const size_t at = bytes.find("<read pipedata>") + 15;
  // The position is just behind the 15 characters of the marker, so the two bytes become part of
  // the body: 6 where the frame header says 4.
  bytes.insert(at, "zz");
  auto events = Assemble(bytes);
  ASSERT_EQ(Kinds(events), "X");
  EXPECT_THAT(events[0].exchange.notes,
              ElementsAre("read pipedata: the record holds 6 bytes where its frame header "
                          "announced 4"));
  // The file ends inside the request body.
  events = Assemble(bytes.substr(0, bytes.find("<write pipedata>") + 18));
  // The cut is 18 characters from the start of a marker that has 16, which leaves 2 of the 4 body
  // bytes. It also comes before the inserted "zz", so the note about the reply is gone and only
  // this one remains.
  ASSERT_EQ(Kinds(events), "X");
  EXPECT_THAT(events[0].exchange.notes,
              ElementsAre("write pipedata: the record is cut: 2 of 4 bytes present"));
}

}  // namespace
