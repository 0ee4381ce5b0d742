// The download engine end to end, from a host through the library: a file
// stands under its final name only once whole (a partial file before, named
// by the engine, nothing after a failure, a cancel or a full disk); the name
// comes from the final URL; downloads beyond --max-downloads wait in order
// and can be cancelled while they wait; numbers are never reused across
// restarts; a service killed mid-download resumes when asked again; partial
// files nobody asks for are removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "rig/log_files.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "rig/sha256.h"
#include "service/engine/download_files.h"
#include "wire/values.h"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Bytes = std::vector<uint8_t>;

constexpr DWORD kLongBoundMs = 180000;

// Every name in `folder` (with trailing "\").
std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.insert(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A generated body with a strong validator, served in paced pieces.
rig::HttpResource Generated(uint64_t seed, uint64_t length, uint32_t pieceDelayMs = 0,
                            size_t pieceSize = 64 * 1024) {
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(seed, length);
  r.content.etag = "\"seed" + std::to_string(seed) + "\"";
  r.pieceDelayMs = pieceDelayMs;
  r.pieceSize = pieceSize;
  return r;
}

// A host of the tests: the environment, the library, a window, and the
// service (started, stopped, killed and started again on the same folders).
class E2EDownloadEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http.ok());
    ASSERT_NE(module, nullptr);
    ASSERT_NE(window.hwnd(), nullptr);
  }
  void StartService(const std::vector<std::string>& options = {},
                    const std::string& downloads = std::string()) {
    service = std::make_unique<e2e::ServiceProcess>(env, options, false, downloads);
    ASSERT_TRUE(service->started());
  }
  DWORD Start(const std::string& url) {
    return e2e::StartDownload(lib, window.hwnd(), url);
  }
  std::string FileName(DWORD number) {
    return e2e::DownloadFileName(lib, number);
  }
  // Polls until download `number` runs (function 14 answers its partial
  // file) and the file holds at least `bytes` (the transfer gathers what it
  // receives and writes it in large pieces).
  bool AwaitPartial(DWORD number, uint64_t bytes = 0) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < e2e::kBoundMs) {
      const std::string path = FileName(number);
      if (EndsWith(path, ".part") && rig::FileSize(path) >= bytes) return true;
      Sleep(20);
    }
    return false;
  }
  // Function 11 by hand (the library's own wait is the one it starts with
  // function 10): status and value.
  std::pair<uint32_t, uint32_t> RawWait(uint32_t number) {
    Bytes reply;
    if (!e2e::RawExchange(env.pipeName(), 11, 20, e2e::Le32({0, 0, number, 0, 0}), &reply) ||
        reply.size() < 8)
      return {0, 0};
    return {reply[0] | reply[1] << 8 | reply[2] << 16 | static_cast<uint32_t>(reply[3]) << 24,
            reply[4] | reply[5] << 8 | reply[6] << 16 | static_cast<uint32_t>(reply[7]) << 24};
  }
  std::string Downloads() const { return service->downloads(); }

  rig::HttpServer http;
  rig::HostEnvironment env;
  HMODULE module = env.Load();
  rig::Exports lib{env};
  rig::MessageWindow window{e2e::kCompletionMessage};
  std::unique_ptr<e2e::ServiceProcess> service;
};

