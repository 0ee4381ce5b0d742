// zxlog's command line on crafted log folders: the exact text of each
// view, the JSON, the exit codes, following a pair as it is written, and
// the table of operations and reasons in docs/logs.md.
#include "zxlog/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crafted_log.h"
#include "log_dir.h"
#include "zxlog/pair_reader.h"
#include "zxlog/views.h"

namespace {

namespace fs = std::filesystem;
using crafted::ErrorLine;
using crafted::LogDir;
using crafted::Le32;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Cli = LogDir;

// The arguments of ErrorLine are second, rtn, rsn and error. The inner call logs before its export
// does, so the sentence takes its operation from the last line (rtn 9) and its reason from the
// first (0201/0002). The line at second 7 is a failure of its own. Codes are printed as four hex
// digits, so rtn 10 reads 000A.
TEST_F(Cli, ErrorsViewGroupsAChainIntoOneSentence) {
  Write("zendarix.1", ErrorLine(5, 0x201, 2, 2) + ErrorLine(5, 9, 0xB, 2) + ErrorLine(7, 10, 1, 0));
  const Result r = Run({"errors", "ROOT"});  // the log root: ADM is found
  EXPECT_EQ(r.code, zxlog::kExitOk);
  EXPECT_EQ(r.out,
            "2026/12/22 15:04:05  Tx_URLGetDataFile failed: the pipe could not be opened: "
            "ERROR_FILE_NOT_FOUND, the service is not running\n"
            "    0201/0002 service call: the pipe could not be opened; error=00000002 "
            "ERROR_FILE_NOT_FOUND (the system cannot find the file specified)\n"
            "    0009/000B Tx_URLGetDataFile: the service call failed; error=00000002 "
            "ERROR_FILE_NOT_FOUND (the system cannot find the file specified)\n"
            "2026/12/22 15:04:07  Tx_URLDeleteFileImage failed: a required pointer argument is "
            "null\n"
            "    000A/0001 Tx_URLDeleteFileImage: a required pointer argument is null; "
            "error=00000000 ERROR_SUCCESS (the operation completed successfully)\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, ErrorsOfBothFilesOlderFirstWithDamageNamed) {
  // File 2 full, file 1 emptied and reused since: file 2 holds the older lines.
  std::string full;
  while (full.size() + 256 < 10240) full += ErrorLine(1, 10, 1, 0);
  // The loop stops at 9984 bytes, which is 156 lines of 64: a further line would still fit in
  // 10240, but fewer than 256 bytes would then be left over for the next.
  Write("zendarix.2", full);
  // The damage starts at byte 64, right after one whole line, and is 11 bytes long: two control
  // bytes, " random" and the line break. Reading must pick up again at the intact line behind it.
  Write("zendarix.1", ErrorLine(9, 7, 6, 0) + "\x01\x02 random\r\n" + ErrorLine(9, 5, 7, 0));
  const Result r = Run({"errors", "DIR", "--last", "3"});
  // Damage changes the exit code, yet the view is printed all the same.
  EXPECT_EQ(r.code, zxlog::kExitDamaged);
  EXPECT_THAT(r.out, HasSubstr("Tx_URLSetURLPath failed: a string is too long\n"));
  EXPECT_THAT(r.out, HasSubstr("zendarix.1 at byte 64: not an error line (11 bytes skipped)\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("0005/0007 Tx_OleURLGetDownloadFileName: the caller's "
                                         "buffer is too small; error=00000000 ERROR_SUCCESS (the "
                                         "operation completed successfully)\n"));
  EXPECT_THAT(r.err, HasSubstr("parts of the log could not be read"));
  // Without --last every event is given, one JSON object to a line.
  const Result all = Run({"errors", "DIR", "--json"});
  std::vector<std::string> kinds;
  std::istringstream lines(all.out);
  for (std::string line; std::getline(lines, line);) {
    kinds.push_back(nlohmann::json::parse(line).at("kind").get<std::string>());
  }
  // 156 events come from file 2 and 3 from file 1: a failure, the damage, a failure. The damage is
  // therefore an event in its own right and keeps its place, second from the end.
  ASSERT_EQ(kinds.size(), full.size() / 64 + 3);
  EXPECT_EQ(kinds.front(), "failure");
  EXPECT_EQ(kinds[kinds.size() - 2], "damage");
}

TEST_F(Cli, ErrorsJsonSchema) {
  // One call that logged three times, from the innermost read (0x203) through the service call
  // (0x201) to the worker (13).
  Write("zendarix.1", ErrorLine(5, 0x203, 2, 109) + ErrorLine(5, 0x201, 5, 109) +
                          ErrorLine(5, 13, 0xB, 109));
  const Result r = Run({"errors", "DIR", "--json"});
  ASSERT_EQ(r.code, zxlog::kExitOk);
  // Parsing the whole output as one value also proves that the three lines made a single event,
  // since a second object after the first would make parse throw.
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j.at("kind"), "failure");
  EXPECT_EQ(j.at("time"), "2026/12/22 15:04:05");
  // The event carries the rtn of its outermost line. The function below, 11, is the number of the
  // request and not the rtn.
  EXPECT_EQ(j.at("rtn"), 13);
  EXPECT_EQ(j.at("operation"), "download worker");
  EXPECT_EQ(j.at("function"), 11);
  EXPECT_EQ(j.at("sentence"),
            "download worker failed: the reply header read was refused: ERROR_BROKEN_PIPE, the "
            "service closed the connection");
  ASSERT_EQ(j.at("lines").size(), 3u);
  // Lines keep the order of the log, so index 0 is the innermost one, which supplies the reason in
  // the sentence.
  const auto& inner = j.at("lines")[0];
  EXPECT_EQ(inner.at("rtn"), 0x203);
  EXPECT_EQ(inner.at("operation"), "reply read");
  EXPECT_EQ(inner.at("rsn"), 2);
  EXPECT_EQ(inner.at("reason"), "the reply header read was refused");
  EXPECT_EQ(inner.at("error"), 109);
  EXPECT_EQ(inner.at("error_name"), "ERROR_BROKEN_PIPE");
  EXPECT_EQ(inner.at("error_message"), "the pipe has been ended");
  EXPECT_EQ(inner.at("file"), "zendarix.1");
  EXPECT_EQ(inner.at("offset"), 0);
}

TEST_F(Cli, TraceViewDecodesAnExchange) {
  const std::string name = "a\r\nb";  // text, its line break shown escaped
  // The request is 8 bytes of fields, 4 of name and 4 of trailer, length 16. In the reply the
  // image offset 1 skips the "-", so its length is 12 + 1 + 5 = 18. The image is built with an
  // explicit length because it starts with a zero byte.
  Write("zendarix.F1",
        crafted::ProcessStart(1) +
            crafted::Exchange(1, 2, Le32(4) + Le32(0) + name + std::string(4, '\0'),
                              Le32(0) + Le32(5) + Le32(1) + "-" + std::string("\0\x01hi\xFF", 5), true, 3) +
            crafted::Exchange(4, 8, "", Le32(1), false) + crafted::Head(5, "*** trace-end ***"));
  const Result r = Run({"trace", "DIR"});
  EXPECT_EQ(r.code, zxlog::kExitOk);
  // Items that read as text are quoted with their line breaks escaped; the image holds bytes that
  // are not text and is shown in hex. The request without a body has length 0 and no field lines.
  EXPECT_EQ(r.out,
            "2026/12/22 15:04:01  process start: computer BOX, ip address 10.0.0.7\n"
            "2026/12/22 15:04:01  exchange: function 2 Tx_URLGetDataFile, pipe "
            "\\\\.\\pipe\\VELDA_FIFDL_PIPE_0000D3E0_demo, handle 000000A4, complete\n"
            "  request: header function 2, length 16\n"
            "    name length      4\n"
            "    name offset      0\n"
            "    name             \"a\\r\\nb\"\n"
            "  reply: header field 2, length 18\n"
            "    result           0\n"
            "    image length     5\n"
            "    image offset     1\n"
            "    image            hex 00 01 68 69 FF\n"
            "2026/12/22 15:04:04  exchange: function 8 Tx_OleURLConnect, pipe "
            "\\\\.\\pipe\\VELDA_FIFDL_PIPE_0000D3E0_demo, handle 000000A4, complete\n"
            "  request: header function 8, length 0\n"
            "  reply: header field 8, length 4\n"
            "    result           1\n"
            "2026/12/22 15:04:05  trace end\n");
  // Filters: one function, a time window.
  const Result one = Run({"trace", "DIR", "--function", "8", "--json"});
  const auto j = nlohmann::json::parse(one.out);
  EXPECT_EQ(j.at("kind"), "exchange");
  EXPECT_EQ(j.at("function"), 8);
  EXPECT_EQ(j.at("function_name"), "Tx_OleURLConnect");
  EXPECT_EQ(j.at("complete"), true);
  EXPECT_EQ(j.at("server"), nullptr);  // a log of a library that did not trace it
  // A request that had no data record gives null rather than an empty string.
  EXPECT_EQ(j.at("request").at("body"), nullptr);
  EXPECT_EQ(j.at("reply").at("fields").at("result"), 1);
  // An exchange counts by its start: the first one runs from second 1 to 3 and is left out, though
  // it ends inside the window. The upper bound is included, as the exchange at second 4 is shown
  // and the trace end at second 5 is not.
  const Result window = Run({"trace", "DIR", "--since", "2026/12/22 15:04:02", "--until",
                             "2026/12/22 15:04:04"});
  EXPECT_THAT(window.out, ::testing::StartsWith("2026/12/22 15:04:04  exchange: function 8"));
  EXPECT_THAT(window.out, ::testing::Not(HasSubstr("trace end")));
}

TEST_F(Cli, StatsCountsPerFunctionAndReason) {
  // Three exchanges are closed, the first after 3 seconds. The last has an opening and a function
  // number only, so it counts as unfinished.
  Write("zendarix.F1", crafted::Exchange(1, 12, Le32(5), Le32(1), true, 4) +
                           crafted::Exchange(5, 12, Le32(6), Le32(1)) +
                           crafted::Exchange(9, 8, "", Le32(1), false) +
                           crafted::Head(10, "--- pipe init infomation ---") +
                           crafted::Key("funcid", "12"));
  // Two lines but one failure: it is counted for function 8, which the export's line (rtn 1)
  // names, and under the reason of the inner line, 0201/0001.
  Write("zendarix.1", ErrorLine(9, 0x201, 1, 2) + ErrorLine(9, 1, 0xB, 2));
  const Result r = Run({"stats", "DIR"});
  EXPECT_EQ(r.code, zxlog::kExitOk);
  // The unfinished exchange is part of the total and of the busiest minute, but it has no end and
  // so no place among the slowest.
  EXPECT_EQ(r.out,
            "4 exchanges, 1 failures\n"
            "\n"
            "per function      exchanges  unfinished  failures\n"
            "   8 Tx_OleURLConnect                  1           0         1\n"
            "  12 Tx_OleURLCanselDownload           3           1         0\n"
            "\n"
            "failures per reason (the innermost line)\n"
            "  0201/0001      1  service call: waiting for the pipe failed\n"
            "\n"
            "slowest exchanges\n"
            "     3s  2026/12/22 15:04:01  function 12 Tx_OleURLCanselDownload\n"
            "     0s  2026/12/22 15:04:05  function 12 Tx_OleURLCanselDownload\n"
            "     0s  2026/12/22 15:04:09  function 8 Tx_OleURLConnect\n"
            "\n"
            "busiest minute\n"
            "  2026/12/22 15:04  4 exchanges\n");
}

struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* err;  // a part of standard error
};

