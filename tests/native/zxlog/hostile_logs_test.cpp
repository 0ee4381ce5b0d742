// zxlog on a log folder that someone hostile prepared: text that would drive
// the terminal, files of 1 GiB, records longer than the format allows, a
// directory, a FIFO or a device where a log file should be, and a failure of
// its own output. Each view says what it found and ends with its exit code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "crafted_log.h"
#include "log_dir.h"
#include "raw_control.h"
#include "zxlog/cli.h"
#include "zxlog/log_parse.h"
#include "zxlog/pair_reader.h"

namespace {

namespace fs = std::filesystem;
using crafted::FrameHead;
using crafted::Head;
using crafted::Key;
using crafted::Le32;
using ::testing::HasSubstr;

// The first control byte a terminal would get from `text`, or "".
std::string RawControl(const std::string& text) {
  const size_t at = zxtest::RawControlAt(text);
  if (at == std::string::npos) return "";
  char where[64];
  snprintf(where, sizeof(where), "byte 0x%02X at %zu", static_cast<unsigned char>(text[at]), at);
  return where;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- Text that would drive a terminal ------------------------------------

const std::string kComputer = "BOX\x1b]0;owned\x07";
const std::string kAddress = "10.0.0.7\x1b[2J\xc2\x9b" "31m";
const std::string kPipe = "\\\\.\\pipe\\x\x1b[31m\x9b";

std::string HostileTrace() {
  const std::string init = Head(1, "--- pipe init infomation ---");
  return Head(1, "*** trace-start ***") + Head(1, "--- computer infomation ---") +
         Key("computer name", kComputer) + Key("ip address", kAddress) + init +
         Key("funcid", "8") + Key("pipename", kPipe) + Key("pipehandle", "000000A4\x1b[A") +
         Head(1, "--- pipe write infomation ---") + Key("write pipehead", FrameHead(8, 0)) +
         Head(1, "--- pipe read infomation ---") + Key("read pipehead", FrameHead(8, 4)) +
         Key("read pipedata", Le32(1)) + Head(1, "--- pipe close infomation ---") +
         Key("funcid", "8") + Key("pipename", kPipe) + Key("pipehandle", "000000A4\x1b[A") +
         Head(2, "--- \x1b[2J ---") + Key("ev\x1bil", "x") + init + Key("funcid", "2") +
         Key("pipename", kPipe) + Key("pipehandle", "000000B0") +
         Key("write pipehead", FrameHead(2, 16)) +
         Key("write pipedata", Le32(4) + Le32(0) + "\x1b[2J" + std::string(4, '\0')) + init +
         Key("funcid", "\x1b[2J");
}

using HostileLogs = crafted::LogDir;

TEST_F(HostileLogs, EveryViewWritesOutControlCharactersFromTheLog) {
  Write("zendarix.F1", HostileTrace());
  Write("zendarix.1", crafted::ErrorLine(1, 10, 1, 0) + "\x1b[2J\x9b\r\n");
  const std::atomic<bool> stop{true};
  struct View {
    std::vector<std::string> args;
    bool json;
  };
  const View views[] = {{{"trace", "DIR"}, false},           {{"trace", "DIR", "--json"}, true},
                        {{"trace", "DIR", "--follow"}, false}, {{"trace", "DIR", "--follow", "--json"}, true},
                        {{"errors", "DIR"}, false},          {{"errors", "DIR", "--json"}, true},
                        {{"stats", "DIR"}, false},           {{"stats", "DIR", "--json"}, true},
                        {{"trace", "DIR", "--last", "2"}, false}};
  for (const View& v : views) {
    const Result r = Run(v.args, &stop);
    const std::string what = ::testing::PrintToString(v.args);
    EXPECT_EQ(r.code, zxlog::kExitDamaged) << what << r.err;
    EXPECT_EQ(RawControl(r.out), "") << what << "\n" << r.out;
    EXPECT_EQ(RawControl(r.err), "") << what << "\n" << r.err;
    if (!v.json) continue;
    for (const std::string& line : Lines(r.out)) {
      EXPECT_TRUE(nlohmann::json::accept(line)) << what << "\n" << line;
    }
  }
  const Result text = Run({"trace", "DIR"});
  EXPECT_THAT(Lines(text.out),
              ::testing::IsSupersetOf(
                  {"2026/12/22 15:04:01  process start: computer BOX\\x1B]0;owned\\x07, ip address "
                   "10.0.0.7\\x1B[2J\\u009B31m",
                   "2026/12/22 15:04:01  exchange: function 8 Tx_OleURLConnect, pipe "
                   "\\\\.\\pipe\\x\\x1B[31m\\x9B, handle 000000A4\\x1B[A, complete",
                   "  note: funcid is no number: \"\\x1B[2J\"",
                   "zendarix.F1 at byte 559: a head line the library does not write: \"--- "
                   "\\x1B[2J ---\"",
                   "zendarix.F1 at byte 559: a key the library does not write: <ev\\x1Bil>",
                   "    name             hex 1B 5B 32 4A"}))
      << text.out;
  // Scripts get the text itself, in valid JSON.
  const Result json = Run({"trace", "DIR", "--json"});
  const auto start = nlohmann::json::parse(Lines(json.out).at(0));
  EXPECT_EQ(start.at("computer"), kComputer);
  EXPECT_EQ(start.at("ip_address"), kAddress);
  // A byte of no UTF-8 character comes out as U+FFFD.
  EXPECT_EQ(nlohmann::json::parse(Lines(json.out).at(1)).at("pipe"),
            "\\\\.\\pipe\\x\x1b[31m\xef\xbf\xbd");
}

// ---- Files of 1 GiB --------------------------------------------------------

constexpr uint64_t kGiB = uint64_t{1} << 30;

long PeakMiB() {
  struct rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

struct SparseCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
};

class SparseLogTest : public crafted::LogDir, public ::testing::WithParamInterface<SparseCase> {};

// Both files of each pair, 1 GiB of nothing (holes, so the disk holds
// nothing): each view reads them in pieces, names the damage and ends.
TEST_P(SparseLogTest, OneGiBFileIsReadInPiecesAndNamedAsDamage) {
  const SparseCase& c = GetParam();
  for (const char* name : {"zendarix.1", "zendarix.F1"}) {
    const fs::path path = dir_ / "ADM" / name;
    { std::ofstream create(path); }
    fs::resize_file(path, kGiB);
  }
  const long before = PeakMiB();
  const Result r = Run(c.args);
  const long peak = PeakMiB();
  printf("figure: zxlog %s on 1 GiB sparse log files: peak resident memory %ld MiB (%ld MiB before)\n",
         c.name, peak, before);
  EXPECT_EQ(r.code, zxlog::kExitDamaged);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "zxlog: parts of the log could not be read; everything else is shown\n");
  // Far below the file's size (the sanitizers' own share included).
  EXPECT_LT(peak, before + 256);
}

INSTANTIATE_TEST_SUITE_P(
    Views, SparseLogTest,
    ::testing::Values(
        SparseCase{"errors", {"errors", "DIR"},
                   "zendarix.1 at byte 0: not an error line (1073741824 bytes skipped)\n"},
        SparseCase{"trace", {"trace", "DIR"},
                   "zendarix.F1 at byte 0: 1073741824 bytes that are no trace record\n"},
        SparseCase{"trace_json", {"trace", "DIR", "--json", "--last", "1"},
                   "{\"time\":null,\"kind\":\"damage\",\"note\":\"1073741824 bytes that are no "
                   "trace record\",\"length\":1073741824,\"file\":\"zendarix.F1\",\"offset\":0}\n"}),
    [](const ::testing::TestParamInfo<SparseCase>& p) { return std::string(p.param.name); });

// ---- Records longer than the format allows ------------------------------------

// A body far longer than what is kept back, between two whole exchanges:
// read on in pieces, its first bytes kept, and the records after it found.
TEST_F(HostileLogs, LongBodyIsReadOnInPiecesAndTheNextRecordsFound) {
  const uint32_t length = 5u << 20;
  std::string image(length - 12, 'A');
  const std::string reply = Le32(0) + Le32(length - 12) + Le32(0) + image;
  std::string log = crafted::ProcessStart(1);
  std::vector<std::string> x = crafted::ExchangeRecords(2, 2, Le32(1) + Le32(0) + "r" + std::string(4, '\0'), reply);
  for (const std::string& r : x) log += r;
  log += crafted::Exchange(3, 8, "", Le32(1), false);
  Write("zendarix.F1", log);
  const Result r = Run({"trace", "DIR"});
  EXPECT_EQ(r.code, zxlog::kExitOk) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  reply: header field 2, length 5242880\n"
                               "    result           0\n"
                               "    image length     5242868 (0x004FFFF4)\n"
                               "    image offset     0\n"
                               "    image            \"" + std::string(80, 'A') + "\"...\n"));
  EXPECT_THAT(r.out, HasSubstr("2026/12/22 15:04:03  exchange: function 8 Tx_OleURLConnect"));
  const Result json = Run({"trace", "DIR", "--json", "--function", "2"});
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j.at("reply").at("length"), length);
  EXPECT_EQ(j.at("reply").at("items")[0].at("text"), std::string(4096, 'A'));
  EXPECT_EQ(j.at("reply").at("items")[0].at("cut"), true);
  EXPECT_EQ(j.at("complete"), true);
}