TEST_F(E2EDownloadEngine, WholeFileStandsOnlyUnderItsFinalName) {
  const uint64_t size = 3u << 20;
  http.Serve("/pub/big.bin", Generated(11, size, 40));
  StartService();
  const DWORD number = Start(http.Url("/pub/big.bin"));
  ASSERT_NE(number, 0u);
  // While it is written: the partial file, nothing under the final name.
  ASSERT_TRUE(AwaitPartial(number));
  const std::string partial = FileName(number);
  EXPECT_EQ(partial.rfind(Downloads() + ".zx-", 0), 0u) << partial;
  EXPECT_TRUE(EndsWith(partial, ".part")) << partial;
  EXPECT_FALSE(rig::FileExists(Downloads() + "big.bin"));
  const auto done = window.Await(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome, static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(FileName(number), Downloads() + "big.bin");
  EXPECT_EQ(rig::Sha256OfFile(Downloads() + "big.bin"), rig::Sha256OfGenerated(11, 0, size));
  EXPECT_THAT(Listing(Downloads()), UnorderedElementsAre("big.bin", ".zx-numbers"));
  EXPECT_TRUE(service->AwaitLogged("download " + std::to_string(number) + " ended: " + Downloads() +
                                   "big.bin, 3145728 bytes, HTTP 200 -> value 0 (ok)"));
}

// The name comes from the URL that gave the body; by today's rules
// (collisions, device names) and before anything stands in the folder.
TEST_F(E2EDownloadEngine, NamedByTheFinalUrlAfterRedirects) {
  rig::HttpResource latest;
  latest.location = http.Url("/files/tool-2.1.zip");
  http.Serve("/pub/latest", latest);
  http.Serve("/files/tool-2.1.zip", "zip bytes");
  rig::HttpResource device;
  device.location = "/files/CON";
  http.Serve("/pub/console", device);
  http.Serve("/files/CON", "\x1b[2J");
  StartService();
  const DWORD first = Start(http.Url("/pub/latest"));
  ASSERT_NE(first, 0u);
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{first, wire::kDownloadOk}));
  const DWORD second = Start(http.Url("/pub/latest"));
  ASSERT_NE(second, 0u);
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{second, wire::kDownloadOk}));
  const DWORD refused = Start(http.Url("/pub/console"));
  ASSERT_NE(refused, 0u);
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{refused, wire::kDownloadNameRefused}));
  EXPECT_EQ(FileName(first), Downloads() + "tool-2.1.zip");
  EXPECT_EQ(FileName(second), Downloads() + "tool-2.1-1.zip");
  EXPECT_EQ(FileName(refused), "");
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(Downloads() + "tool-2.1-1.zip", &got));
  EXPECT_EQ(got, "zip bytes");
  EXPECT_THAT(Listing(Downloads()),
              UnorderedElementsAre("tool-2.1.zip", "tool-2.1-1.zip", ".zx-numbers"));
}

// A failure, a cancel of a running download and one of a queued download:
// nothing of theirs is left in the folder.
TEST_F(E2EDownloadEngine, FailuresAndCancelsLeaveNothingBehind) {
  http.Serve("/pub/gone.bin", "", rig::HttpMode::NotFound);
  http.Serve("/pub/cut.bin", std::string(50000, 'c'), rig::HttpMode::DropMidBody);
  http.Serve("/pub/slow.bin", Generated(3, 1u << 20, 200, 1024));
  StartService({"--retries 0", "--max-downloads 2"});
  const DWORD gone = Start(http.Url("/pub/gone.bin"));
  const DWORD cut = Start(http.Url("/pub/cut.bin"));
  ASSERT_NE(gone, 0u);
  ASSERT_NE(cut, 0u);
  std::map<WPARAM, LPARAM> ended;
  for (const rig::Completion& c : window.Await(2)) ended[c.number] = c.outcome;
  EXPECT_EQ(ended[gone], static_cast<LPARAM>(wire::kDownloadHttpNotFound));
  EXPECT_EQ(ended[cut], static_cast<LPARAM>(wire::kDownloadCutShort));
  const DWORD running = Start(http.Url("/pub/slow.bin"));
  const DWORD alsoRunning = Start(http.Url("/pub/slow.bin"));
  const DWORD queued = Start(http.Url("/pub/slow.bin"));
  ASSERT_TRUE(AwaitPartial(running));
  ASSERT_TRUE(AwaitPartial(alsoRunning));
  // Two downloads of one URL at once: a partial file each.
  EXPECT_NE(FileName(running), FileName(alsoRunning));
  EXPECT_EQ(FileName(queued), "");
  EXPECT_EQ(lib.cancel(queued), wire::kOleDone);
  EXPECT_EQ(lib.cancel(running), wire::kOleDone);
  EXPECT_EQ(lib.cancel(alsoRunning), wire::kOleDone);
  ended.clear();
  for (const rig::Completion& c : window.Await(3)) ended[c.number] = c.outcome;
  EXPECT_EQ(ended.size(), 3u);
  for (DWORD n : {running, alsoRunning, queued})
    EXPECT_EQ(ended[n], static_cast<LPARAM>(wire::kDownloadCancelled)) << n;
  // A cancelled thread removes its files as it winds down.
  const DWORD start = GetTickCount();
  while (Listing(Downloads()).size() > 1 && GetTickCount() - start < e2e::kBoundMs) Sleep(20);
  EXPECT_THAT(Listing(Downloads()), ElementsAre(".zx-numbers"));
  EXPECT_EQ(service->Stop(), 0u);
  EXPECT_THAT(Listing(Downloads()), ElementsAre(".zx-numbers"));
  size_t asked = 0;
  for (const rig::HttpRequest& r : http.log()) asked += r.path == "/pub/slow.bin" ? 1 : 0;
  EXPECT_EQ(asked, 2u);  // the queued one never started
}

