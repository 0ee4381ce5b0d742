// The download engine's rules, natively and fast, on a folder in memory, a
// clock that jumps and a scripted web (engine_rig.h): the queue's order and
// bounds, the turns, which ends are tried again, where a resume starts and
// under which validator, a 200 to a Range, a 416, the final name after
// redirects, the numbers reserved before they are handed out, what a stop
// and a cancel leave in the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "service/engine/download_files.h"
#include "service/engine/download_naming.h"
#include "wire/values.h"

namespace {

using namespace zxservice;
using namespace enginerig;

const char kUrl[] = "http://h/f.bin";
const char kEtag[] = "ETag: \"v1\"";

std::string PartOf(const std::string& url, unsigned slot = 0) {
  return PartialBase(url, slot) + kPartialSuffix;
}
std::string SidecarOf(const std::string& url, unsigned slot = 0) {
  return PartialBase(url, slot) + kSidecarSuffix;
}

// The files of the folder that are the engine's own (partial files, sidecars).
size_t EngineFiles(MemoryFolder& folder) {
  size_t n = 0;
  for (const auto& f : folder.Files()) {
    std::string base;
    if (ClassifyEngineFile(f.first, &base) != EngineFile::None) ++n;
  }
  return n;
}

Answer Held(Answer a) {
  a.hold = true;
  return a;
}

Answer Redirect(const std::string& location) {
  Answer a;
  a.head = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0";
  return a;
}

// ---- The queue and the turns ---------------------------------------------------

TEST(ServiceEngineQueue, RunsInTheOrderAskedWithinItsBounds) {
  EngineOptions o = EngineUnderTest::Options();
  o.maxDownloads = 1;
  o.maxQueued = 2;
  EngineUnderTest e(o);
  for (const char* url : {"http://h/a", "http://h/b", "http://h/c"})
    e.web.Serve(url, {Held(Ok(url))});
  const StartOutcome a = e.engine().Start("http://h/a", "", kHost);
  ASSERT_TRUE(e.web.AwaitRequests(1));
  const StartOutcome b = e.engine().Start("http://h/b", "", kHost);
  const StartOutcome c = e.engine().Start("http://h/c", "", kHost);
  EXPECT_TRUE(a.accepted && !a.queued);
  EXPECT_TRUE(b.accepted && b.queued);
  EXPECT_EQ(b.ahead, 0u);
  EXPECT_TRUE(c.accepted && c.queued);
  EXPECT_EQ(c.ahead, 1u);
  const StartOutcome d = e.engine().Start("http://h/d", "", kHost);
  EXPECT_FALSE(d.accepted);
  EXPECT_EQ(d.text, "the download queue is full (2 waiting)");
  e.web.Release();
  for (const StartOutcome& s : {a, b, c}) EXPECT_EQ(e.AwaitValue(s.number), wire::kDownloadOk);
  const std::vector<Request> asked = e.web.Requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].url, "http://h/a");
  EXPECT_EQ(asked[1].url, "http://h/b");
  EXPECT_EQ(asked[2].url, "http://h/c");
  EXPECT_EQ(e.folder.Bytes("c"), "http://h/c");
}

