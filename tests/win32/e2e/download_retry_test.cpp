// Downloads that meet what networks do, end to end from a host through the
// library: transient failures tried again (Retry-After honoured, back-offs
// bounded by --retries and --retry-time), a cut body resumed with Range and
// If-Range, a changed file or a 200 to a Range started again from 0, a 206
// that does not fit refused. Each test checks the value the host gets, the
// file's SHA-256 against its source, the requests the server saw, what
// stands in the download folder and the service's console lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "rig/http_server.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "rig/sha256.h"
#include "service/engine/download_files.h"
#include "wire/values.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr uint64_t kSize = 3 * 1024 * 1024 + 17;
constexpr uint64_t kCut = 1024 * 1024 + 123;
const char kDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

class E2EDownloadRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http.ok());
    ASSERT_NE(module, nullptr);
    ASSERT_NE(window.hwnd(), nullptr);
  }
  // The service with `options` (the rig adds --retry-delay 10 unless given).
  void StartService(const std::vector<std::string>& options = {}) {
    service = std::make_unique<e2e::ServiceProcess>(env, options);
    ASSERT_TRUE(service->started());
  }
  DWORD Start(const std::string& url) {
    return e2e::StartDownload(lib, window.hwnd(), url);
  }
  // Starts `url` and waits for its message; the value, or -1 when none came.
  LPARAM Download(const std::string& url, DWORD* number) {
    *number = Start(url);
    if (*number == 0) return -1;
    const auto done = window.Await(1);
    if (done.size() != 1 || done[0].number != *number) return -1;
    return done[0].outcome;
  }
  std::string FileName(DWORD number) {
    return e2e::DownloadFileName(lib, number);
  }
  // The names in the download folder (the numbers file aside).
  std::vector<std::string> Folder() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((service->downloads() + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = found.cFileName;
      if (name != "." && name != ".." && name.find("numbers") == std::string::npos)
        names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
  }
  // The console lines of download `number` after its start: its attempts
  // and its end, with a back-off's random delay written "#".
  std::vector<std::string> AttemptLines(DWORD number) const {
    const std::string attempt = "download " + std::to_string(number) + ": ";
    const std::string end = "download " + std::to_string(number) + " ended: ";
    static const std::regex kDelay(R"( in [0-9]+\.[0-9] s after ([^(]*)$)");
    std::vector<std::string> lines;
    for (const std::string& line : service->LogLines()) {
      if (line.compare(0, attempt.size(), attempt) != 0 && line.compare(0, end.size(), end) != 0)
        continue;
      lines.push_back(std::regex_replace(line, kDelay, " in # s after $1"));
    }
    return lines;
  }
  std::vector<int> Statuses() const {
    std::vector<int> out;
    for (const rig::HttpRequest& r : http.log()) out.push_back(r.status);
    return out;
  }

  rig::HttpServer http;
  rig::HostEnvironment env;
  HMODULE module = env.Load();
  rig::MessageWindow window{e2e::kCompletionMessage};
  std::unique_ptr<e2e::ServiceProcess> service;
  rig::Exports lib{env};
};