// LogDir is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class ExitCodeTest : public LogDir, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodeTest, DistinctCodePerKindOfFailure) {
  const ExitCase& c = GetParam();
  // An error log is written for every case and a trace log for none, which is what the NoTraceLog
  // case relies on.
  Write("zendarix.1", ErrorLine(1, 10, 1, 0));
  const Result r = Run(c.args);
  EXPECT_EQ(r.code, c.code);
  // An empty expected text matches any output, so the Ok case checks nothing on standard error.
  EXPECT_THAT(r.err, HasSubstr(c.err));
}

// A missing log is not judged alike by each view: no error log in an existing folder means that
// nothing failed and exits with success, while trace without its files, or a folder that does not
// exist, exits with kExitNoLog.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitCodeTest,
    ::testing::Values(
        ExitCase{"Ok", {"errors", "DIR"}, zxlog::kExitOk, ""},
        ExitCase{"NoCommand", {}, zxlog::kExitUsage, "zxlog --help"},
        ExitCase{"UnknownCommand", {"tail", "DIR"}, zxlog::kExitUsage, "zxlog --help"},
        ExitCase{"DirectoryMissing", {"errors"}, zxlog::kExitUsage, "DIR"},
        ExitCase{"BadSince", {"errors", "DIR", "--since", "noon"}, zxlog::kExitUsage,
                 "--since noon: expected YYYY/MM/DD"},
        ExitCase{"BadFunction", {"trace", "DIR", "--function", "x"}, zxlog::kExitUsage, "function"},
        ExitCase{"NoTraceLog", {"trace", "DIR"}, zxlog::kExitNoLog,
                 "no zendarix.F1 or zendarix.F2 in"},
        ExitCase{"NoErrorLogIsNoFailure", {"errors", "EMPTY"}, zxlog::kExitOk,
                 "no failure was logged"},
        ExitCase{"NoDirectory", {"errors", "/nonexistent-zxlog"}, zxlog::kExitNoLog,
                 "give the log directory"},
        ExitCase{"NoLogAtAll", {"stats", "/nonexistent-zxlog"}, zxlog::kExitNoLog, "no log files"}),
    [](const ::testing::TestParamInfo<ExitCase>& p) { return std::string(p.param.name); });

