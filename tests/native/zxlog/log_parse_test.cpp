// zxlog's readers of the raw bytes: error lines, trace records, the order
// of a pair's files, times given on the command line.
#include "zxlog/log_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crafted_log.h"

namespace {

using crafted::FrameHead;
using crafted::Head;
using crafted::Key;

// ---- Error log -------------------------------------------------------------

struct ErrorLogCase {
  const char* name;
  std::string bytes;
  // True when no more bytes will follow, so an unfinished last line has to be reported instead of
  // left.
  bool final;
  // How many bytes the reader says it is done with; the rest has to be offered again once more has
  // been written.
  size_t consumed;
  // Each item: "rtn/rsn/error" for a line, "damage@offset+length" otherwise.
  std::vector<std::string> items;
};

// One string per item, so that a failed comparison prints both lists readably. Only the three
// codes of a line enter it, in hexadecimal without leading zeros: 0x0201 becomes "201". A case
// therefore checks no other part of a line.
std::string Describe(const zxlog::ErrorItem& item) {
  char text[96];
  if (item.damaged) {
    snprintf(text, sizeof(text), "damage@%llu+%llu",
             static_cast<unsigned long long>(item.damage.place.offset),
             static_cast<unsigned long long>(item.damage.length));
  } else {
    snprintf(text, sizeof(text), "%X/%X/%X", item.line.rtn, item.line.rsn, item.line.error);
  }
  return text;
}

class ErrorLogTest : public ::testing::TestWithParam<ErrorLogCase> {};

TEST_P(ErrorLogTest, ReadsLinesAndNamesWhatIsNoLine) {
  const ErrorLogCase& c = GetParam();
  std::vector<zxlog::ErrorItem> items;
  EXPECT_EQ(zxlog::ParseErrorLog(c.bytes.data(), c.bytes.size(), 1, 0, c.final, &items),
            c.consumed);
  std::vector<std::string> got;
  for (const auto& i : items) got.push_back(Describe(i));
  EXPECT_EQ(got, c.items);
}

// Both lines are 64 bytes long with their CR LF, which the offsets and counts in the cases rest
// on.
const std::string kLine1 = crafted::ErrorLine(5, 0x201, 2, 2);
const std::string kLine2 = crafted::ErrorLine(5, 9, 0xB, 0xC0000001);

// The counts follow from the 64-byte line. With 30 bytes of a second line, a reader that may get
// more stops at 64, while a final one takes 64 + 30 = 94 and reports the damage at offset 64.
// Without its CR the first line is 62 + 1 = 63 bytes, and the good line after it must still be
// found, giving 127 in all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorLogTest,
    ::testing::Values(
        ErrorLogCase{"TwoLines", kLine1 + kLine2, true, 128, {"201/2/2", "9/B/C0000001"}},
        ErrorLogCase{"Empty", "", true, 0, {}},
        // A line still being written is left for the next look, or, at the
        // end, reported as cut.
        ErrorLogCase{"LastLineBeingWritten", kLine1 + kLine2.substr(0, 30), false, 64, {"201/2/2"}},
        ErrorLogCase{"LastLineCut", kLine1 + kLine2.substr(0, 30), true, 94,
                     {"201/2/2", "damage@64+30"}},
        ErrorLogCase{"LowerCaseHexIsNoLibraryLine",
                     "2026/12/22 15:04:05 qorn_rtn=020a qorn_rsn=0002 error=00000002\r\n" + kLine1,
                     true, 128, {"damage@0+64", "201/2/2"}},
        ErrorLogCase{"LineFeedOnly", kLine1.substr(0, 62) + "\n" + kLine1, true, 127,
                     {"damage@0+63", "201/2/2"}},
        // Consecutive bad lines are one stretch.
        ErrorLogCase{"NotALog", "hello\r\nworld\r\n\x01\x02\r\n", true, 18, {"damage@0+18"}},
        ErrorLogCase{"MonthOutOfRange",
                     "2026/13/22 15:04:05 qorn_rtn=0201 qorn_rsn=0002 error=00000002\r\n", true,
                     64, {"damage@0+64"}}),
    [](const ::testing::TestParamInfo<ErrorLogCase>& p) { return std::string(p.param.name); });

// ---- Trace records ---------------------------------------------------------

constexpr size_t kAll = ~size_t{0};  // every byte

struct TraceCase {
  const char* name;
  // A string with its own length, since frame headers and bodies may hold NUL bytes.
  std::string bytes;
  bool final;
  // `kAll` stands for the size of `bytes`, so a case that is read to its end needs no count.
  size_t consumed;
  // Each record: "head|key=value-size|note" (parts left out when absent);
  // "damage:<size>" for bytes that are no record.
  std::vector<std::string> records;
};

// The bar before the key stays even without a head, so "|funcid=1" is a key alone and a text
// without a bar is a head alone. Of a value only the size is shown, so these cases do not compare
// its content.
std::string Describe(const zxlog::TraceItem& r) {
  if (r.damaged) return "damage:" + std::to_string(r.value.size());
  std::string text;
  if (r.hasHead) text += r.head;
  if (r.hasKey) text += "|" + r.key + "=" + std::to_string(r.value.size());
  if (!r.note.empty()) text += "|" + r.note;
  return text;
}

class TraceParseTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceParseTest, FindsEachRecordsEndFromItsFrameHeader) {
  const TraceCase& c = GetParam();
  // A new parser for each case: it remembers the length a frame header announced, and one left
  // from another case would change how a body is read.
  zxlog::TraceParser parser;
  std::vector<zxlog::TraceItem> records;
  EXPECT_EQ(parser.Feed(c.bytes.data(), c.bytes.size(), 1, 0, c.final, &records),
            c.consumed == kAll ? c.bytes.size() : c.consumed);
  std::vector<std::string> got;
  for (const auto& r : records) got.push_back(Describe(r));
  EXPECT_EQ(got, c.records);
}

// A body holding CR LF and what looks like the next record.
const std::string kTrickyBody = std::string("ab\r\n<funcid>9\r\n", 15) + Head(1, "x") + std::string("\0\r", 2);
// The second argument of `FrameHead` is the length announced for the body that follows. Here it is
// the true size, the only way to tell the line breaks and the false record inside the body from
// its real end.
const std::string kWriteHead = Key("write pipehead", FrameHead(2, static_cast<uint32_t>(kTrickyBody.size())));
const std::string kCloseHead = Head(2, "--- pipe close infomation ---");

// The count 18 in the first case is the tag "<write pipedata>" (16 bytes) plus the closing CR LF.
// The 25 is the whole header record: a 15-byte tag, 8 bytes of frame header and CR LF; the
// unfinished body after it stays unread until more comes. The same bytes given as final yield a
// cut record instead. Where the announced length is wrong or absent, the body runs up to the next
// record and the note says so.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceParseTest,
    ::testing::Values(
        TraceCase{"BodyWithLineBreaksAndRecordLookalikes",
                  kWriteHead + Key("write pipedata", kTrickyBody) + kCloseHead, true,
                  kWriteHead.size() + 18 + kTrickyBody.size() + kCloseHead.size(),
                  {"|write pipehead=8", "|write pipedata=" + std::to_string(kTrickyBody.size()),
                   "--- pipe close infomation ---"}},
        TraceCase{"HeadAndKeyInOneRecord",
                  Head(1, "--- computer infomation ---") + Key("computer name", "BOX") +
                      Key("ip address", ""),
                  true, kAll, {"--- computer infomation ---|computer name=3", "|ip address=0"}},
        TraceCase{"RecordCutAtTheEnd",
                  Key("read pipehead", FrameHead(2, 100)) + "<read pipedata>" + std::string(40, 'x'),
                  true, kAll,
                  {"|read pipehead=8", "|read pipedata=40|the record is cut: 40 of 100 bytes present"}},
        TraceCase{"RecordStillBeingWritten",
                  Key("read pipehead", FrameHead(2, 100)) + "<read pipedata>" + std::string(40, 'x'),
                  false, 25, {"|read pipehead=8"}},
        TraceCase{"BodyLongerThanAnnounced",
                  Key("read pipehead", FrameHead(2, 3)) + Key("read pipedata", "abcdef") + kCloseHead,
                  true, kAll,
                  {"|read pipehead=8",
                   "|read pipedata=6|the record holds 6 bytes where its frame header announced 3",
                   "--- pipe close infomation ---"}},
        TraceCase{"BodyWhoseHeaderIsNotInTheLog", Key("read pipedata", "ab\r\ncd") + kCloseHead,
                  true, kAll,
                  {"|read pipedata=6|its frame header is not in the log: length taken from the next "
                   "record",
                   "--- pipe close infomation ---"}},
        TraceCase{"GarbageBetweenRecords",
                  std::string("\x7F\x45LF\x01\x02\r\n", 8) + Key("funcid", "8") + "zz" +
                      Key("pipehandle", "0000001C"),
                  true, kAll,
                  {"damage:8", "|funcid=1", "damage:2", "|pipehandle=8"}},
        TraceCase{"HeadLineBeingWritten", Head(1, "--- pipe init infomation ---").substr(0, 30),
                  false, 0, {}},
        TraceCase{"KeyWithoutEnd", "<funcid>12", true, kAll, {"|funcid=2|the record is cut (no CR LF)"}}),
    [](const ::testing::TestParamInfo<TraceCase>& p) { return std::string(p.param.name); });

TEST(TraceParse, BodyLengthCarriesAcrossFeedsAndFiles) {
  // The header record at the end of file 1, the body at the start of file 2.
  const std::string body = "\r\n\r\n";
  const std::string first = Key("write pipehead", FrameHead(6, 4));
  const std::string second = Key("write pipedata", body) + kCloseHead;
  zxlog::TraceParser parser;
  std::vector<zxlog::TraceItem> records;
  // This feed is final for file 1, yet the announced length must survive it. The 100 is the offset
  // of the first byte given, so the record's place is 100 and not 0.
  EXPECT_EQ(parser.Feed(first.data(), first.size(), 1, 100, true, &records), first.size());
  EXPECT_EQ(parser.Feed(second.data(), second.size(), 2, 0, true, &records), second.size());
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].place.file, 1);
  EXPECT_EQ(records[0].place.offset, 100u);
  EXPECT_EQ(records[1].place.file, 2);
  EXPECT_EQ(records[1].value, body);
  // No note means the length came from the header in file 1 and was not worked out from the next
  // record.
  EXPECT_TRUE(records[1].note.empty());
}

