/*
 * Pins down, byte for byte, what the log formatters write and which file the rotation picks. The
 * formatting tests pass caller-owned buffers and compare both the text and the returned size, so a
 * change in padding, cutting or line ends shows at once. Trace records are prepared first, then
 * sized, split into pieces and copied, and the pieces must agree with the copied block. The
 * rotation tests run on an in-memory directory whose callbacks record each attempt to open a file,
 * so they check the order of the attempts as well as the file chosen.
 */
#include "log/log_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Month, day, hour, minute and second all have one digit, so each expected line also shows the
// zero padding.
constexpr LogTime kTime{2024, 3, 7, 9, 5, 1};

// ---- Error line ----------------------------------------------------------

struct ErrorLineCase {
  // Becomes the suffix of the test's name, so it must be unique in the suite and hold only
  // characters gtest accepts there.
  const char* name;
  LogTime time;
  // Full 32-bit inputs, although the line prints only the low 16 bits of rtn and rsn; error keeps
  // all eight hex digits.
  uint32_t rtn, rsn, error;
  std::string expected;
};

class ErrorLineTest : public ::testing::TestWithParam<ErrorLineCase> {};

TEST_P(ErrorLineTest, FormatsByteForByte) {
  const ErrorLineCase& c = GetParam();
  char line[kErrorLineSize];
  // The buffer is not cleared beforehand, so the terminator that strlen finds below has to come
  // from the formatter.
  const size_t n = FormatErrorLine(c.time, c.rtn, c.rsn, c.error, line);
  EXPECT_EQ(std::string(line, n), c.expected);
  // The returned size leaves out the terminator, and no NUL may stand inside the line.
  EXPECT_EQ(strlen(line), n);
}

// 0x1ABCD prints as ABCD and 0xFFFF0E0F as 0E0F: the high half is dropped, not saturated. Year 999
// is padded with a space, which keeps the columns in place, while the other date fields are padded
// with zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorLineTest,
    ::testing::Values(
        ErrorLineCase{"Plain", kTime, 1, 0xB, 2,
                      "2024/03/07 09:05:01 qorn_rtn=0001 qorn_rsn=000B error=00000002\r\n"},
        ErrorLineCase{"LowSixteenBitsUpperCase", {2031, 12, 31, 23, 59, 59}, 0x1ABCD, 0xFFFF0E0F,
                      0x80070005,
                      "2031/12/31 23:59:59 qorn_rtn=ABCD qorn_rsn=0E0F error=80070005\r\n"},
        ErrorLineCase{"ShortYearIsSpacePadded", {999, 1, 2, 0, 0, 0}, 0, 0, 0xFFFFFFFF,
                      " 999/01/02 00:00:00 qorn_rtn=0000 qorn_rsn=0000 error=FFFFFFFF\r\n"}),
    [](const ::testing::TestParamInfo<ErrorLineCase>& info) { return info.param.name; });

// ---- Head line -----------------------------------------------------------

std::string Head(const std::string& head) {
  // Left uninitialised, so the strlen check fails if the formatter forgets the terminator.
  char line[kHeadLineSize];
  const size_t n = FormatHeadLine(kTime, head.c_str(), line);
  EXPECT_EQ(strlen(line), n);
  return std::string(line, n);
}

TEST(HeadLine, TwoSpacesAfterTheTime) {
  EXPECT_EQ(Head("*** trace-start ***"), "2024/03/07 09:05:01  *** trace-start ***\r\n");
}

TEST(HeadLine, HeadOf236CharactersFitsWhole) {
  const std::string head(236, 'h');
  const std::string line = Head(head);
  // 19 characters of time, 2 spaces, 236 of head and CR LF make 259, which with the terminator
  // fills the buffer exactly.
  EXPECT_EQ(line.size(), kHeadLineSize - 1);
  EXPECT_EQ(line, "2024/03/07 09:05:01  " + head + "\r\n");
}

TEST(HeadLine, LongerHeadIsCutTo236AndStillEndsTheLine) {
  // 237 is the first length that loses a character and 1000 is far beyond. The head is cut, not
  // the finished line, so CR LF survives.
  for (size_t length : {237u, 1000u}) {
    EXPECT_EQ(Head(std::string(length, 'h')),
              "2024/03/07 09:05:01  " + std::string(kHeadTextMax, 'h') + "\r\n")
        << length;
  }
}

// ---- Trace record --------------------------------------------------------

