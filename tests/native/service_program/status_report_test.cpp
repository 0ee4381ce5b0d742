// The status channel's report: its JSON both ways (and what reading it
// refuses), the order and lines `status` shows, the control manager's half
// with the channel's, and `--watch` frames where there is no console.
#include <gtest/gtest.h>

#include "service/status_report.h"

namespace {

using namespace zxservice;
using nlohmann::json;

DownloadStatus Running() {
  DownloadStatus d;
  d.number = 12;
  d.url = "http://127.0.0.1:8000/big.bin";
  d.state = DownloadState::kRunning;
  d.bytes = 47395635;  // 45.2 MiB
  d.totalKnown = true;
  d.total = 104857600;  // 100 MiB
  d.bytesPerSecond = 2202009.6;
  d.secondsLeft = 26;
  d.attempt = 1;
  d.attempts = 6;
  return d;
}

StatusSnapshot Snapshot() {
  StatusSnapshot s;
  s.figures.uptimeMs = 7384000;  // 2:03:04
  s.figures.processId = 412;
  s.figures.bytesWritten = 13207024435ull;
  s.figures.connectionsOpen = 37;
  s.figures.connections = 12034;
  s.figures.running = 1;
  s.figures.queued = 2;
  s.figures.maxDownloads = 5;
  s.figures.maxQueued = 10000;
  s.figures.budgetUsed = 12582912;
  s.figures.budgetLimit = 268435456;
  DownloadStatus ended;
  ended.number = 11;
  ended.url = "http://127.0.0.1:8000/a.zip";
  ended.file = "a.zip";
  ended.state = DownloadState::kEnded;
  ended.bytes = ended.total = 1048576;
  ended.totalKnown = true;
  ended.attempt = ended.attempts = 6;
  ended.value = 0;
  DownloadStatus retry;
  retry.number = 13;
  retry.url = "http://127.0.0.1:8000/flaky";
  retry.state = DownloadState::kWaitingToRetry;
  retry.bytes = 1048576;
  retry.attempt = 2;
  retry.attempts = 6;
  retry.retryInMs = 3200;
  DownloadStatus queued1, queued0;
  queued1.number = 15;
  queued1.url = "http://127.0.0.1:8000/later";
  queued1.ahead = 1;
  queued0.number = 16;
  queued0.url = "http://127.0.0.1:8000/sooner";
  queued0.ahead = 0;
  DownloadStatus failed = ended;
  failed.number = 14;
  failed.file.clear();
  failed.bytes = 0;
  failed.totalKnown = false;
  failed.total = 0;
  failed.value = 2;
  DownloadStatus connecting;
  connecting.number = 17;
  connecting.url = "http://127.0.0.1:8000/next";
  connecting.state = DownloadState::kConnecting;
  connecting.attempt = 1;
  connecting.attempts = 6;
  s.downloads = {ended, queued1, Running(), failed, retry, queued0, connecting};
  return s;
}

void ExpectSame(const DownloadStatus& a, const DownloadStatus& b) {
  EXPECT_EQ(a.number, b.number);
  EXPECT_EQ(a.url, b.url);
  EXPECT_EQ(a.file, b.file);
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.ahead, b.ahead);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.totalKnown, b.totalKnown);
  EXPECT_EQ(a.total, b.total);
  EXPECT_DOUBLE_EQ(a.bytesPerSecond, b.bytesPerSecond);
  EXPECT_EQ(a.secondsLeft, b.secondsLeft);
  EXPECT_EQ(a.attempt, b.attempt);
  EXPECT_EQ(a.attempts, b.attempts);
  EXPECT_EQ(a.retryInMs, b.retryInMs);
  EXPECT_EQ(a.value, b.value);
}

TEST(StatusReport, TheChannelsJsonReadsBackAsItWasWritten) {
  const StatusSnapshot sent = Snapshot();
  const std::string line = StatusToJson(sent).dump();
  StatusSnapshot got;
  std::string problem;
  ASSERT_TRUE(StatusFromJson(json::parse(line), &got, &problem)) << problem;
  EXPECT_EQ(StatusToJson(got).dump(), line);
  ASSERT_EQ(got.downloads.size(), sent.downloads.size());
  for (size_t i = 0; i < sent.downloads.size(); ++i) ExpectSame(got.downloads[i], sent.downloads[i]);
  EXPECT_EQ(got.figures.bytesWritten, sent.figures.bytesWritten);
  EXPECT_EQ(got.figures.budgetLimit, sent.figures.budgetLimit);
}