TEST_F(E2EDownloadRetry, ServiceUnavailableTwiceWithRetryAfterThenWhole) {
  StartService();
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(1, 200000);
  r.failStatus = 503;
  r.failTimes = 2;
  r.retryAfter = 1;
  http.Serve("/pub/busy.bin", r);
  DWORD number = 0;
  ASSERT_EQ(Download(http.Url("/pub/busy.bin"), &number), static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(rig::Sha256OfFile(FileName(number)), rig::Sha256OfGenerated(1, 0, 200000));
  EXPECT_THAT(Statuses(), ElementsAre(503, 503, 200));
  const std::string n = std::to_string(number);
  // The server's Retry-After (1 s), not the back-off (10 ms here).
  EXPECT_THAT(service->LogLines(),
              ::testing::IsSupersetOf({"download " + n + ": attempt 2 of 6 in 1.0 s after HTTP 503 (Retry-After)",
                                       "download " + n + ": attempt 3 of 6 in 1.0 s after HTTP 503 (Retry-After)"}));
  EXPECT_THAT(Folder(), ElementsAre("busy.bin"));
}

// Each transient failure once, then the file: two requests, one retry line.
struct TransientCase {
  const char* label;
  int failStatus;
  const char* reason;  // as the attempt line says it
};
class E2EDownloadTransient : public E2EDownloadRetry,
                             public ::testing::WithParamInterface<TransientCase> {};
TEST_P(E2EDownloadTransient, IsTriedAgain) {
  StartService();
  rig::HttpResource r;
  r.content = rig::HttpContent::Of("the whole file");
  r.failStatus = GetParam().failStatus;
  r.failTimes = 1;
  http.Serve("/pub/t.txt", r);
  DWORD number = 0;
  ASSERT_EQ(Download(http.Url("/pub/t.txt"), &number), static_cast<LPARAM>(wire::kDownloadOk));
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(FileName(number), &got));
  EXPECT_EQ(got, "the whole file");
  EXPECT_EQ(http.log().size(), 2u);
  const std::string n = std::to_string(number);
  EXPECT_THAT(AttemptLines(number),
              ElementsAre("download " + n + ": attempt 2 of 6 in # s after " + GetParam().reason,
                          ::testing::StartsWith("download " + n + " ended: ")));
}
INSTANTIATE_TEST_SUITE_P(
    E2E, E2EDownloadTransient,
    ::testing::Values(TransientCase{"RequestTimeout", 408, "HTTP 408"},
                      TransientCase{"TooManyRequests", 429, "HTTP 429"},
                      TransientCase{"InternalError", 500, "HTTP 500"},
                      TransientCase{"BadGateway", 502, "HTTP 502"},
                      TransientCase{"GatewayTimeout", 504, "HTTP 504"},
                      TransientCase{"Reset", rig::kResetConnection, "connection failed"}),
    [](const ::testing::TestParamInfo<TransientCase>& p) { return std::string(p.param.label); });

// What retrying cannot mend ends at the first answer; a transient failure
// that lasts ends with its own value once the retries are used up. Either
// way nothing stays in the download folder.
struct EndCase {
  const char* label;
  int failStatus;
  std::vector<std::string> options;
  size_t requests;
  DWORD value;
};
class E2EDownloadEnds : public E2EDownloadRetry, public ::testing::WithParamInterface<EndCase> {};
TEST_P(E2EDownloadEnds, WithTheLastAttemptsValue) {
  StartService(GetParam().options);
  rig::HttpResource r;
  r.content = rig::HttpContent::Of("never served");
  r.failStatus = GetParam().failStatus;
  r.failTimes = rig::kAlways;
  if (GetParam().failStatus == 503) r.retryAfter = 0;
  http.Serve("/pub/e.bin", r);
  DWORD number = 0;
  EXPECT_EQ(Download(http.Url("/pub/e.bin"), &number), static_cast<LPARAM>(GetParam().value));
  EXPECT_EQ(http.log().size(), GetParam().requests);
  EXPECT_EQ(FileName(number), "");
  EXPECT_TRUE(service->AwaitLogged("download " + std::to_string(number) + " ended: "));
  EXPECT_EQ(AttemptLines(number).size(), GetParam().requests);  // a line per retry, and the end
  EXPECT_THAT(Folder(), IsEmpty());
}
INSTANTIATE_TEST_SUITE_P(
    E2E, E2EDownloadEnds,
    ::testing::Values(
        EndCase{"NotFound", 404, {}, 1, wire::kDownloadHttpNotFound},
        EndCase{"Forbidden", 403, {}, 1, wire::kDownloadHttpStatus},
        EndCase{"NotImplemented", 501, {}, 1, wire::kDownloadHttpStatus},
        EndCase{"UnavailableThroughTheRetries", 503, {"--retries 2"}, 3, wire::kDownloadHttpStatus},
        EndCase{"ResetThroughTheRetries", rig::kResetConnection, {"--retries 2"}, 3,
                wire::kDownloadConnectFailed},
        EndCase{"NoRetries", 503, {"--retries 0"}, 1, wire::kDownloadHttpStatus}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.label); });