TEST(TraceValueLength, FollowsTheLengthRules) {
  // The array holds seven characters with a NUL in the middle, so a measured length (3) and a
  // given one (7) differ.
  const char value[] = "abc\0def";
  EXPECT_EQ(TraceValueLength(value, -1), 3u);
  EXPECT_EQ(TraceValueLength(value, 7), 7u);
  EXPECT_EQ(TraceValueLength(value, 0), 0u);
  // Only -1 asks for the length to be measured; other negative numbers mean no value bytes, down
  // to INT32_MIN, which has no positive counterpart.
  EXPECT_EQ(TraceValueLength(value, -2), 0u);
  EXPECT_EQ(TraceValueLength(value, INT32_MIN), 0u);
  EXPECT_EQ(TraceValueLength(nullptr, -1), 0u);
  // A null value has length 0 whatever length is claimed, so later steps have nothing to read from
  // it.
  EXPECT_EQ(TraceValueLength(nullptr, 5), 0u);
}

// The record as one block, after checking that the pieces give the same
// bytes and the size agrees.
std::string Record(const char* head, const char* key, const char* value, int32_t length) {
  TraceRecord record;
  PrepareTraceRecord(kTime, head, key, value, length, &record);
  LogPiece pieces[kTracePiecesMax];
  const size_t count = TraceRecordPieces(record, pieces);
  std::string joined;
  for (size_t i = 0; i < count; ++i) {
    // An absent part must be left out of the array, not passed on as an empty piece.
    EXPECT_GT(pieces[i].size, 0u);
    joined.append(pieces[i].data, pieces[i].size);
  }
  // Sized by TraceRecordSize and filled with NULs, so a size that is too large leaves trailing
  // NULs that differ from the joined pieces.
  std::string whole(static_cast<size_t>(TraceRecordSize(record)), '\0');
  CopyTraceRecord(record, whole.data());
  EXPECT_EQ(joined, whole);
  return whole;
}

// The text of kTime plus two spaces. Only records with a head begin with it; a record with just a
// key has no time.
constexpr char kStamp[] = "2024/03/07 09:05:01  ";
// Holds a NUL, CR LF, angle brackets and a byte above 127, which text handling might cut or
// change. It has no terminator, so its length must always be passed.
const char kRaw[8] = {'\x01', '\0', '\x02', '\r', '\n', '<', '\xFF', '>'};

struct RecordCase {
  const char* name;
  const char* head;
  const char* key;
  const char* value;
  // -1 measures the value up to its NUL; zero or more is taken as the byte count.
  int32_t length;
  std::string expected;
};

class TraceRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(TraceRecordTest, Bytes) {
  const RecordCase& c = GetParam();
  EXPECT_EQ(Record(c.head, c.key, c.value, c.length), c.expected);
}