TEST(ServiceEngineQueue, NoMoreRunThanTheTurnsAndACancelFreesOne) {
  EngineUnderTest e;  // two turns
  for (const char* url : {"http://h/a", "http://h/b", "http://h/c"})
    e.web.Serve(url, {Held(Ok("x"))});
  const uint32_t a = e.Start("http://h/a");
  const uint32_t b = e.Start("http://h/b");
  const StartOutcome c = e.engine().Start("http://h/c", "", kHost);
  EXPECT_TRUE(c.queued);
  ASSERT_TRUE(e.web.AwaitRequests(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(e.web.Requests().size(), 2u);
  // The cancelled one's turn goes to the queue at once.
  EXPECT_TRUE(e.engine().Cancel(a, kHost));
  EXPECT_EQ(e.AwaitValue(a), wire::kDownloadCancelled);
  ASSERT_TRUE(e.web.AwaitRequests(3));
  EXPECT_EQ(e.web.Requests()[2].url, "http://h/c");
  e.web.Release();
  EXPECT_EQ(e.AwaitValue(b), wire::kDownloadOk);
  EXPECT_EQ(e.AwaitValue(c.number), wire::kDownloadOk);
  EXPECT_FALSE(e.engine().Cancel(a, kHost));  // ended already
}

TEST(ServiceEngineQueue, OneCancelledWhileItWaitsIsNeverAsked) {
  EngineOptions o = EngineUnderTest::Options();
  o.maxDownloads = 1;
  EngineUnderTest e(o);
  e.web.Serve("http://h/a", {Held(Ok("x"))});
  const uint32_t a = e.Start("http://h/a");
  const uint32_t b = e.Start("http://h/b");
  ASSERT_TRUE(e.web.AwaitRequests(1));
  EXPECT_TRUE(e.engine().Cancel(b, kHost));
  EXPECT_EQ(e.AwaitValue(b), wire::kDownloadCancelled);
  e.web.Release();
  EXPECT_EQ(e.AwaitValue(a), wire::kDownloadOk);
  EXPECT_EQ(e.web.Requests().size(), 1u);
  std::string path;
  EXPECT_FALSE(e.engine().FilePath(b, kHost, &path));
}

TEST(ServiceEngineQueue, RefusesWhatItCannotHold) {
  EngineUnderTest e;
  e.budget.SetLimit(64);
  StartOutcome s = e.engine().Start(kUrl, "", kHost);
  EXPECT_FALSE(s.accepted);
  EXPECT_EQ(s.text, "the service is at its memory budget");
  e.budget.SetLimit(1 << 20);
  s = e.engine().Start("http://h/" + std::string(kMaxUrlLength, 'u'), "", kHost);
  EXPECT_FALSE(s.accepted);
  EXPECT_EQ(s.text, "URL longer than 8192 bytes");
  // A record that has ended keeps only its number, value and path.
  e.web.Serve(kUrl, {Ok("data")});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadOk);
  EXPECT_LT(e.budget.held(), 256u + sizeof(std::string) * 8);
}

TEST(ServiceEngineQueue, AThreadThatCannotStartFailsTheDownload) {
  EngineUnderTest e;
  e.threads.FailStarts(true);
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadWriteFailed);
  EXPECT_TRUE(e.Logged("download 1 failed: cannot start a download thread (error 8)"));
}

// ---- What is tried again -------------------------------------------------------