// --max-downloads 1: the others wait in the order asked, a queued one is
// answered cancelled at once and never asked of the server, function 14
// finds nothing while one waits. The first holds its turn for 12 s, longer
// than the thread pool keeps an idle thread.
TEST_F(E2EDownloadEngine, QueueRunsInTheOrderAskedAndCancelsAQueuedOneAtOnce) {
  http.Serve("/q/a.bin", Generated(1, 120 * 1024, 100, 1024));
  http.Serve("/q/b.bin", Generated(2, 5000));
  http.Serve("/q/c.bin", Generated(3, 5000));
  http.Serve("/q/d.bin", Generated(4, 5000));
  StartService({"--max-downloads 1"});
  std::map<std::string, DWORD> number;
  for (const char* name : {"a", "b", "c", "d"})
    number[name] = Start(http.Url(std::string("/q/") + name + ".bin"));
  for (const auto& n : number) ASSERT_NE(n.second, 0u) << n.first;
  EXPECT_TRUE(service->Logged("download " + std::to_string(number["b"]) + ", queued (0 ahead)"));
  EXPECT_TRUE(service->Logged("download " + std::to_string(number["d"]) + ", queued (2 ahead)"));
  ASSERT_TRUE(AwaitPartial(number["a"]));
  EXPECT_EQ(FileName(number["b"]), "");
  EXPECT_EQ(lib.cancel(number["c"]), wire::kOleDone);
  const auto cancelled = window.Await(1);
  ASSERT_THAT(cancelled, ElementsAre(rig::Completion{number["c"], wire::kDownloadCancelled}));
  const auto rest = window.Await(3, 60000);
  EXPECT_THAT(rest, ElementsAre(rig::Completion{number["a"], wire::kDownloadOk},
                                rig::Completion{number["b"], wire::kDownloadOk},
                                rig::Completion{number["d"], wire::kDownloadOk}));
  EXPECT_THAT(http.requests(), ElementsAre("/q/a.bin", "/q/b.bin", "/q/d.bin"));
  EXPECT_EQ(rig::Sha256OfFile(Downloads() + "a.bin"), rig::Sha256OfGenerated(1, 0, 120 * 1024));
  EXPECT_EQ(rig::Sha256OfFile(Downloads() + "d.bin"), rig::Sha256OfGenerated(4, 0, 5000));
  EXPECT_THAT(Listing(Downloads()), UnorderedElementsAre("a.bin", "b.bin", "d.bin", ".zx-numbers"));
}