// A record that never ends and bytes that are no record, each longer than
// what a parser keeps back: fed in pieces, no piece leaves more unconsumed.
TEST(HostileRecords, NoPieceIsKeptBackBeyondTheBound) {
  const std::string cases[] = {
      Key("read pipehead", FrameHead(2, 0x7FFFFFFF)) + "<read pipedata>" + std::string(3 << 20, 'x'),
      "<read pipedata>" + std::string(3 << 20, 'y'),
      "<computer name>" + std::string(3 << 20, 'z'),
      Head(1, std::string(3 << 20, 'h')),
      std::string(3 << 20, '\0'),
  };
  for (const std::string& bytes : cases) {
    zxlog::TraceParser parser;
    std::vector<zxlog::TraceItem> records;
    size_t used = 0;
    std::string buffer;
    for (size_t at = 0; at < bytes.size(); at += 65536) {
      buffer.append(bytes, at, 65536);
      const size_t n = parser.Feed(buffer.data(), buffer.size(), 1, used, false, &records);
      used += n;
      buffer.erase(0, n);
      ASSERT_LT(buffer.size(), zxlog::kFeedCarryMax) << bytes.substr(0, 20);
    }
    parser.Feed(buffer.data(), buffer.size(), 1, used, true, &records);
    ASSERT_FALSE(records.empty());
    const zxlog::TraceItem& last = records.back();
    EXPECT_LE(last.value.size(), zxlog::kValueKept);
    EXPECT_LE(last.head.size(), zxlog::kValueKept);
  }
  // An error log of one endless line.
  std::vector<zxlog::ErrorItem> items;
  zxlog::ErrorLogState state;
  const std::string line(3 << 20, '7');
  size_t used = 0;
  for (size_t at = 0; at < line.size(); at += 65536) {
    used += zxlog::ParseErrorLog(line.data() + at, 65536, 1, at, false, &items, &state);
    ASSERT_EQ(used, at + 65536);
  }
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].damage.length, line.size());
  EXPECT_EQ(items[0].damage.what, "not an error line");
}