TEST_F(E2EDownloadRetry, RetryAfterBeyondTheRetryTimeEndsAtOnce) {
  StartService({"--retry-time 60"});
  rig::HttpResource r;
  r.content = rig::HttpContent::Of("later");
  r.failStatus = 503;
  r.failTimes = 1;
  r.retryAfter = 120;
  http.Serve("/pub/later.bin", r);
  DWORD number = 0;
  EXPECT_EQ(Download(http.Url("/pub/later.bin"), &number), static_cast<LPARAM>(wire::kDownloadHttpStatus));
  EXPECT_EQ(http.log().size(), 1u);
  EXPECT_TRUE(service->AwaitLogged("download " + std::to_string(number) + " ended: "));
  EXPECT_THAT(AttemptLines(number), ElementsAre(::testing::StartsWith("download " + std::to_string(number) + " ended: ")));
}

TEST_F(E2EDownloadRetry, RefusedThenUp) {
  // Back-offs from 200 ms: the server listens once the second attempt has
  // been announced, before it can have used up the retries.
  StartService({"--retry-delay 200"});
  rig::HttpServer later(rig::HttpStart::Refusing);
  ASSERT_TRUE(later.ok());
  later.Serve("/pub/up.bin", "up at last");
  const DWORD number = Start(later.Url("/pub/up.bin"));
  ASSERT_NE(number, 0u);
  const std::string n = std::to_string(number);
  ASSERT_TRUE(service->AwaitLogged("download " + n + ": attempt 2 of 6 in "));
  ASSERT_TRUE(later.Listen());
  const auto done = window.Await(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome, static_cast<LPARAM>(wire::kDownloadOk));
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(FileName(number), &got));
  EXPECT_EQ(got, "up at last");
  const std::vector<std::string> lines = AttemptLines(number);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "download " + n + ": attempt 2 of 6 in # s after connection failed");
  EXPECT_EQ(later.log().size(), 1u);
}

// A body cut after kCut bytes: resumed from there when a validator guards
// it, else started again from 0; the file is whole either way.
struct ResumeCase {
  const char* label;
  std::string etag, lastModified;
  bool chunked;
  std::string ifRange;  // empty: no resume expected
};
class E2EDownloadResume : public E2EDownloadRetry,
                          public ::testing::WithParamInterface<ResumeCase> {};
TEST_P(E2EDownloadResume, AfterACut) {
  const ResumeCase& c = GetParam();
  StartService();
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(3, kSize);
  r.content.etag = c.etag;
  r.content.lastModified = c.lastModified;
  r.chunked = c.chunked;
  r.cutAt = kCut;
  r.cutTimes = 1;
  http.Serve("/pub/cut.bin", r);
  DWORD number = 0;
  ASSERT_EQ(Download(http.Url("/pub/cut.bin"), &number), static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(rig::Sha256OfFile(FileName(number)), rig::Sha256OfGenerated(3, 0, kSize));
  const std::vector<rig::HttpRequest> log = http.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "");
  const std::string n = std::to_string(number);
  if (c.ifRange.empty()) {
    EXPECT_EQ(log[1].range, "");
    EXPECT_EQ(log[1].status, 200);
    EXPECT_THAT(AttemptLines(number),
                ElementsAre("download " + n + ": attempt 2 of 6 in # s after cut short",
                            ::testing::StartsWith("download " + n + " ended: ")));
  } else {
    EXPECT_EQ(log[1].range, "bytes=" + std::to_string(kCut) + "-");
    EXPECT_EQ(log[1].ifRange, c.ifRange);
    EXPECT_EQ(log[1].status, 206);
    EXPECT_THAT(AttemptLines(number),
                ElementsAre("download " + n + ": attempt 2 of 6 in # s after cut short",
                            "download " + n + ": resuming at byte " + std::to_string(kCut) +
                                " (If-Range " + c.ifRange + ")",
                            "download " + n + " ended: " + FileName(number) + ", " +
                                std::to_string(kSize) + " bytes, HTTP 206 -> value 0 (ok)"));
  }
  EXPECT_THAT(Folder(), ElementsAre("cut.bin"));
}
INSTANTIATE_TEST_SUITE_P(
    E2E, E2EDownloadResume,
    ::testing::Values(ResumeCase{"StrongEtag", "\"v1\"", kDate, false, "\"v1\""},
                      ResumeCase{"LastModifiedOnly", "", kDate, false, kDate},
                      ResumeCase{"WeakEtagAndLastModified", "W/\"v1\"", kDate, false, kDate},
                      ResumeCase{"ChunkedCutInAChunk", "\"c1\"", "", true, "\"c1\""},
                      ResumeCase{"WeakEtagOnly", "W/\"v1\"", "", false, ""},
                      ResumeCase{"NoValidator", "", "", false, ""}),
    [](const ::testing::TestParamInfo<ResumeCase>& p) { return std::string(p.param.label); });