// A head gives a stamped line and a key gives "<key>value" on a line of its own; both end in CR
// LF. A key without a value still gets its line, a value without a key is dropped, and with
// neither head nor key the record has no bytes at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceRecordTest,
    ::testing::Values(
        RecordCase{"HeadOnly", "--- pipe init infomation ---", nullptr, nullptr, -1,
                   std::string(kStamp) + "--- pipe init infomation ---\r\n"},
        RecordCase{"HeadAndKey", "--- computer infomation ---", "computer name", "HOST", -1,
                   std::string(kStamp) + "--- computer infomation ---\r\n<computer name>HOST\r\n"},
        RecordCase{"RawValueAsIs", nullptr, "write pipehead", kRaw, 8,
                   "<write pipehead>" + std::string(kRaw, 8) + "\r\n"},
        RecordCase{"LengthCountsNotTheTerminator", nullptr, "k", "abcdef", 3, "<k>abc\r\n"},
        RecordCase{"KeyWithoutValue", nullptr, "ip address", nullptr, -1, "<ip address>\r\n"},
        RecordCase{"ZeroLength", nullptr, "k", "abc", 0, "<k>\r\n"},
        RecordCase{"OtherNegativeLength", nullptr, "k", "abc", -5, "<k>\r\n"},
        RecordCase{"ValueWithoutKeyIsDropped", "h", nullptr, "abc", -1,
                   std::string(kStamp) + "h\r\n"},
        RecordCase{"OnlyValueIsEmpty", nullptr, nullptr, "abc", -1, ""}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

TEST(TraceRecord, LargeValueKeepsItsSize) {
  // 5 MiB, far past the fixed line buffers, to show that the value is not cut the way a head is.
  const std::string value(5 * 1024 * 1024, 'v');
  TraceRecord record;
  PrepareTraceRecord(kTime, "h", "read pipebody", value.data(), static_cast<int32_t>(value.size()),
                     &record);
  // Head line, "<read pipebody>", the value, CR LF.
  EXPECT_EQ(TraceRecordSize(record), 24u + 15 + value.size() + 2);
}

TEST(FormatAddress, DottedDecimal) {
  char text[kAddressTextSize];
  const unsigned char a[4] = {192, 168, 0, 1};
  FormatAddress(a, text);
  EXPECT_STREQ(text, "192.168.0.1");
  // The longest address text, 15 characters and a terminator. The bytes must be read as unsigned,
  // or 255 would print as a negative number.
  const unsigned char b[4] = {255, 255, 255, 255};
  FormatAddress(b, text);
  EXPECT_STREQ(text, "255.255.255.255");
}

// ---- Configuration -------------------------------------------------------

TEST(LogDirectoryLength, NullEmptyAndTooLongAreUnusable) {
  EXPECT_EQ(LogDirectoryLength(nullptr), -1);
  EXPECT_EQ(LogDirectoryLength(""), -1);
  EXPECT_EQ(LogDirectoryLength("D:\\Logs\\ADM"), 11);
  // 259 characters is the longest directory accepted and one more gives -1. The file name needs
  // room too, so FormatLogFileName refuses some directories that pass here.
  EXPECT_EQ(LogDirectoryLength(std::string(259, 'd').c_str()), 259);
  EXPECT_EQ(LogDirectoryLength(std::string(260, 'd').c_str()), -1);
}

std::string Prefix(const char* prefix) {
  char out[kLogPrefixSize];
  // A filler other than NUL makes a byte that StoreLogPrefix left untouched visible to the loop
  // below.
  memset(out, '#', sizeof(out));
  StoreLogPrefix(prefix, out);
  // The whole rest of the array must be zero, not just the first byte after the text: for "ab" the
  // check starts at index 2.
  for (size_t i = strlen(out); i < kLogPrefixSize; ++i) EXPECT_EQ(out[i], '\0') << i;
  return out;
}

TEST(StoreLogPrefix, CutTo8AndMorvixForNull) {
  EXPECT_EQ(Prefix("zendarix"), "zendarix");
  EXPECT_EQ(Prefix("zendarix9"), "zendarix");
  EXPECT_EQ(Prefix("abcdefghijklmnop"), "abcdefgh");
  EXPECT_EQ(Prefix("ab"), "ab");
  // An empty prefix stays empty; only null is replaced by the default.
  EXPECT_EQ(Prefix(""), "");
  EXPECT_EQ(Prefix(nullptr), "morvix");
}

TEST(LogLimitsUsable, EveryNumberMustBePositive) {
  // One argument at a time is then made zero or negative, so a check missing for any of the four
  // would show.
  EXPECT_TRUE(LogLimitsUsable(10240, 204800, 256, 1024));
  EXPECT_TRUE(LogLimitsUsable(1, 1, 1, 1));
  EXPECT_FALSE(LogLimitsUsable(0, 204800, 256, 1024));
  EXPECT_FALSE(LogLimitsUsable(10240, -1, 256, 1024));
  EXPECT_FALSE(LogLimitsUsable(10240, 204800, 0, 1024));
  EXPECT_FALSE(LogLimitsUsable(10240, 204800, 256, INT32_MIN));
}

// ---- File names ----------------------------------------------------------

TEST(FormatLogFileName, ErrorAndTraceNames) {
  char path[kLogPathSize];
  // Returns the index of the digit in the path, so the rotation can turn file 1 into file 2 by
  // changing one character. Here the path has 22 characters and the index is 21.
  size_t digit = FormatLogFileName("D:\\Logs\\ADM", "zendarix", LogKind::Error, path);
  EXPECT_STREQ(path, "D:\\Logs\\ADM\\zendarix.1");
  EXPECT_EQ(digit, strlen(path) - 1);
  digit = FormatLogFileName("D:\\Logs\\ADM", "morvix", LogKind::Trace, path);
  EXPECT_STREQ(path, "D:\\Logs\\ADM\\morvix.F1");
  EXPECT_EQ(digit, strlen(path) - 1);
}

TEST(FormatLogFileName, DirectoryMustLeaveRoomFor12) {
  char path[kLogPathSize];
  // The longest trace name adds a backslash, 8 prefix characters and ".F1", 12 in all, and 247 +
  // 12 = 259 fills the path up to its terminator.
  const std::string fits(247, 'd');
  const size_t digit = FormatLogFileName(fits.c_str(), "zendarix", LogKind::Trace, path);
  ASSERT_NE(digit, 0u);
  EXPECT_EQ(strlen(path), kLogPathSize - 1);
  // An error name is one character shorter and would still fit after 248, but room for 12 is
  // required for both kinds. 0 reports the failure; it cannot be a real index, since the directory
  // and a backslash come before the digit.
  EXPECT_EQ(FormatLogFileName(std::string(248, 'd').c_str(), "zendarix", LogKind::Error, path), 0u);
}

// ---- Rotation ------------------------------------------------------------

TEST(LogFileHasRoom, SizePlusReserveBelowLimit) {
  // The sum must stay strictly below the limit: 9983 + 256 = 10239 leaves room, 9984 + 256 = 10240
  // does not.
  EXPECT_TRUE(LogFileHasRoom(9983, 256, 10240));
  EXPECT_FALSE(LogFileHasRoom(9984, 256, 10240));
  EXPECT_TRUE(LogFileHasRoom(203775, 1024, 204800));
  EXPECT_FALSE(LogFileHasRoom(203776, 1024, 204800));
  // Adding the reserve to this size would overflow int64_t, so the comparison has to be made
  // without that sum.
  EXPECT_FALSE(LogFileHasRoom(INT64_MAX, INT32_MAX, INT32_MAX));
}

// A directory of at most the two files of one kind.
struct FakeFile {
  bool exists = false;
  int64_t size = 0;
  int64_t modified = 0;
  bool held = false;  // open elsewhere: status readable, open fails
};

// Plays the disk for OpenRotatingLogFile through the two callbacks. They are static, so the object
// itself travels as the context pointer.
struct FakeDirectory {
  // When false, every open fails, as in a folder that does not exist.
  bool present = true;
  std::map<std::string, FakeFile> files;
  std::vector<std::string> opens;  // "name" or "name afresh", in order

  static bool ReadStatus(void* context, const char* path, LogFileStatus* status) {
    auto* self = static_cast<FakeDirectory*>(context);
    const auto it = self->files.find(path);
    // A failed Open leaves an entry that does not exist in the map, and that must still read as a
    // missing file.
    if (it == self->files.end() || !it->second.exists) return false;
    status->size = it->second.size;
    status->modified = it->second.modified;
    return true;
  }
  static bool Open(void* context, const char* path, bool afresh) {
    auto* self = static_cast<FakeDirectory*>(context);
    // Recorded before the outcome is known, so failed attempts appear in the expected lists too.
    self->opens.push_back(std::string(path) + (afresh ? " afresh" : ""));
    FakeFile& file = self->files[path];
    if (!self->present || file.held) return false;
    file.exists = true;
    // Emptying resets the size only; the modified time stays as the case set it.
    if (afresh) file.size = 0;
    return true;
  }

  // Returns the number of the file opened, 1 or 2, or 0 when neither could be opened. The path is
  // built for file 1, and the rotation derives file 2 from the digit's index.
  int Rotate(int32_t limit = 10240, int32_t reserve = 256) {
    char path[kLogPathSize];
    const size_t digit = FormatLogFileName("L", "p", LogKind::Error, path);
    return OpenRotatingLogFile(path, digit, limit, reserve,
                               LogFileSystem{this, &ReadStatus, &Open});
  }
};

// 10000 + 256 is over the default limit of 10240, so such a file counts as full although it is
// smaller than the limit.
constexpr int64_t kFull = 10000;

FakeFile Full(int64_t modified) { return FakeFile{true, kFull, modified, false}; }
FakeFile Room() { return FakeFile{true, 100, 50, false}; }
// The size decides how the file is tried: with 100 bytes it is first opened for appending, while
// at kFull it is only ever tried afresh.
FakeFile Held(int64_t size) { return FakeFile{true, size, 70, true}; }

struct RotationCase {
  const char* name;
  std::map<std::string, FakeFile> files;
  int expected;
  std::vector<std::string> opens;
};

class RotationTest : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotationTest, PicksTheFile) {
  const RotationCase& c = GetParam();
  FakeDirectory dir;
  dir.files = c.files;
  EXPECT_EQ(dir.Rotate(), c.expected);
  EXPECT_THAT(dir.opens, ElementsAreArray(c.opens));
}