struct RetryCase {
  const char* label;
  std::vector<Answer> answers;
  size_t requests;  // with --retries 2: at most 3
  uint32_t value;
};
class ServiceEngineRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ServiceEngineRetry, TriesAgainOnlyWhatNetworksDo) {
  EngineUnderTest e;
  e.web.Serve(kUrl, GetParam().answers);
  EXPECT_EQ(e.Download(kUrl), GetParam().value);
  EXPECT_EQ(e.web.Requests().size(), GetParam().requests);
  // A failed download leaves nothing in the folder.
  if (GetParam().value != wire::kDownloadOk) EXPECT_EQ(EngineFiles(e.folder), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Service, ServiceEngineRetry,
    ::testing::Values(
        RetryCase{"Busy", {Status(503), Ok("data")}, 2, wire::kDownloadOk},
        RetryCase{"BusyEveryTime", {Status(503)}, 3, wire::kDownloadHttpStatus},
        RetryCase{"TooManyRequests", {Status(429), Status(504), Ok("data")}, 3, wire::kDownloadOk},
        RetryCase{"NotFound", {Status(404), Ok("data")}, 1, wire::kDownloadHttpNotFound},
        RetryCase{"Forbidden", {Status(403), Ok("data")}, 1, wire::kDownloadHttpStatus},
        RetryCase{"NotImplemented", {Status(501), Ok("data")}, 1, wire::kDownloadHttpStatus},
        // Without a Range a 416 is a status like any other.
        RetryCase{"RangeNotSatisfiable", {Status(416), Ok("data")}, 1, wire::kDownloadHttpStatus},
        RetryCase{"NoConnection",
                  {Ended(Ok("data"), Answer::End::kNoConnection, 0), Ok("data")}, 2,
                  wire::kDownloadOk},
        RetryCase{"NeverAConnection", {Ended(Ok("data"), Answer::End::kNoConnection, 0)}, 3,
                  wire::kDownloadConnectFailed},
        RetryCase{"Dropped", {Ended(Ok("data"), Answer::End::kDropped, 2), Ok("data")}, 2,
                  wire::kDownloadOk},
        RetryCase{"Stalled", {Ended(Ok("data"), Answer::End::kStalled, 2)}, 3,
                  wire::kDownloadStalled},
        RetryCase{"CutShort", {Ended(Ok("data"), Answer::End::kCut, 2)}, 3,
                  wire::kDownloadCutShort},
        // A 206 to a request without a Range answers nothing that was asked.
        RetryCase{"PartialUnasked", {Partial("data", 0, 4), Ok("data")}, 1,
                  wire::kDownloadBadResponse}),
    [](const ::testing::TestParamInfo<RetryCase>& p) { return std::string(p.param.label); });

TEST(ServiceEngineRetry, RetryAfterReplacesTheBackoffWithinTheRetryTime) {
  EngineUnderTest e;
  e.web.Serve(kUrl, {Status(503, "Retry-After: 2"), Ok("data")});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadOk);
  EXPECT_TRUE(e.Logged("download 1: attempt 2 of 3 in 2.0 s after HTTP 503 (Retry-After)"));
  EXPECT_GE(e.clock.slept(), 2000u);

  // One that would end past --retry-time ends the download at once.
  EngineOptions o = EngineUnderTest::Options();
  o.retryTimeMs = 1000;
  EngineUnderTest short_(o);
  short_.web.Serve(kUrl, {Status(503, "Retry-After: 5"), Ok("data")});
  EXPECT_EQ(short_.Download(kUrl), wire::kDownloadHttpStatus);
  EXPECT_EQ(short_.web.Requests().size(), 1u);
}

TEST(ServiceEngineRetry, ARedirectOffTheUrlPathsServerIsRefused) {
  EngineUnderTest e;
  e.web.Serve("http://h/p/f.bin", {Redirect("http://other/f.bin")});
  e.web.Serve("http://other/f.bin", {Ok("data")});
  EXPECT_EQ(e.Download("http://h/p/f.bin", "http://h/p/"), wire::kDownloadRedirectRefused);
  EXPECT_EQ(e.web.Requests().size(), 1u);
  // A full URL follows it.
  EXPECT_EQ(e.Download("http://h/p/f.bin"), wire::kDownloadOk);
}

// ---- Where a resume starts, and under which validator -----------------------------

struct ResumeCase {
  const char* label;
  std::string headers;  // of the first answer, cut after 4 of 10 bytes
  uint64_t from;        // where the second attempt starts
  std::string ifRange;
};
class ServiceEngineResume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ServiceEngineResume, AsksTheRestGuardedByTheBytesValidator) {
  const ResumeCase& c = GetParam();
  EngineUnderTest e;
  const std::string body = "0123456789";
  Answer rest = c.from == 0 ? Ok(body, c.headers) : Partial(body.substr(4), 4, 10, c.headers);
  e.web.Serve(kUrl, {Ended(Ok(body, c.headers), Answer::End::kCut, 4), rest});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadOk);
  const std::vector<Request> asked = e.web.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].from, 0u);
  EXPECT_EQ(asked[1].from, c.from);
  EXPECT_EQ(asked[1].ifRange, c.ifRange);
  if (c.from != 0) {
    EXPECT_EQ(asked[1].knownTotal, 10u);  // a 206 of another total would not fit
    EXPECT_TRUE(e.Logged("download 1: resuming at byte 4 (If-Range " + c.ifRange + ")"));
  }
  EXPECT_EQ(e.folder.Bytes("f.bin"), body);
  EXPECT_EQ(EngineFiles(e.folder), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Service, ServiceEngineResume,
    ::testing::Values(
        ResumeCase{"StrongEtag", kEtag, 4, "\"v1\""},
        ResumeCase{"WeakEtagButADate",
                   "ETag: W/\"w\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT", 4,
                   "Sun, 06 Nov 1994 08:49:37 GMT"},
        ResumeCase{"EtagBeforeTheDate",
                   "ETag: \"v1\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT", 4, "\"v1\""},
        // Nothing would guard the bytes against a changed file: from 0.
        ResumeCase{"NoValidator", "", 0, ""},
        ResumeCase{"WeakEtagOnly", "ETag: W/\"w\"", 0, ""},
        ResumeCase{"RangesRefused", "ETag: \"v1\"\r\nAccept-Ranges: none", 0, ""}),
    [](const ::testing::TestParamInfo<ResumeCase>& p) { return std::string(p.param.label); });