// Downloads held by a server that never answers take every turn; the next
// ones wait, and a cancel of a running one gives its turn to the first.
TEST_F(E2EDownloadEngine, AtMostMaxDownloadsRun) {
  http.Serve("/pub/mute.bin", "", rig::HttpMode::NeverAnswer);
  StartService({"--max-downloads 3", "--stall-timeout 120"});
  std::vector<DWORD> numbers;
  for (int i = 0; i < 5; ++i) numbers.push_back(Start(http.Url("/pub/mute.bin")));
  for (DWORD n : numbers) ASSERT_NE(n, 0u);
  DWORD start = GetTickCount();
  while (http.requests().size() < 3 && GetTickCount() - start < e2e::kBoundMs) Sleep(20);
  EXPECT_EQ(http.requests().size(), 3u);
  EXPECT_TRUE(service->Logged("download " + std::to_string(numbers[3]) + ", queued (0 ahead)"));
  EXPECT_TRUE(service->Logged("download " + std::to_string(numbers[4]) + ", queued (1 ahead)"));
  EXPECT_EQ(http.peakAnswering(), 3u);
  EXPECT_EQ(lib.cancel(numbers[0]), wire::kOleDone);
  start = GetTickCount();
  while (http.requests().size() < 4 && GetTickCount() - start < e2e::kBoundMs) Sleep(20);
  EXPECT_EQ(http.requests().size(), 4u);
  EXPECT_EQ(lib.cancelAll(), wire::kOleDone);
  const auto done = window.Await(5);
  ASSERT_EQ(done.size(), 5u);
  for (const rig::Completion& c : done)
    EXPECT_EQ(c.outcome, static_cast<LPARAM>(wire::kDownloadCancelled)) << c.number;
  // The one still queued was dropped, never asked of the server.
  EXPECT_EQ(http.requests().size(), 4u);
}

// A clean stop drops the queue (its waits answered cancelled) and keeps the
// running download's partial file, which the next run resumes when asked.
TEST_F(E2EDownloadEngine, StopDropsTheQueueAndKeepsAResumablePartialFile) {
  const uint64_t size = 6u << 20;
  http.Serve("/s/first.bin", Generated(51, size, 30));
  http.Serve("/s/second.bin", Generated(52, 1000));
  StartService({"--max-downloads 1"});
  const DWORD first = Start(http.Url("/s/first.bin"));
  const DWORD second = Start(http.Url("/s/second.bin"));
  ASSERT_TRUE(AwaitPartial(first, 1));
  EXPECT_EQ(service->Stop(), 0u);
  const auto done = window.Await(2);
  EXPECT_THAT(done, UnorderedElementsAre(rig::Completion{first, wire::kDownloadCancelled},
                                         rig::Completion{second, wire::kDownloadCancelled}));
  const std::string base = zxservice::PartialBase(http.Url("/s/first.bin"), 0);
  EXPECT_THAT(Listing(Downloads()), UnorderedElementsAre(base + ".part", base + ".url", ".zx-numbers"));
  const uint64_t have = rig::FileSize(Downloads() + base + ".part");
  EXPECT_THAT(http.requests(), ElementsAre("/s/first.bin"));

  http.Serve("/s/first.bin", Generated(51, size));
  StartService();
  const DWORD again = Start(http.Url("/s/first.bin"));
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{again, wire::kDownloadOk}));
  EXPECT_EQ(rig::Sha256OfFile(Downloads() + "first.bin"), rig::Sha256OfGenerated(51, 0, size));
  const std::vector<rig::HttpRequest> log = http.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].range, "bytes=" + std::to_string(have) + "-");
  EXPECT_EQ(log[1].ifRange, "\"seed51\"");
  EXPECT_THAT(Listing(Downloads()), UnorderedElementsAre("first.bin", ".zx-numbers"));
}