// ---- The order of a pair --------------------------------------------------

struct OrderCase {
  const char* name;
  zxlog::PairFile first;
  zxlog::PairFile second;
  // False also when nothing tells the files apart: the first then counts as the older.
  bool secondOlder;
};

class PairOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PairOrderTest, OlderFileFirst) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(zxlog::SecondFileIsOlder(c.first, c.second, kErrorLogLimit,
                                     kErrorLogReserve),
            c.secondOlder);
}

// The smallest size that gets there: 9,983 + 256 is 10,239, one short.
constexpr int64_t kFull = 9984;  // size + 256 reaches 10,240

// The cases go down the order of the criteria. A file that is missing or not full settles it
// first, then the earlier modification time (10 before 20), then the earlier stamp (20 before 30).
INSTANTIATE_TEST_SUITE_P(
    Cases, PairOrderTest,
    ::testing::Values(
        OrderCase{"OnlyFirst", {true, 100, 5, 5}, {false, 0, 0, -1}, false},
        OrderCase{"OnlySecond", {false, 0, 0, -1}, {true, 100, 5, 5}, false},
        // File 1 full, file 2 being filled: 1 is older, whatever the clock says.
        OrderCase{"FirstFullSecondFilling", {true, kFull, 9, 9}, {true, 64, 9, 9}, false},
        // Both were full and file 1 was emptied and reused.
        OrderCase{"SecondFullFirstReused", {true, 64, 9, 9}, {true, kFull + 50, 9, 9}, true},
        OrderCase{"BothFullSecondModifiedEarlier", {true, kFull, 20, 20}, {true, kFull, 10, 10},
                  true},
        OrderCase{"BothFullSameTimeLaterStamps", {true, kFull, 10, 30}, {true, kFull, 10, 20},
                  true},
        OrderCase{"AllEqualFirstIsOlder", {true, kFull, 10, 20}, {true, kFull, 10, 20}, false}),
    [](const ::testing::TestParamInfo<OrderCase>& p) { return std::string(p.param.name); });

// ---- Times -----------------------------------------------------------------

struct UserTimeCase {
  const char* text;
  // Chooses how parts left out are filled: with the first moment they allow, or with the last.
  // "2026/12/22" becomes 00:00:00 as a start and 23:59:59 as an end.
  bool end;
  bool ok;
  std::string expected;
};

class UserTimeTest : public ::testing::TestWithParam<UserTimeCase> {};

TEST_P(UserTimeTest, ParsesTheFormsTheHelpNames) {
  const UserTimeCase& c = GetParam();
  LogTime t{};
  // Ends the test when the verdict is wrong, so a time that was not parsed is never formatted.
  ASSERT_EQ(zxlog::ParseUserTime(c.text, c.end, &t), c.ok) << c.text;
  if (c.ok) EXPECT_EQ(zxlog::FormatTime(t), c.expected);
}

// Dashes and the T are accepted on input, but the output has slashes and a space. Mixed
// separators, an hour of 25 and plain words are refused.
INSTANTIATE_TEST_SUITE_P(Cases, UserTimeTest,
                         ::testing::Values(UserTimeCase{"2026/12/22 15:04:05", false, true, "2026/12/22 15:04:05"},
                                           UserTimeCase{"2026-12-22T15:04", false, true, "2026/12/22 15:04:00"},
                                           UserTimeCase{"2026-12-22 15:04", true, true, "2026/12/22 15:04:59"},
                                           UserTimeCase{"2026/12/22", true, true, "2026/12/22 23:59:59"},
                                           UserTimeCase{"2026/12/22", false, true, "2026/12/22 00:00:00"},
                                           UserTimeCase{"2026/12-22", false, false, ""},
                                           UserTimeCase{"2026/12/22 25:00", false, false, ""},
                                           UserTimeCase{"yesterday", false, false, ""}));

TEST(TimeKey, OrdersAndMeasuresWithinAMonth) {
  // `a` has the larger month, day and hour but the smaller year, so the order holds only if the
  // year weighs most.
  const LogTime a{2026, 12, 31, 23, 59, 59};
  const LogTime b{2027, 1, 1, 0, 0, 0};
  const LogTime c{2026, 12, 31, 23, 58, 1};
  EXPECT_LT(zxlog::TimeKey(a), zxlog::TimeKey(b));
  // Keys within a month differ by seconds: from 23:58:01 to 23:59:59 is 118.
  EXPECT_EQ(zxlog::TimeKey(a) - zxlog::TimeKey(c), 118);
}

}  // namespace
