// LogWriter over real files: the lines and records byte for byte, the
// two-file rotation, the trace switch, the argument rules of Configure, and
// lines of many threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <process.h>

#include <string>
#include <vector>

#include "log/log_writer.h"
#include "rig/host_fixture.h"
#include "rig/leak_count.h"
#include "rig/log_files.h"

namespace {

using ::testing::ElementsAre;

// The limits the DLL configures.
constexpr int32_t kErrorLimit = 10240;
constexpr int32_t kTraceLimit = 204800;
// A file takes another record while its size is below the limit minus the reserve: 10240 - 256 =
// 9984 bytes for errors, 204800 - 1024 = 203776 for traces.
constexpr int32_t kErrorReserve = 256;
constexpr int32_t kTraceReserve = 1024;

// Whole seconds, as file times: 2020-01-01 and one day later.
constexpr int64_t kOlder = 1577836800;
// A full day apart, so the order of the two times does not hang on the file system's time
// resolution.
constexpr int64_t kNewer = kOlder + 86400;

// Backdates a file, so that a test can decide which of two full files counts as the older one.
// False when the file does not exist or cannot be changed.
bool SetModified(const std::string& path, int64_t unixSeconds) {
  const HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // File times count 100 ns steps from 1601, and 11644473600 seconds lie between that and the Unix
  // epoch. For kOlder: 1577836800 + 11644473600 = 13222310400 s, times 10000000 gives
  // 132223104000000000. The sum needs 64 bits, which are then split into two halves.
  const uint64_t ticks = (static_cast<uint64_t>(unixSeconds) + 11644473600ull) * 10000000ull;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // The null arguments leave the creation and access times alone.
  const BOOL ok = SetFileTime(file, nullptr, nullptr, &time);
  CloseHandle(file);
  return ok != 0;
}

// The result of the read is dropped, so a test that must tell an empty file from an absent one
// checks FileExists itself.
std::string Contents(const std::string& path) {
  std::string bytes;
  rig::ReadWholeFile(path, &bytes);
  return bytes;
}

// The names of the files in a directory.
std::vector<std::string> Files(const std::string& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
  // A directory that cannot be searched gives an empty list, the same as one without files.
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    // Skips subdirectories, and with them the "." and ".." entries. The names come in the file
    // system's order, so a test expecting several must not rely on it.
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

class LogWriterTest : public ::testing::Test {
 protected:
  // Takes the writer as an argument so that a test can set up a second one over the same
  // directory. The trace switch exists only for the length of this call, and the result is handed
  // back for the test to check.
  int Configure(LogWriter* writer, bool traceSwitch, const char* prefix = "zendarix",
                int32_t errorLimit = kErrorLimit, int32_t traceLimit = kTraceLimit) {
    const rig::TraceSwitchScope scope(traceSwitch);
    return writer->Configure(env_.logDirectory().c_str(), prefix, errorLimit, traceLimit,
                             kErrorReserve, kTraceReserve);
  }
  std::string File(const char* name) const { return env_.logFile(name); }

  // Declared before writer_, so the directory outlasts the writer.
  rig::HostEnvironment env_;
  LogWriter writer_;
};

// ---- Error line and rotation ---------------------------------------------

TEST_F(LogWriterTest, FirstErrorLineCreatesFile1) {
  ASSERT_EQ(Configure(&writer_, false), 0);
  EXPECT_EQ(writer_.mode(), LogMode::ErrorsOnly);
  // The first two fields keep the low 16 bits in four hex digits: 0x12345 becomes 2345, and
  // 0xFFFF0001 below becomes 0001. The error code keeps all eight digits.
  EXPECT_EQ(writer_.WriteError(0x12345, 0xB, 0x80070005), 0);
  EXPECT_EQ(writer_.WriteError(2, 0xFFFF0001, 0), 0);

  const std::string bytes = Contents(File("zendarix.1"));
  // An error line has a fixed length of 64 bytes: 19 for the time, 43 for the fields and 2 for the
  // line end. Other tests here count on that.
  ASSERT_EQ(bytes.size(), 2u * 64);
  EXPECT_TRUE(rig::MatchesTimestamped(bytes.substr(0, 64),
                                      " qorn_rtn=2345 qorn_rsn=000B error=80070005\r\n"));
  EXPECT_TRUE(rig::MatchesTimestamped(bytes.substr(64),
                                      " qorn_rtn=0002 qorn_rsn=0001 error=00000000\r\n"));
  // Neither the second error file nor a trace file is created before it is needed.
  EXPECT_THAT(Files(env_.logDirectory()), ElementsAre("zendarix.1"));
}

TEST_F(LogWriterTest, FullFile1SendsLinesToFile2) {
  // 9984 bytes, the smallest size that counts as full.
  const std::string full(kErrorLimit - kErrorReserve, 'x');
  ASSERT_TRUE(rig::WriteWholeFile(File("zendarix.1"), full));
  ASSERT_EQ(Configure(&writer_, false), 0);
  EXPECT_EQ(writer_.WriteError(1, 2, 3), 0);
  EXPECT_EQ(Contents(File("zendarix.1")), full);
  EXPECT_THAT(rig::ReadErrorEntries(File("zendarix.2")), ElementsAre(rig::ErrorEntry{1, 2, 3}));
}

// The modification times of two full files, and which of them must be emptied and which kept.
struct BothFullCase {
  const char* name;
  int64_t modified1;
  int64_t modified2;
  const char* emptied;
  const char* kept;
};

class BothFullTest : public LogWriterTest, public ::testing::WithParamInterface<BothFullCase> {};

TEST_P(BothFullTest, OlderFileIsEmptiedAndWrittenFromTheStart) {
  const BothFullCase& c = GetParam();
  const std::string full(kErrorLimit, 'x');
  ASSERT_TRUE(rig::WriteWholeFile(File("zendarix.1"), full));
  ASSERT_TRUE(rig::WriteWholeFile(File("zendarix.2"), full));
  // The times are set after both files are written, since writing would refresh them.
  ASSERT_TRUE(SetModified(File("zendarix.1"), c.modified1));
  ASSERT_TRUE(SetModified(File("zendarix.2"), c.modified2));
  ASSERT_EQ(Configure(&writer_, false), 0);

  EXPECT_EQ(writer_.WriteError(7, 8, 9), 0);
  EXPECT_THAT(rig::ReadErrorEntries(File(c.emptied)), ElementsAre(rig::ErrorEntry{7, 8, 9}));
  EXPECT_EQ(Contents(File(c.kept)), full);
}

// With equal times file 1 is the one to go, so the choice does not depend on chance.
INSTANTIATE_TEST_SUITE_P(
    Times, BothFullTest,
    ::testing::Values(BothFullCase{"File1Older", kOlder, kNewer, "zendarix.1", "zendarix.2"},
                      BothFullCase{"File2Older", kNewer, kOlder, "zendarix.2", "zendarix.1"},
                      BothFullCase{"EqualTimes", kNewer, kNewer, "zendarix.1", "zendarix.2"}),
    [](const ::testing::TestParamInfo<BothFullCase>& p) { return p.param.name; });

TEST_F(LogWriterTest, FileHeldOpenElsewhereSendsTheLineToTheOtherFile) {
  ASSERT_TRUE(rig::WriteWholeFile(File("zendarix.1"), "held"));
  ASSERT_EQ(Configure(&writer_, false), 0);
  // The holder shares everything, so it is the writer's own share mode that makes its open fail:
  // it does not put up with another reader. The failure sends the line to file 2 although file 1
  // has room.
  const HANDLE held = CreateFileA(File("zendarix.1").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(writer_.WriteError(1, 1, 1), 0);
  CloseHandle(held);
  EXPECT_EQ(Contents(File("zendarix.1")), "held");
  EXPECT_THAT(rig::ReadErrorEntries(File("zendarix.2")), ElementsAre(rig::ErrorEntry{1, 1, 1}));

  // Released, file 1 takes the next line again.
  EXPECT_EQ(writer_.WriteError(2, 2, 2), 0);
  EXPECT_EQ(Contents(File("zendarix.1")).substr(0, 4), "held");
  // The 4 old bytes are kept and one 64-byte line follows them, so the earlier failure did not
  // mark file 1 as full or lead to its being emptied.
  EXPECT_EQ(Contents(File("zendarix.1")).size(), 4u + 64);
}

// File 1 has room but is held, file 2 is full: file 1 is chosen to be
// emptied and fails again, so file 2 is emptied and takes the line.
TEST_F(LogWriterTest, HeldFile1AndFullFile2EmptiesFile2) {
  ASSERT_TRUE(rig::WriteWholeFile(File("zendarix.1"), "held"));
  ASSERT_TRUE(rig::WriteWholeFile(File("zendarix.2"), std::string(kErrorLimit, 'x')));
  ASSERT_EQ(Configure(&writer_, false), 0);
  // Sharing for reading only, so the writer can neither append to file 1 nor empty it.
  const HANDLE held = CreateFileA(File("zendarix.1").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(writer_.WriteError(4, 5, 6), 0);
  CloseHandle(held);
  EXPECT_EQ(Contents(File("zendarix.1")), "held");
  EXPECT_THAT(rig::ReadErrorEntries(File("zendarix.2")), ElementsAre(rig::ErrorEntry{4, 5, 6}));
}

// With no file left to open, the line is dropped and the caller gets -1; neither file may be
// emptied on the way.
TEST_F(LogWriterTest, BothFilesHeldLosesTheLine) {
  ASSERT_TRUE(rig::WriteWholeFile(File("zendarix.1"), "one"));
  ASSERT_TRUE(rig::WriteWholeFile(File("zendarix.2"), "two"));
  ASSERT_EQ(Configure(&writer_, false), 0);
  HANDLE held[2];
  for (int i = 0; i < 2; ++i) {
    held[i] = CreateFileA(File(i == 0 ? "zendarix.1" : "zendarix.2").c_str(), GENERIC_READ,
                          FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held[i], INVALID_HANDLE_VALUE);
  }
  EXPECT_EQ(writer_.WriteError(1, 1, 1), -1);
  for (HANDLE h : held) CloseHandle(h);
  EXPECT_EQ(Contents(File("zendarix.1")), "one");
  EXPECT_EQ(Contents(File("zendarix.2")), "two");
}

TEST_F(LogWriterTest, MissingDirectoryWritesNothing) {
  LogWriter writer;
  const rig::TraceSwitchScope scope(true);
  const std::string missing = env_.logDirectory() + "\\none";
  // Configure accepts a directory that does not exist. The failure shows at each write, and the
  // directory is not created.
  ASSERT_EQ(writer.Configure(missing.c_str(), "zendarix", 10240, 204800, 256, 1024), 0);
  EXPECT_EQ(writer.WriteError(1, 1, 1), -1);
  EXPECT_EQ(writer.WriteTrace("head", nullptr, nullptr, -1), -1);
  EXPECT_FALSE(rig::FileExists(missing));
}

// ---- The DLL's limits ------------------------------------------------------

struct LimitCase {
  const char* name;
  bool trace;
  // Chosen right at the threshold: one byte below it the file is reused, at the threshold it is
  // full.
  size_t existing;    // bytes already in file 1
  const char* taker;  // the file that takes the next record
};

class LimitTest : public LogWriterTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, FileIsReusedBelowLimitMinusReserve) {
  const LimitCase& c = GetParam();
  const char* file1 = c.trace ? "zendarix.F1" : "zendarix.1";
  const std::string existing(c.existing, 'x');
  ASSERT_TRUE(rig::WriteWholeFile(File(file1), existing));
  // The trace switch is on for the error rows as well; it does not affect them.
  ASSERT_EQ(Configure(&writer_, true), 0);

  std::string expected;
  if (c.trace) {
    // A record of any length goes whole, even past the limit.
    const std::string value(300000, 'v');
    ASSERT_EQ(writer_.WriteTrace(nullptr, "read pipebody", value.data(),
                                 static_cast<int32_t>(value.size())),
              0);
    expected = "<read pipebody>" + value + "\r\n";
  } else {
    ASSERT_EQ(writer_.WriteError(1, 2, 3), 0);
  }
  const std::string taken = Contents(File(c.taker));
  if (std::string(c.taker) == file1) {
    // Reuse means appending: the old bytes must still stand in front of the new record.
    ASSERT_EQ(taken.substr(0, existing.size()), existing);
    if (c.trace) {
      EXPECT_EQ(taken.substr(existing.size()), expected);
    }
    // Error lines carry the time of writing, so they are checked by their length of 64, trace
    // records byte for byte.
    EXPECT_EQ(taken.size(), existing.size() + (c.trace ? expected.size() : 64u));
  } else {
    // A full first file stays as it was, since the second was free to take the record.
    EXPECT_EQ(Contents(File(file1)), existing);
    if (c.trace) {
      EXPECT_EQ(taken, expected);
    }
    EXPECT_EQ(taken.size(), c.trace ? expected.size() : 64u);
  }
}

// 9984 is 10240 - 256 and 203776 is 204800 - 1024. Each pair of rows stands one byte below and
// exactly on that mark.
INSTANTIATE_TEST_SUITE_P(
    Dll, LimitTest,
    ::testing::Values(LimitCase{"Error9983Reused", false, 9983, "zendarix.1"},
                      LimitCase{"Error9984Full", false, 9984, "zendarix.2"},
                      LimitCase{"Trace203775TakesAnyRecord", true, 203775, "zendarix.F1"},
                      LimitCase{"Trace203776Full", true, 203776, "zendarix.F2"}),
    [](const ::testing::TestParamInfo<LimitCase>& p) { return p.param.name; });

// ---- Trace switch and prefix ---------------------------------------------

TEST_F(LogWriterTest, WithoutTheSwitchNoTraceFileIsEverCreated) {
  ASSERT_EQ(Configure(&writer_, false), 0);
  {
    // Creating the switch later changes nothing.
    const rig::TraceSwitchScope later(true);
    // The refusal is reported as -1, not passed off as success, and leaves the writer's error side
    // working.
    EXPECT_EQ(writer_.WriteTrace("--- pipe init infomation ---", "k", "v", -1), -1);
  }
  EXPECT_EQ(writer_.mode(), LogMode::ErrorsOnly);
  EXPECT_EQ(writer_.WriteError(1, 1, 1), 0);
  EXPECT_THAT(Files(env_.logDirectory()), ElementsAre("zendarix.1"));
}

TEST_F(LogWriterTest, SwitchIsReadOnceAtConfiguration) {
  // Configure's scope has ended when it returns, so the trace record below is written on the
  // strength of what was read then.
  ASSERT_EQ(Configure(&writer_, true), 0);  // the switch is gone after this
  EXPECT_EQ(writer_.mode(), LogMode::ErrorsAndTrace);
  EXPECT_EQ(writer_.WriteTrace("--- pipe init infomation ---", nullptr, nullptr, -1), 0);
  EXPECT_THAT(rig::ReadTraceLines(File("zendarix.F1")),
              ElementsAre("  --- pipe init infomation ---"));
  EXPECT_THAT(Files(env_.logDirectory()), ElementsAre("zendarix.F1"));
}

struct PrefixCase {
  const char* name;
  const char* prefix;
  const char* errorFile;
  const char* traceFile;
};

class PrefixTest : public LogWriterTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(PrefixTest, NamesTheFiles) {
  const PrefixCase& c = GetParam();
  ASSERT_EQ(Configure(&writer_, true, c.prefix), 0);
  EXPECT_EQ(writer_.WriteError(1, 1, 1), 0);
  EXPECT_EQ(writer_.WriteTrace("h", nullptr, nullptr, -1), 0);
  // Compared without order, because Files returns names as the directory search finds them.
  EXPECT_THAT(Files(env_.logDirectory()),
              ::testing::UnorderedElementsAre(c.errorFile, c.traceFile));
}

// A prefix is cut to its first 8 characters, so "zendarix" and "zendarixX" end up with the same
// files. A shorter one is used as it is, and null selects a default.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, PrefixTest,
    ::testing::Values(PrefixCase{"Eight", "zendarix", "zendarix.1", "zendarix.F1"},
                      PrefixCase{"NineCutTo8", "zendarixX", "zendarix.1", "zendarix.F1"},
                      PrefixCase{"LongCutTo8", "abcdefghijklmnop", "abcdefgh.1", "abcdefgh.F1"},
                      PrefixCase{"Short", "ab", "ab.1", "ab.F1"},
                      PrefixCase{"NullIsMorvix", nullptr, "morvix.1", "morvix.F1"}),
    [](const ::testing::TestParamInfo<PrefixCase>& p) { return p.param.name; });

// ---- Configure's refusals --------------------------------------------------

struct RefusalCase {
  const char* name;
  int directory;  // 0 the log directory, 1 null, 2 empty, 3 260 characters
  // In Configure's order: error limit, trace limit, error reserve, trace reserve.
  int32_t limits[4];
};

class ConfigureRefusalTest : public LogWriterTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConfigureRefusalTest, LeavesTheWriterOffAndWritesNothing) {
  const RefusalCase& c = GetParam();
  const std::string dir = env_.logDirectory();
  // Padded to exactly 260 characters whatever the log directory's length: with 40 characters, 40 +
  // 1 + 219. The log directory itself must not be longer than 259, or the subtraction would wrap.
  const std::string tooLong = dir + "\\" + std::string(259 - dir.size(), 'd');
  ASSERT_EQ(tooLong.size(), 260u);
  // Indexed by RefusalCase::directory, so the order must match the numbers given there.
  const char* directories[] = {dir.c_str(), nullptr, "", tooLong.c_str()};
  {
    // Tracing is switched on, so a writer that is off afterwards was turned down for its
    // arguments.
    const rig::TraceSwitchScope scope(true);
    EXPECT_EQ(writer_.Configure(directories[c.directory], "zendarix", c.limits[0], c.limits[1],
                                c.limits[2], c.limits[3]),
              -1);
  }
  // A refusal turns off both kinds of record, even if only one kind's limit was bad.
  EXPECT_EQ(writer_.mode(), LogMode::Off);
  EXPECT_EQ(writer_.WriteError(1, 1, 1), -1);
  EXPECT_EQ(writer_.WriteTrace("h", "k", "v", -1), -1);
  EXPECT_TRUE(Files(dir).empty());
}

// Each row spoils one argument and keeps the DLL's values for the others, so a failure points to
// the check that is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureRefusalTest,
    ::testing::Values(RefusalCase{"NullDirectory", 1, {10240, 204800, 256, 1024}},
                      RefusalCase{"EmptyDirectory", 2, {10240, 204800, 256, 1024}},
                      RefusalCase{"Directory260", 3, {10240, 204800, 256, 1024}},
                      RefusalCase{"ZeroErrorLimit", 0, {0, 204800, 256, 1024}},
                      RefusalCase{"NegativeTraceLimit", 0, {10240, -1, 256, 1024}},
                      RefusalCase{"ZeroErrorReserve", 0, {10240, 204800, 0, 1024}},
                      RefusalCase{"NegativeTraceReserve", 0, {10240, 204800, 256, INT32_MIN}}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return p.param.name; });