// 200 asked at once with the default five turns: every one is accepted and
// ends whole, each under a name of its own.
TEST_F(E2EDownloadEngine, TwoHundredAskedAtOnceAllEndWhole) {
  for (int f = 0; f < 20; ++f) http.Serve("/many/f" + std::to_string(f) + ".dat", Generated(100 + f, 1024));
  StartService({"--max-downloads 5"});
  std::set<DWORD> numbers;
  for (int round = 0; round < 10; ++round) {
    for (int f = 0; f < 20; ++f) numbers.insert(Start(http.Url("/many/f" + std::to_string(f) + ".dat")));
  }
  ASSERT_EQ(numbers.size(), 200u);
  ASSERT_EQ(numbers.count(0), 0u);
  const auto done = window.Await(200, kLongBoundMs);
  ASSERT_EQ(done.size(), 200u);
  for (const rig::Completion& c : done)
    EXPECT_EQ(c.outcome, static_cast<LPARAM>(wire::kDownloadOk)) << "download " << c.number;
  std::set<std::string> expected = {".zx-numbers"};
  for (int f = 0; f < 20; ++f) {
    const std::string stem = "f" + std::to_string(f);
    const std::string sha = rig::Sha256OfGenerated(100 + f, 0, 1024);
    for (int k = 0; k < 10; ++k) {
      const std::string name = k == 0 ? stem + ".dat" : stem + "-" + std::to_string(k) + ".dat";
      expected.insert(name);
      EXPECT_EQ(rig::Sha256OfFile(Downloads() + name), sha) << name;
    }
  }
  EXPECT_EQ(Listing(Downloads()), expected);
}

// A number from before a restart names nothing, after a clean stop and
// after a kill alike: function 11 answers unknown-download, 14 and 12 fail.
TEST_F(E2EDownloadEngine, NumbersAreNeverReusedAcrossRestarts) {
  http.Serve("/pub/one.txt", "one");
  StartService();
  const DWORD first = Start(http.Url("/pub/one.txt"));
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{first, wire::kDownloadOk}));
  EXPECT_EQ(RawWait(first), std::make_pair(uint32_t{wire::kStatusEnded}, uint32_t{wire::kDownloadOk}));
  EXPECT_EQ(service->Stop(), 0u);

  StartService();
  const DWORD second = Start(http.Url("/pub/one.txt"));
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{second, wire::kDownloadOk}));
  EXPECT_GT(second, first);
  EXPECT_EQ(RawWait(first), std::make_pair(uint32_t{wire::kStatusUnknownDownload}, 0u));
  EXPECT_EQ(FileName(first), "");
  EXPECT_EQ(lib.cancel(first), wire::kOleFailed);
  EXPECT_EQ(FileName(second), Downloads() + "one-1.txt");
  service->Kill();

  StartService();
  const DWORD third = Start(http.Url("/pub/one.txt"));
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{third, wire::kDownloadOk}));
  EXPECT_GT(third, second);
  EXPECT_EQ(RawWait(second), std::make_pair(uint32_t{wire::kStatusUnknownDownload}, 0u));
  EXPECT_EQ(FileName(second), "");
  printf("figure: download numbers across restarts: %lu, %lu (after a stop), %lu (after a kill)\n",
         first, second, third);
}