TEST(ServiceEngineResume, A200ToARangeStartsTheFileAgainFromZero) {
  EngineUnderTest e;
  e.web.Serve(kUrl, {Ended(Ok("0123456789", kEtag), Answer::End::kCut, 4),
                     Ok("ABCDEFGHIJKL", "ETag: \"v2\"")});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadOk);
  EXPECT_EQ(e.web.Requests()[1].from, 4u);
  EXPECT_TRUE(e.Logged("download 1: HTTP 200 sends the whole file, starting again from byte 0"));
  EXPECT_EQ(e.folder.Bytes("f.bin"), "ABCDEFGHIJKL");
}

// An earlier run of this service left the bytes of kUrl with the validator "v1".
void LeaveAPartialFile(EngineUnderTest& e, const std::string& bytes) {
  e.folder.Put(PartOf(kUrl), bytes);
  e.folder.Put(SidecarOf(kUrl), e.SignedSidecar(kUrl, "\"v1\"", bytes.size()));
}

TEST(ServiceEngineResume, ResumesThePartialFileAnEarlierRunLeft) {
  EngineUnderTest e;
  LeaveAPartialFile(e, "01234");
  e.web.Serve(kUrl, {Partial("56789", 5, 10, kEtag)});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadOk);
  EXPECT_TRUE(e.Logged("download 1 resumes " + PartOf(kUrl) + " from byte 5 (validator \"v1\")"));
  ASSERT_EQ(e.web.Requests().size(), 1u);
  EXPECT_EQ(e.web.Requests()[0].from, 5u);
  EXPECT_EQ(e.web.Requests()[0].ifRange, "\"v1\"");
  EXPECT_EQ(e.folder.Bytes("f.bin"), "0123456789");
  EXPECT_FALSE(e.folder.Has(PartOf(kUrl)));
  EXPECT_FALSE(e.folder.Has(SidecarOf(kUrl)));
}

TEST(ServiceEngineResume, A416OfTheSameTotalMeansTheBytesOnDiskAreTheWholeFile) {
  EngineUnderTest e;
  LeaveAPartialFile(e, "0123456789");
  e.web.Serve(kUrl, {Status(416, "Content-Range: bytes */10"), Ok("never")});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadOk);
  EXPECT_TRUE(e.Logged("download 1: the 10 bytes on disk are the whole file (HTTP 416)"));
  EXPECT_EQ(e.web.Requests().size(), 1u);
  EXPECT_EQ(e.folder.Bytes("f.bin"), "0123456789");
}