// ---- A directory, a FIFO or a device where a log file should be ------------------

struct KindCase {
  const char* name;
  const char* file;
  std::vector<std::string> args;
  const char* what;
};

class NotAFileTest : public crafted::LogDir, public ::testing::WithParamInterface<KindCase> {};

TEST_P(NotAFileTest, IsNamedWithItsPathAndNeverOpenedForReading) {
  const KindCase& c = GetParam();
  const fs::path path = dir_ / "ADM" / c.file;
  const std::string kind = c.name;
  if (kind.rfind("Directory", 0) == 0) fs::create_directories(path / "x");
  if (kind.rfind("Fifo", 0) == 0) ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  if (kind.rfind("Device", 0) == 0) fs::create_symlink("/dev/zero", path);
  // A blocking open of a FIFO would wait here for a writer that never comes.
  alarm(60);
  const std::atomic<bool> stop{true};  // --follow: one look, then the end
  const Result r = Run(c.args, &stop);
  alarm(0);
  EXPECT_EQ(r.code, zxlog::kExitDamaged);
  EXPECT_THAT(r.err, HasSubstr("zxlog: " + path.string() + ": " + c.what +
                               ", not a log file: it was not read; move it away\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotAFileTest,
    ::testing::Values(KindCase{"DirectoryErrors", "zendarix.1", {"errors", "DIR"}, "a directory"},
                      KindCase{"DirectoryTrace", "zendarix.F2", {"trace", "DIR"}, "a directory"},
                      KindCase{"FifoTrace", "zendarix.F1", {"trace", "DIR"}, "a FIFO"},
                      KindCase{"FifoFollowed", "zendarix.1", {"errors", "DIR", "--follow"}, "a FIFO"},
                      KindCase{"FifoStats", "zendarix.2", {"stats", "DIR"}, "a FIFO"},
                      KindCase{"DeviceErrors", "zendarix.1", {"errors", "DIR"}, "a device"}),
    [](const ::testing::TestParamInfo<KindCase>& p) { return std::string(p.param.name); });

TEST_F(HostileLogs, HelpNamesTheExitCodes) {
  const Result r = Run({"--help"});
  EXPECT_EQ(r.code, zxlog::kExitOk);
  EXPECT_THAT(r.out, HasSubstr("4 some input\ncould not be read (damaged bytes, each stretch named; "
                               "a log file that is a directory,\nFIFO or device, named and not read)"));
  EXPECT_THAT(r.out, HasSubstr("5 zxlog itself failed\n(out of memory)"));
}

// ---- A failure of zxlog's own --------------------------------------------------

// Output that fails as memory runs out: zxlog says so and ends with its
// code, never with an uncaught exception.
class FailingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { throw std::bad_alloc(); }
  std::streamsize xsputn(const char*, std::streamsize) override { throw std::bad_alloc(); }
};

TEST_F(HostileLogs, OutOfMemoryEndsWithItsExitCode) {
  Write("zendarix.1", crafted::ErrorLine(1, 10, 1, 0));
  const std::string dir = (dir_ / "ADM").string();
  const char* argv[] = {"zxlog", "errors", dir.c_str()};
  FailingBuffer failing;
  std::ostream out(&failing);
  out.exceptions(std::ios::badbit);
  std::ostringstream err;
  EXPECT_EQ(zxlog::Run(3, argv, out, err), zxlog::kExitFailed);
  EXPECT_EQ(err.str(), "zxlog: out of memory; the output above stops short\n");
}

}  // namespace