// Killed while two downloads run: no partial file under a final name; asked
// again, the restarted service resumes each with a Range from the bytes on
// disk, guarded by its validator (an ETag, a Last-Modified), and the files
// come out whole.
TEST_F(E2EDownloadEngine, KilledWhileRunningResumesWhenAskedAgain) {
  const uint64_t size = 8u << 20;
  rig::HttpResource tagged = Generated(21, size, 50);
  rig::HttpResource dated = Generated(22, size, 50);
  dated.content.etag.clear();
  dated.content.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
  http.Serve("/r/tagged.bin", tagged);
  http.Serve("/r/dated.bin", dated);
  StartService();
  const DWORD a = Start(http.Url("/r/tagged.bin"));
  const DWORD b = Start(http.Url("/r/dated.bin"));
  ASSERT_TRUE(AwaitPartial(a, 1));
  ASSERT_TRUE(AwaitPartial(b, 1));
  service->Kill();
  // The library tells the host that the service went away.
  EXPECT_EQ(window.Await(2).size(), 2u);
  std::set<std::string> left = Listing(Downloads());
  EXPECT_EQ(left.count("tagged.bin") + left.count("dated.bin"), 0u);
  const std::string tagBase = zxservice::PartialBase(http.Url("/r/tagged.bin"), 0);
  const std::string dateBase = zxservice::PartialBase(http.Url("/r/dated.bin"), 0);
  EXPECT_THAT(left, UnorderedElementsAre(tagBase + ".part", tagBase + ".url", dateBase + ".part",
                                         dateBase + ".url", ".zx-numbers"));
  const uint64_t tagHave = rig::FileSize(Downloads() + tagBase + ".part");
  const uint64_t dateHave = rig::FileSize(Downloads() + dateBase + ".part");

  http.Serve("/r/tagged.bin", Generated(21, size));
  rig::HttpResource fast = Generated(22, size);
  fast.content.etag.clear();
  fast.content.lastModified = dated.content.lastModified;
  http.Serve("/r/dated.bin", fast);
  StartService();
  const DWORD a2 = Start(http.Url("/r/tagged.bin"));
  const DWORD b2 = Start(http.Url("/r/dated.bin"));
  std::map<WPARAM, LPARAM> ended;
  for (const rig::Completion& c : window.Await(2, 60000)) ended[c.number] = c.outcome;
  EXPECT_EQ(ended[a2], static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(ended[b2], static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(rig::Sha256OfFile(Downloads() + "tagged.bin"), rig::Sha256OfGenerated(21, 0, size));
  EXPECT_EQ(rig::Sha256OfFile(Downloads() + "dated.bin"), rig::Sha256OfGenerated(22, 0, size));
  EXPECT_THAT(Listing(Downloads()), UnorderedElementsAre("tagged.bin", "dated.bin", ".zx-numbers"));
  std::map<std::string, rig::HttpRequest> resumed;
  for (const rig::HttpRequest& r : http.log()) {
    if (!r.range.empty()) resumed[r.path] = r;
  }
  ASSERT_EQ(resumed.count("/r/tagged.bin"), 1u);
  ASSERT_EQ(resumed.count("/r/dated.bin"), 1u);
  // The bytes on disk at the kill, asked from where they end (a kill leaves
  // what was written: the partial file may have grown after it was measured).
  EXPECT_EQ(resumed["/r/tagged.bin"].ifRange, "\"seed21\"");
  EXPECT_EQ(resumed["/r/dated.bin"].ifRange, "Tue, 01 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(resumed["/r/tagged.bin"].range, "bytes=" + std::to_string(tagHave) + "-");
  EXPECT_EQ(resumed["/r/dated.bin"].range, "bytes=" + std::to_string(dateHave) + "-");
  EXPECT_EQ(resumed["/r/tagged.bin"].status, 206);
  EXPECT_TRUE(service->Logged("download " + std::to_string(a2) + " resumes " + tagBase +
                              ".part from byte " + std::to_string(tagHave) +
                              " (validator \"seed21\")"));
}

// A 206 need not repeat the validators its range was asked with: the bytes
// it brings stay guarded by the first answer's, so a service stopped while
// it streams keeps the partial file, and the next run resumes it.
TEST_F(E2EDownloadEngine, AResumeAnsweredWithoutValidatorsCanBeResumedAgain) {
  const uint64_t size = 8u << 20, cut = 100000;
  rig::HttpResource slow = Generated(31, size, 50);
  slow.validatorsOn206 = false;
  slow.cutAt = cut;
  slow.cutTimes = 1;
  http.Serve("/v/file.bin", slow);
  const std::string url = http.Url("/v/file.bin");
  StartService();
  const DWORD first = Start(url);
  ASSERT_TRUE(service->AwaitLogged("download " + std::to_string(first) + ": resuming at byte " +
                                   std::to_string(cut)));
  ASSERT_TRUE(AwaitPartial(first, cut + (1u << 20)));
  EXPECT_EQ(service->Stop(), 0u);
  EXPECT_THAT(window.Await(1), ElementsAre(rig::Completion{first, wire::kDownloadCancelled}));
  const std::string base = zxservice::PartialBase(url, 0);
  EXPECT_THAT(Listing(Downloads()), UnorderedElementsAre(base + ".part", base + ".url", ".zx-numbers"));
  const uint64_t have = rig::FileSize(Downloads() + base + ".part");

  rig::HttpResource fast = Generated(31, size);
  fast.validatorsOn206 = false;
  http.Serve("/v/file.bin", fast);
  StartService();
  const DWORD second = Start(url);
  ASSERT_THAT(window.Await(1, 60000), ElementsAre(rig::Completion{second, wire::kDownloadOk}));
  EXPECT_EQ(rig::Sha256OfFile(Downloads() + "file.bin"), rig::Sha256OfGenerated(31, 0, size));
  EXPECT_TRUE(service->Logged("download " + std::to_string(second) + " resumes " + base +
                              ".part from byte " + std::to_string(have) + " (validator \"seed31\")"));
  ASSERT_FALSE(http.log().empty());
  EXPECT_EQ(http.log().back().range, "bytes=" + std::to_string(have) + "-");
  EXPECT_EQ(http.log().back().ifRange, "\"seed31\"");
  EXPECT_EQ(http.log().back().status, 206);
}

// A partial file from an earlier run whose server file changed since: the
// resume's If-Range fails, the server sends the whole new file, and that is
// what arrives. A partial file of another URL that shares the hash is left
// alone (the download takes the next slot).
TEST_F(E2EDownloadEngine, AResumeOfAChangedFileStartsAgainAndOtherUrlsAreLeftAlone) {
  const std::string folder = e2e::DefaultDownloads(env);
  rig::HttpResource changed = Generated(61, 300000);
  changed.content.etag = "\"new\"";
  http.Serve("/c/file.bin", changed);
  http.Serve("/c/other.bin", Generated(62, 2000));
  const std::string changedBase = zxservice::PartialBase(http.Url("/c/file.bin"), 0);
  ASSERT_TRUE(rig::WriteWholeFile(folder + changedBase + ".part", std::string(1000, 'o')));
  ASSERT_TRUE(rig::WriteWholeFile(
      folder + changedBase + ".url", zxservice::SidecarText(http.Url("/c/file.bin"), "\"old\"")));
  // Slot 0 of other.bin holds a partial file of another URL (as a hash collision would).
  const std::string otherBase = zxservice::PartialBase(http.Url("/c/other.bin"), 0);
  ASSERT_TRUE(rig::WriteWholeFile(folder + otherBase + ".part", "someone else's"));
  ASSERT_TRUE(rig::WriteWholeFile(folder + otherBase + ".url",
                                  zxservice::SidecarText("http://elsewhere/x.bin", "\"x\"")));
  StartService();
  const DWORD file = Start(http.Url("/c/file.bin"));
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{file, wire::kDownloadOk}));
  const DWORD other = Start(http.Url("/c/other.bin"));
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{other, wire::kDownloadOk}));
  EXPECT_EQ(rig::Sha256OfFile(folder + "file.bin"), rig::Sha256OfGenerated(61, 0, 300000));
  EXPECT_EQ(rig::Sha256OfFile(folder + "other.bin"), rig::Sha256OfGenerated(62, 0, 2000));
  const std::vector<rig::HttpRequest> log = http.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "bytes=1000-");
  EXPECT_EQ(log[0].ifRange, "\"old\"");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].range, "");
  std::string kept;
  ASSERT_TRUE(rig::ReadWholeFile(folder + otherBase + ".part", &kept));
  EXPECT_EQ(kept, "someone else's");
  EXPECT_THAT(Listing(folder), UnorderedElementsAre("file.bin", "other.bin", otherBase + ".part",
                                                    otherBase + ".url", ".zx-numbers"));
  service->Stop();
}