TEST(StatusReport, ADownloadInJsonFieldByField) {
  DownloadStatus queued;
  queued.number = 3;
  queued.url = "http://h/x";
  queued.ahead = 2;
  StatusSnapshot s;
  s.downloads = {Running(), queued};
  const nlohmann::ordered_json j = StatusToJson(s);
  EXPECT_EQ(j["downloads"][0].dump(),
            R"({"number":12,"url":"http://127.0.0.1:8000/big.bin","file":"","state":"running","ahead":0,)"
            R"("bytes":47395635,"total":104857600,"bytes_per_second":2202009.6,"seconds_left":26,)"
            R"("attempt":1,"attempts":6,"retry_in_ms":0,"value":0,"value_name":""})");
  EXPECT_EQ(j["downloads"][1].dump(),
            R"({"number":3,"url":"http://h/x","file":"","state":"queued","ahead":2,"bytes":0,"total":null,)"
            R"("bytes_per_second":null,"seconds_left":null,"attempt":0,"attempts":0,"retry_in_ms":0,)"
            R"("value":0,"value_name":""})");
  EXPECT_EQ(j["figures"].dump(),
            R"({"uptime_ms":0,"process":0,"bytes_written":0,"connections_open":0,"connections":0,)"
            R"("downloads_running":0,"downloads_queued":0,"max_downloads":0,"max_queued":0,)"
            R"("budget_used":0,"budget_limit":0})");
}

TEST(StatusReport, ReadingRefusesWhatTheServiceDoesNotWrite) {
  const std::string good = StatusToJson(Snapshot()).dump();
  struct Case {
    const char* what;
    std::string from, to;
    const char* problem;
  };
  const Case cases[] = {
      {"no figures", "\"figures\"", "\"figs\"", "key 'figures' not found"},
      {"a count as text", "\"uptime_ms\":7384000", "\"uptime_ms\":\"7384000\"", "\"uptime_ms\" is not a number"},
      {"a negative count", "\"connections\":12034", "\"connections\":-1", "\"connections\" is not a count"},
      {"a count past 32 bits", "\"process\":412", "\"process\":4294967296", "\"process\" is not a count"},
      {"an unknown state", "\"state\":\"running\"", "\"state\":\"paused\"", "no state \"paused\""},
      {"a negative speed", "\"bytes_per_second\":2202009.6", "\"bytes_per_second\":-5.0", "a negative figure"},
      {"downloads not a list", "\"downloads\":[", "\"downloads\":0,\"x\":[", "\"downloads\" is not a list"},
      {"a URL not text", "\"url\":\"http://127.0.0.1:8000/big.bin\"", "\"url\":5", "type must be string"},
  };
  for (const Case& c : cases) {
    std::string text = good;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what;
    text.replace(at, c.from.size(), c.to);
    const json j = json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.what;
    StatusSnapshot s;
    std::string problem;
    EXPECT_FALSE(StatusFromJson(j, &s, &problem)) << c.what;
    EXPECT_EQ(problem.rfind("the status channel's answer is not a status: ", 0), 0u) << problem;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
  }
}

TEST(StatusReport, RunningFirstThenTheQueueInItsOrderThenTheNewestEnded) {
  std::vector<DownloadStatus> d = Snapshot().downloads;
  SortForStatus(&d);
  std::vector<uint32_t> order;
  for (const DownloadStatus& x : d) order.push_back(x.number);
  EXPECT_EQ(order, (std::vector<uint32_t>{12, 13, 17, 16, 15, 14, 11}));
}

TEST(StatusReport, ADownloadLineForEachState) {
  std::vector<DownloadStatus> d = Snapshot().downloads;
  SortForStatus(&d);
  const char* expected[] = {
      "#12    running           45.2 MiB of 100 MiB    45%   2.10 MiB/s   0:26 left    attempt 1 of 6  "
      "http://127.0.0.1:8000/big.bin",
      "#13    waiting to retry  1.00 MiB                     -                         attempt 2 of 6, next in "
      "3.2 s  http://127.0.0.1:8000/flaky",
      "#17    connecting        0 B                          -                         attempt 1 of 6  "
      "http://127.0.0.1:8000/next",
      "#16    queued            0 ahead  http://127.0.0.1:8000/sooner",
      "#15    queued            1 ahead  http://127.0.0.1:8000/later",
      "#14    ended http-not-found 0 B                          http://127.0.0.1:8000/a.zip",
      "#11    ended ok          1.00 MiB of 1.00 MiB   100%  http://127.0.0.1:8000/a.zip -> a.zip",
  };
  ASSERT_EQ(d.size(), 7u);
  for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(DownloadLine(d[i]), expected[i]) << i;
  // What a client put in a URL reaches no terminal raw.
  DownloadStatus hostile = d[4];
  hostile.url = "http://h/\x1b]0;owned\x07\r\nfake";
  EXPECT_EQ(DownloadLine(hostile), "#15    queued            1 ahead  http://h/\\x1B]0;owned\\x07\\r\\nfake");
}