TEST_F(Cli, RandomBytesAreReportedNeverACrash) {
  std::string noise;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The top byte of
  // each step is used, as the low bits of such a generator repeat after short cycles.
  uint32_t x = 12345;
  for (int i = 0; i < 5000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  Write("zendarix.1", noise);
  // The record marker in the middle leads the trace parser into a body that has no frame header
  // before it and does not end as a record should.
  Write("zendarix.F1", noise + "<read pipedata>" + noise);
  for (const char* view : {"errors", "trace", "stats"}) {
    const Result r = Run({view, "DIR"});
    EXPECT_EQ(r.code, zxlog::kExitDamaged) << view;
  }
}

// ---- Following ---------------------------------------------------------------

TEST_F(LogDir, FollowReadsOnAcrossTheSwitchAndTheReuse) {
  // One reader serves the whole test, because what it has to prove is the position it keeps from
  // poll to poll. The rsn of the crafted lines counts up from 1, so a line lost, repeated or out
  // of order breaks the sequence.
  zxlog::PairReader reader((dir_ / "ADM").string(), zxlog::PairKind::Error);
  std::vector<uint32_t> seen;  // rsn of every line, in the order read
  auto poll = [&] {
    std::vector<zxlog::ErrorItem> items;
    std::vector<std::string> problems;
    reader.Poll(false, &items, nullptr, &problems);
    // A damaged stretch is entered as 0xFFFF, which is above every rsn used here and so cannot
    // pass for a line.
    for (const auto& i : items) seen.push_back(i.damaged ? 0xFFFF : i.line.rsn);
    EXPECT_THAT(problems, ::testing::IsEmpty());
  };
  poll();
  // Polling before the log exists is no problem to report; the reader just has not found it yet.
  EXPECT_FALSE(reader.found());
  // A line being written is not read before it is whole.
  const std::string line1 = ErrorLine(1, 10, 1, 0);
  Write("zendarix.1", line1.substr(0, 20));
  poll();
  EXPECT_TRUE(seen.empty());
  // The last argument appends, so file 1 now holds the line whole, and it must be read exactly
  // once.
  Write("zendarix.1", line1.substr(20), true);
  poll();
  EXPECT_THAT(seen, ElementsAre(1u));
  // File 1 fills up; the library goes on in file 2.
  std::string rest;
  uint32_t n = 2;
  while (64 * (n - 1) + 256 < 10240) rest += ErrorLine(1, 10, n++, 0);
  Write("zendarix.1", rest, true);
  // File 2 begins with rsn 157 and 158. Both writes happen before the next poll, which must finish
  // file 1 before it goes on to file 2.
  Write("zendarix.2", ErrorLine(2, 10, n, 0) + ErrorLine(2, 10, n + 1, 0));
  poll();
  ASSERT_EQ(seen.size(), n + 1);
  // Index 155 holds 156, the last line of file 1; the two after it come from file 2.
  EXPECT_EQ(seen[n - 2], n - 1);
  EXPECT_EQ(seen.back(), n + 1);
  // File 2 fills up too; file 1 is emptied and written afresh.
  std::string more;
  // Continues at 159. The 128 in the condition stands for the two lines already in file 2; 154
  // more bring it to 156 lines and leave m at 313.
  uint32_t m = n + 2;
  while (more.size() + 128 + 256 < 10240) more += ErrorLine(3, 10, m++, 0);
  Write("zendarix.2", more, true);
  // Replaces file 1 with a single line, shorter than what was already read of it. The reader must
  // notice the new content and start again at its beginning.
  Write("zendarix.1", ErrorLine(4, 10, m, 0));
  poll();
  ASSERT_EQ(seen.size(), m);
  // 156 lines of file 1, 156 of file 2 and one of the fresh file 1 make 313, in order and without
  // gaps.
  for (uint32_t i = 0; i < m; ++i) ASSERT_EQ(seen[i], i + 1) << i;
  poll();  // nothing new: nothing read twice
  EXPECT_EQ(seen.size(), m);
}

// ---- The table in docs/logs.md and the package's doc/zxlog.md -------------

class LogsPage : public ::testing::TestWithParam<const char*> {};

TEST_P(LogsPage, TableOfOperationsAndReasonsIsTheCodes) {
  const char* path = GetParam();
  // Binary mode keeps line ends as they are stored, so the comparison is exact to the byte.
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string page = text.str();
  const std::string begin = "<!-- zxlog codes: begin -->\n";
  const std::string end = "<!-- zxlog codes: end -->";
  const size_t from = page.find(begin);
  const size_t to = page.find(end);
  ASSERT_NE(from, std::string::npos) << path << " lacks " << begin;
  ASSERT_NE(to, std::string::npos);
  // Cuts out what lies between the two markers. CodesMarkdown must appear there with one blank
  // line before and after it, so any change to the codes needs the page regenerated.
  EXPECT_EQ(page.substr(from + begin.size(), to - from - begin.size()),
            "\n" + zxlog::CodesMarkdown() + "\n")
      << "regenerate the table with: zxlog codes";
}

INSTANTIATE_TEST_SUITE_P(Pages, LogsPage, ::testing::Values(ZX_LOGS_PAGE, ZX_PACKAGE_LOGS_PAGE),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may not contain the characters of a path, so the name is
                           // chosen by index; it has to follow the order of the two pages above.
                           return info.index == 0 ? std::string("Tree") : std::string("Package");
                         });

}  // namespace