TEST(ServiceEngineResume, A416OfAnotherTotalStartsAgainInTheSameAttempt) {
  EngineOptions o = EngineUnderTest::Options();
  o.retries = 0;  // not a retry
  EngineUnderTest e(o);
  LeaveAPartialFile(e, "0123456789");
  e.web.Serve(kUrl, {Status(416, "Content-Range: bytes */20"), Ok("ABCDEFGHIJKLMNOPQRST")});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadOk);
  EXPECT_TRUE(e.Logged(
      "download 1: HTTP 416, the bytes on disk are not of this file: starting again from byte 0"));
  const std::vector<Request> asked = e.web.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].from, 10u);
  EXPECT_EQ(asked[1].from, 0u);
  EXPECT_EQ(asked[1].ifRange, "");
  EXPECT_EQ(e.folder.Bytes("f.bin"), "ABCDEFGHIJKLMNOPQRST");
}

TEST(ServiceEngineResume, ASlotHeldByAnotherUrlOrProcessIsNotTaken) {
  EngineUnderTest e;
  // Slot 0 holds another URL's bytes (a hash that collides), slot 1 another
  // process's open file: the download takes slot 2, and leaves both alone.
  e.folder.Put(PartOf(kUrl, 0), "other");
  e.folder.Put(SidecarOf(kUrl, 0), e.SignedSidecar("http://h/other", "\"o\"", 5));
  e.folder.HoldElsewhere(PartOf(kUrl, 1));
  e.web.Serve(kUrl, {Held(Ok("data"))});
  const uint32_t n = e.Start(kUrl);
  ASSERT_TRUE(e.web.AwaitRequests(1));
  std::string path;
  ASSERT_TRUE(e.engine().FilePath(n, kHost, &path));
  EXPECT_EQ(path, "C:\\dl\\" + PartOf(kUrl, 2));
  EXPECT_EQ(e.web.Requests()[0].from, 0u);
  e.web.Release();
  EXPECT_EQ(e.AwaitValue(n), wire::kDownloadOk);
  EXPECT_EQ(e.folder.Bytes(PartOf(kUrl, 0)), "other");
  EXPECT_TRUE(e.folder.Has(SidecarOf(kUrl, 0)));
}

// ---- The final name ------------------------------------------------------------

TEST(ServiceEngineName, IsTheFinalUrlsAfterTheRedirects) {
  EngineUnderTest e;
  e.web.Serve("http://h/get?id=1", {Redirect("/files/report.pdf")});
  e.web.Serve("http://h/files/report.pdf", {Ok("pdf")});
  const uint32_t n = e.Start("http://h/get?id=1");
  EXPECT_EQ(e.AwaitValue(n), wire::kDownloadOk);
  EXPECT_EQ(e.folder.Bytes("report.pdf"), "pdf");
  std::string path;
  ASSERT_TRUE(e.engine().FilePath(n, kHost, &path));
  EXPECT_EQ(path, "C:\\dl\\report.pdf");
  EXPECT_TRUE(e.Logged("download 1 ended: C:\\dl\\report.pdf, 3 bytes, HTTP 200 -> value 0 (ok)"));
}

TEST(ServiceEngineName, ADeviceAfterTheRedirectsIsRefusedAndLeavesNoFile) {
  EngineUnderTest e;
  e.web.Serve("http://h/get", {Redirect("/CON")});
  e.web.Serve("http://h/CON", {Ok("data")});
  EXPECT_EQ(e.Download("http://h/get"), wire::kDownloadNameRefused);
  EXPECT_EQ(EngineFiles(e.folder), 0u);
  EXPECT_FALSE(e.folder.Has("CON"));
}

TEST(ServiceEngineName, IsRefusedBeforeAnyRequestWhenTheUrlGivesNone) {
  EngineUnderTest e;
  EXPECT_EQ(e.Download("http://h/dir/"), wire::kDownloadNameRefused);
  EXPECT_EQ(e.Download("relative.bin"), wire::kDownloadBadUrl);
  EXPECT_EQ(e.Download("http://h/f.bin", "http://other/"), wire::kDownloadNameRefused);
  EXPECT_TRUE(e.web.Requests().empty());
  EXPECT_TRUE(e.Logged("download 2 ended: bad URL (HTTP 0, 0 bytes, error 0) -> value 8 (bad-url)"));
}