TEST_F(E2EDownloadRetry, AFileThatChangedMeanwhileStartsAgainFromZero) {
  StartService();
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(4, kSize);
  r.content.etag = "\"v1\"";
  r.changed = rig::HttpContent::Generated(5, kSize + 1000);
  r.changed.etag = "\"v2\"";
  r.changeAfter = 1;
  r.cutAt = kCut;
  r.cutTimes = 1;
  http.Serve("/pub/moving.bin", r);
  DWORD number = 0;
  ASSERT_EQ(Download(http.Url("/pub/moving.bin"), &number), static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(rig::Sha256OfFile(FileName(number)), rig::Sha256OfGenerated(5, 0, kSize + 1000));
  const std::vector<rig::HttpRequest> log = http.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].range, "bytes=" + std::to_string(kCut) + "-");
  EXPECT_EQ(log[1].ifRange, "\"v1\"");
  EXPECT_EQ(log[1].status, 200);
  const std::string n = std::to_string(number);
  EXPECT_THAT(AttemptLines(number),
              ElementsAre("download " + n + ": attempt 2 of 6 in # s after cut short",
                          "download " + n + ": resuming at byte " + std::to_string(kCut) + " (If-Range \"v1\")",
                          "download " + n + ": HTTP 200 sends the whole file, starting again from byte 0",
                          ::testing::StartsWith("download " + n + " ended: ")));
}

TEST_F(E2EDownloadRetry, AWholeAnswerToARangeStartsAgainFromZero) {
  StartService();
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(6, kSize);
  r.content.etag = "\"v1\"";
  r.ranges = rig::HttpRanges::Ignore;
  r.cutAt = kCut;
  r.cutTimes = 1;
  http.Serve("/pub/whole.bin", r);
  DWORD number = 0;
  ASSERT_EQ(Download(http.Url("/pub/whole.bin"), &number), static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(rig::Sha256OfFile(FileName(number)), rig::Sha256OfGenerated(6, 0, kSize));
  const std::vector<rig::HttpRequest> log = http.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].range, "bytes=" + std::to_string(kCut) + "-");
  EXPECT_EQ(log[1].status, 200);
  EXPECT_TRUE(service->Logged("download " + std::to_string(number) +
                              ": HTTP 200 sends the whole file, starting again from byte 0"));
  EXPECT_THAT(Folder(), ElementsAre("whole.bin"));
}