// Before Configure a writer behaves like one that was refused: writes give -1, and opening gives
// INVALID_HANDLE_VALUE instead of a usable handle.
TEST(LogWriterOff, UnconfiguredWriterWritesNothing) {
  LogWriter writer;
  EXPECT_EQ(writer.mode(), LogMode::Off);
  EXPECT_EQ(writer.WriteError(1, 1, 1), -1);
  EXPECT_EQ(writer.WriteTrace("h", nullptr, nullptr, -1), -1);
  EXPECT_EQ(writer.OpenLogFile(LogKind::Error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(writer.OpenLogFile(LogKind::Trace), INVALID_HANDLE_VALUE);
}

// ---- WriteTrace variants ---------------------------------------------------

const char kRaw[8] = {'\x01', '\0', '\x02', '\r', '\n', '<', '\xFF', '>'};

struct TraceCase {
  const char* name;
  const char* key;
  const char* value;
  int32_t length;
  std::string expected;  // the file's bytes
};

class WriteTraceTest : public LogWriterTest, public ::testing::WithParamInterface<TraceCase> {};

// The head is null throughout, so the file holds just the key part and can be compared byte for
// byte.
TEST_P(WriteTraceTest, WritesTheKeyPart) {
  const TraceCase& c = GetParam();
  ASSERT_EQ(Configure(&writer_, true), 0);
  EXPECT_EQ(writer_.WriteTrace(nullptr, c.key, c.value, c.length), 0);
  // For a value without a key the expected content is empty, and comparing contents alone could
  // not show that the file was created.
  ASSERT_TRUE(rig::FileExists(File("zendarix.F1")));
  EXPECT_EQ(Contents(File("zendarix.F1")), c.expected);
}

// A length of -1 means up to the terminator; 0 or more is a byte count. The raw row contains a
// zero byte and a line end, and must arrive with all 8 bytes and no escaping. A length of 0 gives
// the same bytes as a missing value.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteTraceTest,
    ::testing::Values(
        TraceCase{"RawEightBytes", "write pipehead", kRaw, 8,
                  "<write pipehead>" + std::string(kRaw, 8) + "\r\n"},
        TraceCase{"KeyWithoutValue", "ip address", nullptr, -1, "<ip address>\r\n"},
        TraceCase{"ZeroLength", "k", "abc", 0, "<k>\r\n"},
        TraceCase{"StringValue", "computer name", "HOST", -1, "<computer name>HOST\r\n"},
        // A value without a key opens the file and writes nothing.
        TraceCase{"ValueWithoutKey", nullptr, "lost", -1, ""}),
    [](const ::testing::TestParamInfo<TraceCase>& p) { return p.param.name; });

// One call yields two lines, the head indented by two spaces and the key part below it. Passing
// both together keeps another thread's record from landing between them.
TEST_F(LogWriterTest, HeadAndKeyArriveAsOneRecord) {
  ASSERT_EQ(Configure(&writer_, true), 0);
  EXPECT_EQ(writer_.WriteTrace("--- computer infomation ---", "computer name", "HOST", -1), 0);
  EXPECT_THAT(rig::ReadTraceLines(File("zendarix.F1")),
              ElementsAre("  --- computer infomation ---", "<computer name>HOST"));
}

// With nothing to write the call succeeds before it looks at the mode or opens a file. An
// unconfigured writer therefore returns 0 here too, where other records get -1, and the length is
// ignored.
TEST_F(LogWriterTest, AllNullReturnsZeroAndWritesNothing) {
  ASSERT_EQ(Configure(&writer_, true), 0);
  EXPECT_EQ(writer_.WriteTrace(nullptr, nullptr, nullptr, -1), 0);
  EXPECT_TRUE(Files(env_.logDirectory()).empty());
  LogWriter off;
  EXPECT_EQ(off.WriteTrace(nullptr, nullptr, nullptr, 5), 0);
}

// A reply body of several MiB is traced as one record, written in pieces
// from where its bytes are: no heap block is taken for it, so the record
// arrives the same whether or not the heap would give one.
class LargeRecordTest : public LogWriterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LargeRecordTest, ArrivesWholeAndLeavesNoBlock) {
  const bool failAllocation = GetParam();
  ASSERT_EQ(Configure(&writer_, true), 0);
  std::string value(3 * 1024 * 1024, '\0');
  // The second term shifts the pattern by one for each 4096-byte block. Byte 0 is 0, byte 4096 is
  // 28672 + 1, which is 1 in its low eight bits. Pieces written twice, left out or swapped would
  // show in the comparison.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string expected = "<read pipebody>" + value + "\r\n";
  // Declared outside the block so that the results are checked after the watch has ended, and
  // allocations made by the checks are not counted.
  int result;
  long live, allocations;
  {
    rig::HeapWatch watch(GetModuleHandleA(nullptr));
    ASSERT_TRUE(watch.active());
    // If the writer took a heap block after all, this case would meet the failure while the other
    // would show it in the count.
    if (failAllocation) watch.FailAllocation(1);
    result = writer_.WriteTrace(nullptr, "read pipebody", value.data(),
                                static_cast<int32_t>(value.size()));
    live = watch.live();
    allocations = watch.allocations();
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(live, 0);
  EXPECT_EQ(allocations, 0);
  const std::string written = Contents(File("zendarix.F1"));
  EXPECT_EQ(written.size(), expected.size());
  // Compared as a bool, so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(written == expected);
}

INSTANTIATE_TEST_SUITE_P(Allocation, LargeRecordTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Fails" : "Succeeds";
                         });