TEST(ServiceEngineName, ATakenNameGetsTheNextFreeNumberNeverReplacingIt) {
  EngineUnderTest e;
  e.folder.Put("a.txt", "mine");
  e.folder.Put("a-1.txt", "mine too");
  e.web.Serve("http://h/a.txt", {Ok("new")});
  EXPECT_EQ(e.Download("http://h/a.txt"), wire::kDownloadOk);
  EXPECT_EQ(e.folder.Bytes("a.txt"), "mine");
  EXPECT_EQ(e.folder.Bytes("a-1.txt"), "mine too");
  EXPECT_EQ(e.folder.Bytes("a-2.txt"), "new");
}

TEST(ServiceEngineName, AMoveHeldUpByAReaderIsTriedAgain) {
  EngineUnderTest e;
  e.folder.RefuseMoves(kErrorSharingViolation, 3);
  e.web.Serve(kUrl, {Ok("data")});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadOk);
  EXPECT_EQ(e.folder.Bytes("f.bin"), "data");
  EXPECT_GE(e.clock.slept(), 300u);
  // Refused for good: the download fails and leaves nothing.
  e.folder.RefuseMoves(5, 1);
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadWriteFailed);
  EXPECT_EQ(EngineFiles(e.folder), 0u);
}

// ---- The folder's state --------------------------------------------------------

TEST(ServiceEngineFolder, AFullDiskEndsDiskFullAndGivesTheSpaceBack) {
  EngineUnderTest e;
  e.folder.SetDiskBytes(std::string("next 1001\n").size() + 4);  // the numbers file, and 4 bytes
  e.web.Serve(kUrl, {Ok("0123456789")});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadDiskFull);
  EXPECT_TRUE(e.Logged(
      "download 1 ended: disk full (HTTP 200, 4 bytes, error 112) -> value 14 (disk-full)"));
  EXPECT_EQ(EngineFiles(e.folder), 0u);
}

TEST(ServiceEngineFolder, AStopKeepsAPartialFileALaterRunCanResume) {
  for (const bool validator : {true, false}) {
    EngineUnderTest e;
    const std::string headers = validator ? kEtag : "";
    e.web.Serve(kUrl, {Ended(Ok("0123456789", headers), Answer::End::kDropped, 4),
                       Held(Partial("456789", 4, 10, headers))});
    const uint32_t n = e.Start(kUrl);
    ASSERT_TRUE(e.web.AwaitRequests(2));
    e.Stop();
    EXPECT_EQ(e.AwaitValue(n), wire::kDownloadCancelled);
    EXPECT_EQ(e.folder.Has(PartOf(kUrl)), validator) << validator;
    if (validator) {
      EXPECT_EQ(e.folder.Bytes(PartOf(kUrl)), "0123");
      // Its sidecar vouches for the four bytes, under this service's key.
      EXPECT_EQ(e.folder.Bytes(SidecarOf(kUrl)), e.SignedSidecar(kUrl, "\"v1\"", 4));
    } else {
      EXPECT_EQ(EngineFiles(e.folder), 0u);
    }
  }
}

TEST(ServiceEngineFolder, ACancelRemovesThePartialFile) {
  EngineUnderTest e;
  e.web.Serve(kUrl, {Ended(Ok("0123456789", kEtag), Answer::End::kDropped, 4),
                     Held(Partial("456789", 4, 10, kEtag))});
  const uint32_t n = e.Start(kUrl);
  ASSERT_TRUE(e.web.AwaitRequests(2));
  EXPECT_TRUE(e.engine().Cancel(n, kHost));
  EXPECT_EQ(e.AwaitValue(n), wire::kDownloadCancelled);
  // The waiters are answered at once; the thread removes the file as it winds down.
  ASSERT_TRUE(e.AwaitLogged("download 1 ended: cancelled"));
  EXPECT_EQ(EngineFiles(e.folder), 0u);
  EXPECT_FALSE(e.folder.Has("f.bin"));
}