// File 1 is taken if it is missing or has room, then file 2 by the same rule. Failing both, the
// file with the older time is emptied, file 1 on a tie, and if that cannot be opened the other is
// emptied. With times 5 and 6 file 1 is emptied; with 6 and 5, file 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotationTest,
    ::testing::Values(
        RotationCase{"EmptyDirectoryCreatesFile1", {}, 1, {"L\\p.1 afresh"}},
        RotationCase{"File1WithRoomIsAppended", {{"L\\p.1", Room()}}, 1, {"L\\p.1"}},
        RotationCase{"File1FullGoesToMissingFile2", {{"L\\p.1", Full(5)}}, 2, {"L\\p.2 afresh"}},
        RotationCase{"File1FullGoesToFile2WithRoom",
                     {{"L\\p.1", Full(5)}, {"L\\p.2", Room()}}, 2, {"L\\p.2"}},
        RotationCase{"BothFullEmptiesOlderFile1",
                     {{"L\\p.1", Full(5)}, {"L\\p.2", Full(6)}}, 1, {"L\\p.1 afresh"}},
        RotationCase{"BothFullEmptiesOlderFile2",
                     {{"L\\p.1", Full(6)}, {"L\\p.2", Full(5)}}, 2, {"L\\p.2 afresh"}},
        RotationCase{"BothFullEqualTimesEmptiesFile1",
                     {{"L\\p.1", Full(6)}, {"L\\p.2", Full(6)}}, 1, {"L\\p.1 afresh"}},
        // Compared as signed numbers: a time before 1970 is older, not huge.
        RotationCase{"TimesAreSigned",
                     {{"L\\p.1", Full(-5)}, {"L\\p.2", Full(3)}}, 1, {"L\\p.1 afresh"}},
        RotationCase{"HeldFile1GoesToFile2", {{"L\\p.1", Held(100)}}, 2,
                     {"L\\p.1", "L\\p.2 afresh"}},
        RotationCase{"FullFile1HeldGoesToFile2", {{"L\\p.1", Held(kFull)}}, 2,
                     {"L\\p.2 afresh"}},
        // A held file with room counts as time 0, so it is the one chosen
        // to empty; that fails too, and the full other file is emptied
        // instead.
        RotationCase{"HeldFile1AndFullFile2EmptiesFile2",
                     {{"L\\p.1", Held(100)}, {"L\\p.2", Full(9)}}, 2,
                     {"L\\p.1", "L\\p.1 afresh", "L\\p.2 afresh"}},
        RotationCase{"FullFile1AndHeldFile2EmptiesFile1",
                     {{"L\\p.1", Full(9)}, {"L\\p.2", Held(100)}}, 1,
                     {"L\\p.2", "L\\p.2 afresh", "L\\p.1 afresh"}},
        RotationCase{"BothFullOlderHeldEmptiesTheNewer",
                     {{"L\\p.1", Held(kFull)}, {"L\\p.2", Full(90)}}, 2,
                     {"L\\p.1 afresh", "L\\p.2 afresh"}},
        RotationCase{"BothFullNewerHeldEmptiesTheOlder",
                     {{"L\\p.1", Full(5)}, {"L\\p.2", Held(kFull)}}, 1, {"L\\p.1 afresh"}},
        // Lost only when neither file can be written; a file already tried
        // is not opened a second time as the other one.
        RotationCase{"BothHeldWithRoomLoseTheRecord",
                     {{"L\\p.1", Held(100)}, {"L\\p.2", Held(100)}}, 0,
                     {"L\\p.1", "L\\p.2", "L\\p.1 afresh"}},
        RotationCase{"BothFullAndHeldLoseTheRecord",
                     {{"L\\p.1", Held(kFull)}, {"L\\p.2", Held(kFull)}}, 0,
                     {"L\\p.1 afresh", "L\\p.2 afresh"}}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return info.param.name; });

TEST(Rotation, MissingDirectoryTriesThreeOpens) {
  FakeDirectory dir;
  dir.present = false;
  EXPECT_EQ(dir.Rotate(), 0);
  // Both files look missing, so each is tried once as a new file. Then file 1 is tried again as
  // the one to empty, and file 2 is not repeated.
  EXPECT_THAT(dir.opens, ElementsAre("L\\p.1 afresh", "L\\p.2 afresh", "L\\p.1 afresh"));
}

TEST(Rotation, SizeTestUsesTheReserve) {
  FakeDirectory dir;
  dir.files["L\\p.1"] = FakeFile{true, 9983, 1, false};
  EXPECT_EQ(dir.Rotate(10240, 256), 1);
  // One byte more makes 9984 + 256 equal the limit, so file 1 is passed over and the missing file
  // 2 is created.
  dir.files["L\\p.1"] = FakeFile{true, 9984, 1, false};
  EXPECT_EQ(dir.Rotate(10240, 256), 2);
}

}  // namespace