// ---- Threads ---------------------------------------------------------------

constexpr int kThreads = 8;
// 8 threads with 60 rounds each make 480 error lines and 480 trace records.
constexpr int kLinesPerThread = 60;
constexpr size_t kValueSize = 3000;  // larger than one write of a pipe chunk

// What one thread is given. The thread keeps a pointer to it, so it must stay in place until the
// thread has ended.
struct Worker {
  LogWriter* writer;
  int index;
};

unsigned __stdcall WriteLines(void* argument) {
  const auto* worker = static_cast<const Worker*>(argument);
  // A letter of its own for each thread, so that any mixing within a record can be seen.
  const std::string value(kValueSize, static_cast<char>('a' + worker->index));
  for (int line = 0; line < kLinesPerThread; ++line) {
    // The thread's index and the line's number travel in the record, which lets the test check the
    // order afterwards. Results are not checked here, since a lost line shows in the final counts.
    worker->writer->WriteError(static_cast<uint32_t>(worker->index), static_cast<uint32_t>(line),
                               0xC0DE);
    worker->writer->WriteTrace(nullptr, "k", value.c_str(), -1);
  }
  return 0;
}

// Two writers over one directory, four threads each: the file lock is shared
// by every writer of the process, so no line is lost or cut into.
TEST_F(LogWriterTest, LinesOfManyThreadsNeverInterleave) {
  LogWriter second;
  // Limits far above what is written, so that nothing rotates: 480 lines of 64 bytes are 30720,
  // and 480 records of 3005 bytes are 1442400, against 16777216 and 67108864.
  ASSERT_EQ(Configure(&writer_, true, "zendarix", 1 << 24, 1 << 26), 0);
  ASSERT_EQ(Configure(&second, true, "zendarix", 1 << 24, 1 << 26), 0);
  Worker workers[kThreads];
  HANDLE threads[kThreads];
  DWORD started = 0;
  for (int i = 0; i < kThreads; ++i) {
    // Even indexes use one writer and odd ones the other, so threads compete both within a writer
    // and across the two.
    workers[i] = Worker{i % 2 == 0 ? &writer_ : &second, i};
    threads[started] = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &WriteLines, &workers[i], 0, nullptr));
    // No assertion here: returning would destroy the writers and the workers array under the
    // threads already running. The count is asserted after they are joined.
    if (threads[started] == nullptr) break;
    ++started;
  }
  // No time bound of its own: leaving while the threads still write would
  // pull the writers out from under them. ctest's timeout bounds the test.
  WaitForMultipleObjects(started, threads, TRUE, INFINITE);
  for (DWORD i = 0; i < started; ++i) CloseHandle(threads[i]);
  ASSERT_EQ(started, static_cast<DWORD>(kThreads));

  std::vector<int> next(kThreads, 0);
  for (const rig::ErrorEntry& e : rig::ReadErrorEntries(File("zendarix.1"))) {
    // Also guards the index into next below, which a damaged line could otherwise push out of
    // range.
    ASSERT_LT(e.rtn, static_cast<uint32_t>(kThreads)) << "cut or mixed line";
    ASSERT_EQ(e.error, 0xC0DEu);
    // File order must match the order in which each thread wrote, although lines of different
    // threads may alternate.
    EXPECT_EQ(e.rsn, static_cast<uint32_t>(next[e.rtn]++));  // each thread's lines in order
  }
  std::vector<int> records(kThreads, 0);
  for (const std::string& line : rig::ReadLogLines(File("zendarix.F1"))) {
    // The three characters of the key and the whole value, without the line end.
    ASSERT_EQ(line.size(), 3 + kValueSize);
    ASSERT_EQ(line.substr(0, 3), "<k>");
    const char letter = line[3];
    ASSERT_TRUE(letter >= 'a' && letter < 'a' + kThreads);
    // A single foreign letter means that another thread's record was written into this one.
    ASSERT_EQ(line.find_first_not_of(letter, 3), std::string::npos) << "mixed record";
    ++records[letter - 'a'];
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(next[i], kLinesPerThread) << i;
    EXPECT_EQ(records[i], kLinesPerThread) << i;
  }
  // Without a second file of either kind, the counts above cover all that was written.
  EXPECT_FALSE(rig::FileExists(File("zendarix.2")));
  EXPECT_FALSE(rig::FileExists(File("zendarix.F2")));
}

}  // namespace