TEST(ServiceEngineFolder, StalePartialFilesGoAndTheRestStay) {
  EngineUnderTest e;
  constexpr int64_t kHour = INT64_C(36000000000);  // file-time ticks
  e.clock.SetFileTime(200 * kHour);
  const std::string a = "http://h/a", b = "http://h/b", c = "http://h/c", d = "http://h/d";
  e.folder.Put(PartOf(a), "no sidecar", 200 * kHour);
  e.folder.Put(SidecarOf(b), e.SignedSidecar(b, "\"v\"", 3));
  e.folder.Put(PartOf(c), "old", 200 * kHour - 168 * kHour);
  e.folder.Put(SidecarOf(c), e.SignedSidecar(c, "\"v\"", 3));
  e.folder.Put(PartOf(d), "fresh", 200 * kHour - 167 * kHour);
  e.folder.Put(SidecarOf(d), e.SignedSidecar(d, "\"v\"", 5));
  e.engine().RemoveStalePartials();
  EXPECT_FALSE(e.folder.Has(PartOf(a)));
  EXPECT_FALSE(e.folder.Has(SidecarOf(b)));
  EXPECT_FALSE(e.folder.Has(PartOf(c)));
  EXPECT_FALSE(e.folder.Has(SidecarOf(c)));
  EXPECT_TRUE(e.folder.Has(PartOf(d)));
  EXPECT_TRUE(e.folder.Has(SidecarOf(d)));
  EXPECT_TRUE(e.Logged("partial file " + PartOf(a) + " removed: it cannot be resumed (no validator kept)"));
  EXPECT_TRUE(e.Logged("partial file " + SidecarOf(b) + " removed: its partial file is gone, " + b));
  EXPECT_TRUE(e.Logged("partial file " + PartOf(c) +
                       " removed: not asked for again within --keep-partial, " + c));
}

// ---- The connections ---------------------------------------------------------

// The connection each request came on.
std::vector<size_t> ConnectionsOf(const std::vector<Request>& requests) {
  std::vector<size_t> on;
  for (const Request& r : requests) on.push_back(r.connection);
  return on;
}

TEST(ServiceEngineConnections, DownloadsOneAfterAnotherShareAKeptConnection) {
  EngineUnderTest e;
  for (const char* url : {"http://h/a", "http://h/b", "http://h/c"}) e.web.Serve(url, {Ok(url)});
  e.web.Serve("http://other/d", {Ok("d")});
  for (const char* url : {"http://h/a", "http://h/b", "http://other/d", "http://h/c"})
    EXPECT_EQ(e.Download(url), wire::kDownloadOk) << url;
  EXPECT_EQ(ConnectionsOf(e.web.Requests()), (std::vector<size_t>{1, 1, 2, 1}));
  EXPECT_EQ(e.folder.Bytes("c"), "http://h/c");
}

TEST(ServiceEngineConnections, ARedirectAndA404KeepTheirConnection) {
  EngineUnderTest e;
  e.web.Serve("http://h/get", {Redirect("/files/report.pdf")});
  e.web.Serve("http://h/files/report.pdf", {Ok("pdf")});
  EXPECT_EQ(e.Download("http://h/get"), wire::kDownloadOk);
  EXPECT_EQ(e.Download("http://h/missing"), wire::kDownloadHttpNotFound);
  EXPECT_EQ(e.Download("http://h/files/report.pdf"), wire::kDownloadOk);
  EXPECT_EQ(ConnectionsOf(e.web.Requests()), (std::vector<size_t>{1, 1, 1, 1}));
}