StatusView View(bool registered, bool answered) {
  StatusView v;
  v.name = "zx_service";
  v.pipe = "\\\\.\\pipe\\VELDA_FIFDL_PIPE_0000D3E0_zendarix";
  v.answered = answered;
  v.snapshot = Snapshot();
  if (registered) {
    v.scm.registered = true;
    v.scm.state = kServiceRunning;
    v.scm.processId = 412;
    v.scm.autoStart = true;
    v.scm.account = "LocalSystem";
    v.scm.commandLine = "C:\\zx\\zx_service.exe service";
  }
  return v;
}

TEST(StatusReport, StatusShowsTheControlManagerThenTheChannel) {
  const std::vector<std::string> lines = StatusLines(View(true, true), 3);
  const std::vector<std::string> expected{
      "service zx_service: running (process 412)",
      "  starts with the system, as LocalSystem",
      "  command line: C:\\zx\\zx_service.exe service",
      "\\\\.\\pipe\\VELDA_FIFDL_PIPE_0000D3E0_zendarix: up 2:03:04, process 412",
      "  downloads: 1 running (at most 5), 2 queued (at most 10000); 12.3 GiB written",
      "  connections: 37 open, 12034 since the start; memory budget: 12.0 MiB of 256 MiB in use",
      "  " + DownloadLine(Running()),
      "  #13    waiting to retry  1.00 MiB                     -                         attempt 2 of 6, next "
      "in 3.2 s  http://127.0.0.1:8000/flaky",
      "  #17    connecting        0 B                          -                         attempt 1 of 6  "
      "http://127.0.0.1:8000/next",
      "  ... and 4 more (status --json lists all)"};
  EXPECT_EQ(lines, expected);
}

TEST(StatusReport, EachHalfOnlyWhenItIsThere) {
  // A console service: no control manager lines.
  EXPECT_EQ(StatusLines(View(false, true), 100).size(), 3u + 7u);
  // Nothing answers and nothing is registered.
  EXPECT_EQ(StatusLines(View(false, false), 100),
            std::vector<std::string>{"no service answers on \\\\.\\pipe\\VELDA_FIFDL_PIPE_0000D3E0_zendarix"});
  // --name of no registered service says so.
  StatusView named = View(false, false);
  named.nameGiven = true;
  EXPECT_EQ(StatusLines(named, 100),
            (std::vector<std::string>{"service zx_service: not registered with the service control manager",
                                      "no service answers on \\\\.\\pipe\\VELDA_FIFDL_PIPE_0000D3E0_zendarix"}));
  StatusView none = View(false, true);
  none.snapshot.downloads.clear();
  EXPECT_EQ(StatusLines(none, 100).back(), "  no downloads of yours");
}

TEST(StatusReport, StatusJsonHoldsBothHalves) {
  const nlohmann::ordered_json j = StatusJson(View(true, true));
  EXPECT_EQ(j["service"].dump(),
            R"({"name":"zx_service","registered":true,"state":"running","process":412,"process_ended":false,)"
            R"("win32_exit_code":0,"exit_code":0,"start":"auto","account":"LocalSystem",)"
            R"("command_line":"C:\\zx\\zx_service.exe service"})");
  EXPECT_EQ(j["answered"], true);
  EXPECT_EQ(j["downloads"].size(), 7u);
  EXPECT_EQ(j["figures"]["connections"], 12034);
  const nlohmann::ordered_json silent = StatusJson(View(false, false));
  EXPECT_EQ(silent.dump(),
            R"({"service":{"name":"zx_service","registered":false},)"
            R"("pipe":"\\\\.\\pipe\\VELDA_FIFDL_PIPE_0000D3E0_zendarix","answered":false})");
}

TEST(StatusReport, WatchFramesFollowEachOtherWhereThereIsNoConsole) {
  EXPECT_EQ(WatchFrame({"a", "b"}), "a\nb\n\n");
  EXPECT_EQ(WatchFrame({"a"}) + WatchFrame({"b"}), "a\n\nb\n\n");
}

}  // namespace