// At start the service removes what nobody can resume (a partial file with
// no whole sidecar, a sidecar alone) and what is older than --keep-partial;
// it keeps younger resumable ones and every other file.
TEST_F(E2EDownloadEngine, StalePartialFilesAreRemovedAtStart) {
  const std::string folder = e2e::DefaultDownloads(env);
  const std::string oldBase = zxservice::PartialBase("http://old.example/a.bin", 0);
  const std::string youngBase = zxservice::PartialBase("http://young.example/b.bin", 0);
  const std::string bareBase = zxservice::PartialBase("http://bare.example/c.bin", 0);
  const std::string aloneBase = zxservice::PartialBase("http://alone.example/d.bin", 0);
  ASSERT_TRUE(rig::WriteWholeFile(folder + oldBase + ".part", "old bytes"));
  ASSERT_TRUE(rig::WriteWholeFile(folder + oldBase + ".url",
                                  zxservice::SidecarText("http://old.example/a.bin", "\"o\"")));
  ASSERT_TRUE(rig::WriteWholeFile(folder + youngBase + ".part", "young bytes"));
  ASSERT_TRUE(rig::WriteWholeFile(folder + youngBase + ".url",
                                  zxservice::SidecarText("http://young.example/b.bin", "\"y\"")));
  ASSERT_TRUE(rig::WriteWholeFile(folder + bareBase + ".part", "no sidecar"));
  ASSERT_TRUE(rig::WriteWholeFile(folder + aloneBase + ".url",
                                  zxservice::SidecarText("http://alone.example/d.bin", "\"d\"")));
  ASSERT_TRUE(rig::WriteWholeFile(folder + "keep.me", "the user's"));
  // Last written 25 hours ago: past --keep-partial 24.
  HANDLE f = CreateFileA((folder + oldBase + ".part").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= 25ull * 3600 * 10000000;
  FILETIME old{t.LowPart, t.HighPart};
  ASSERT_TRUE(SetFileTime(f, nullptr, nullptr, &old));
  CloseHandle(f);

  StartService({"--keep-partial 24"});
  ASSERT_TRUE(service->AwaitLogged("partial file " + oldBase +
                                   ".part removed: not asked for again within --keep-partial, "
                                   "http://old.example/a.bin"));
  EXPECT_TRUE(service->Logged("partial file " + bareBase +
                              ".part removed: it cannot be resumed (no validator kept)"));
  EXPECT_TRUE(service->Logged("partial file " + aloneBase +
                              ".url removed: its partial file is gone, http://alone.example/d.bin"));
  EXPECT_THAT(Listing(folder),
              UnorderedElementsAre(youngBase + ".part", youngBase + ".url", "keep.me"));
  service->Stop();
}

// A download folder on a disk of 2 MiB (a tmpfs the test run mounts, see
// tests/win32/e2e/small-disk): a body that does not fit ends disk-full and
// its partial file goes; one that fits arrives afterwards.
TEST_F(E2EDownloadEngine, FullDiskEndsTheDownloadAndRemovesItsPartialFile) {
  const std::string disk = rig::BuildDirectory() + "\\small-disk\\";
  if (!rig::FileExists(disk + ".small-disk"))
    GTEST_SKIP() << "no small disk mounted at " << disk << " (mounting a tmpfs needs root)";
  char name[32];
  snprintf(name, sizeof(name), "dl-%lu\\", GetCurrentProcessId());
  const std::string folder = disk + name;
  rig::RemoveTree(folder);
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  http.Serve("/pub/huge.bin", Generated(31, 8u << 20));
  http.Serve("/pub/small.bin", Generated(32, 100000));
  StartService({"--retries 0"}, folder);
  const DWORD huge = Start(http.Url("/pub/huge.bin"));
  ASSERT_NE(huge, 0u);
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{huge, wire::kDownloadDiskFull}));
  EXPECT_EQ(FileName(huge), "");
  EXPECT_TRUE(service->AwaitLogged("download " + std::to_string(huge) +
                                   " ended: disk full (HTTP 200, "));
  EXPECT_TRUE(service->Logged("-> value 14 (disk-full)"));
  EXPECT_THAT(Listing(folder), ElementsAre(".zx-numbers"));
  const DWORD small = Start(http.Url("/pub/small.bin"));
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{small, wire::kDownloadOk}));
  EXPECT_EQ(rig::Sha256OfFile(folder + "small.bin"), rig::Sha256OfGenerated(32, 0, 100000));
  EXPECT_THAT(Listing(folder), UnorderedElementsAre("small.bin", ".zx-numbers"));
  service->Stop();
  rig::RemoveTree(folder);
}

}  // namespace