TEST(ServiceEngineConnections, AServerThatClosedAnIdleConnectionCostsNoDownloadNorRetry) {
  EngineOptions o = EngineUnderTest::Options();
  o.retries = 0;  // a retry of the download would end it
  EngineUnderTest e(o);
  e.web.Serve("http://h/a", {Ok("a")});
  e.web.Serve("http://h/b", {Ok("b")});
  ASSERT_EQ(e.Download("http://h/a"), wire::kDownloadOk);
  e.web.CloseIdleConnections();
  EXPECT_EQ(e.Download("http://h/b"), wire::kDownloadOk);
  EXPECT_EQ(e.folder.Bytes("b"), "b");
  // The request on the closed connection never reached a server: it went again on a new one.
  EXPECT_EQ(ConnectionsOf(e.web.Requests()), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(e.web.client().counts().retriedOnNew, 1u);
  for (const std::string& line : e.Lines()) EXPECT_EQ(line.find("attempt"), std::string::npos) << line;
}

TEST(ServiceEngineConnections, AFailureOnANewConnectionIsTheAttemptsOwn) {
  EngineOptions o = EngineUnderTest::Options();
  o.retries = 0;
  EngineUnderTest e(o);
  e.web.Serve(kUrl, {Ended(Ok("data"), Answer::End::kNoConnection, 0), Ok("data")});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadConnectFailed);
  EXPECT_EQ(e.web.client().counts().retriedOnNew, 0u);
}

struct CloseCase {
  const char* label;
  std::string head;
  std::string body;
};
class ServiceEngineConnectionEnd : public ::testing::TestWithParam<CloseCase> {};
TEST_P(ServiceEngineConnectionEnd, AnAnswerThatEndsItsConnectionIsHonoured) {
  EngineUnderTest e;
  Answer closing;
  closing.head = GetParam().head;
  closing.body = GetParam().body;
  e.web.Serve("http://h/a", {closing});
  e.web.Serve("http://h/b", {Ok("b")});
  EXPECT_EQ(e.Download("http://h/a"), wire::kDownloadOk);
  EXPECT_EQ(e.folder.Bytes("a"), "data");
  EXPECT_EQ(e.Download("http://h/b"), wire::kDownloadOk);
  EXPECT_EQ(ConnectionsOf(e.web.Requests()), (std::vector<size_t>{1, 2}));
}
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceEngineConnectionEnd,
    ::testing::Values(
        CloseCase{"ConnectionClose", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close", "data"},
        CloseCase{"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive", "data"},
        CloseCase{"BodyToTheEnd", "HTTP/1.1 200 OK", "data"},
        CloseCase{"ChunkedClose", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close",
                  "4\r\ndata\r\n0\r\n\r\n"}),
    [](const ::testing::TestParamInfo<CloseCase>& p) { return std::string(p.param.label); });

// ---- Numbers -----------------------------------------------------------------------

TEST(ServiceEngineNumbers, AreReservedInTheFileBeforeTheyAreHandedOut) {
  EngineUnderTest e;
  e.engine().LoadNumbers();
  const StartOutcome s = e.engine().Start("relative", "", kHost);
  EXPECT_EQ(s.number, 1u);
  EXPECT_EQ(e.folder.Bytes(kNumbersFile), "next 1001\n");
  e.Stop();

  // The next run goes on after the block, and reserves the next one first.
  EngineUnderTest next;
  next.folder.Put(kNumbersFile, e.folder.Bytes(kNumbersFile));
  next.engine().LoadNumbers();
  EXPECT_EQ(next.engine().Start("relative", "", kHost).number, 1001u);
  EXPECT_EQ(next.folder.Bytes(kNumbersFile), "next 2001\n");
  EXPECT_EQ(next.engine().Start("relative", "", kHost).number, 1002u);
}

TEST(ServiceEngineNumbers, AFileThatIsNoNumbersFileOrCannotBeWrittenIsSaid) {
  EngineUnderTest e;
  e.folder.Put(kNumbersFile, "next x\n");
  e.engine().LoadNumbers();
  EXPECT_TRUE(e.Logged("C:\\dl\\.zx-numbers is not a numbers file: download numbers start at 1"));
  e.folder.RefuseSmallWrites(5);
  EXPECT_EQ(e.engine().Start("relative", "", kHost).number, 1u);
  EXPECT_TRUE(e.Logged("cannot keep the download numbers in C:\\dl\\.zx-numbers (error 5): after a "
                       "restart, numbers may name other downloads"));
}

}  // namespace