TEST_F(E2EDownloadRetry, ARangeAnsweredFromAnotherByteIsRefused) {
  StartService();
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(7, kSize);
  r.content.etag = "\"v1\"";
  r.ranges = rig::HttpRanges::Misfit;
  r.cutAt = kCut;
  r.cutTimes = 1;
  http.Serve("/pub/misfit.bin", r);
  DWORD number = 0;
  EXPECT_EQ(Download(http.Url("/pub/misfit.bin"), &number),
            static_cast<LPARAM>(wire::kDownloadBadResponse));
  EXPECT_THAT(Statuses(), ElementsAre(200, 206));
  EXPECT_EQ(FileName(number), "");
  EXPECT_TRUE(service->AwaitLogged("download " + std::to_string(number) + " ended: 206 not for the range asked"));
  EXPECT_THAT(Folder(), IsEmpty());
}

TEST_F(E2EDownloadRetry, ACancelIsSeenDuringABackOff) {
  StartService();
  rig::HttpResource r;
  r.content = rig::HttpContent::Of("x");
  r.failStatus = 503;
  r.failTimes = rig::kAlways;
  r.retryAfter = 60;  // longer than the wait below: only the cancel can end it in time
  http.Serve("/pub/wait.bin", r);
  const DWORD number = Start(http.Url("/pub/wait.bin"));
  ASSERT_NE(number, 0u);
  ASSERT_TRUE(service->AwaitLogged("download " + std::to_string(number) +
                                   ": attempt 2 of 6 in 60.0 s after HTTP 503 (Retry-After)"));
  EXPECT_EQ(lib.cancel(number), wire::kOleDone);
  const auto done = window.Await(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome, static_cast<LPARAM>(wire::kDownloadCancelled));
  EXPECT_EQ(http.log().size(), 1u);
  service->Stop();
  EXPECT_THAT(Folder(), IsEmpty());
}

// A partial file that an earlier run left (with its sidecar) and that
// already holds the whole file, or more than the file as it stands now: the
// server answers the Range 416. Whole: done without another byte; longer:
// started again from 0.
struct LeftCase {
  const char* label;
  size_t extra;  // bytes on disk beyond the file's
  std::vector<int> statuses;
};
class E2EDownloadLeft : public E2EDownloadRetry, public ::testing::WithParamInterface<LeftCase> {};
TEST_P(E2EDownloadLeft, ByAnEarlierRunPastTheEnd) {
  constexpr uint64_t kLeft = 300000;
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(8, kLeft);
  r.content.etag = "\"v8\"";
  http.Serve("/pub/left.bin", r);
  const std::string url = http.Url("/pub/left.bin");
  // In place before the service starts (its first look at the folder
  // removes a partial file without its sidecar).
  const std::string base = e2e::DefaultDownloads(env) + zxservice::PartialBase(url, 0);
  ASSERT_TRUE(rig::WriteWholeFile(base + ".part", rig::GeneratedBytes(8, 0, kLeft) +
                                                 std::string(GetParam().extra, 'z')));
  ASSERT_TRUE(rig::WriteWholeFile(base + ".url", zxservice::SidecarText(url, "\"v8\"")));
  StartService();
  DWORD number = 0;
  ASSERT_EQ(Download(url, &number), static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(rig::Sha256OfFile(FileName(number)), rig::Sha256OfGenerated(8, 0, kLeft));
  EXPECT_THAT(Statuses(), ElementsAreArray(GetParam().statuses));
  ASSERT_FALSE(http.log().empty());
  EXPECT_EQ(http.log()[0].range, "bytes=" + std::to_string(kLeft + GetParam().extra) + "-");
  EXPECT_EQ(http.log()[0].ifRange, "\"v8\"");
  EXPECT_EQ(service->Logged("download " + std::to_string(number) + ": the " +
                            std::to_string(kLeft) + " bytes on disk are the whole file (HTTP 416)"),
            GetParam().extra == 0);
  EXPECT_THAT(Folder(), ElementsAre("left.bin"));
}
INSTANTIATE_TEST_SUITE_P(
    E2E, E2EDownloadLeft,
    ::testing::Values(LeftCase{"Whole", 0, {416}}, LeftCase{"Longer", 10, {416, 200}}),
    [](const ::testing::TestParamInfo<LeftCase>& p) { return std::string(p.param.label); });

}  // namespace
