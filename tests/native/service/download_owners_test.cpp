// The download engine's records and names, and the partial files it
// trusts: a download is its user's and function 13 its process's; an ended
// download's record is kept for a time and a count, then retired, and no
// number of downloads fills the budget; a name collides into numbered forms
// and past them; a partial file is resumed only under this service's keyed
// check, and its sidecar vouches for no byte the file does not hold; a link
// in the folder is refused (engine_rig.h's folder in memory).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "engine_rig.h"
#include "service/engine/download_files.h"
#include "service/engine/download_naming.h"
#include "service/engine/partial_files.h"
#include "wire/values.h"

namespace {

using namespace zxservice;
using namespace enginerig;

const char kUrl[] = "http://h/f.bin";
const char kEtag[] = "ETag: \"v1\"";
constexpr uint32_t kUnknown = UINT32_MAX - wire::kStatusUnknownDownload;

std::string PartOf(const std::string& url, unsigned slot = 0) {
  return PartialBase(url, slot) + kPartialSuffix;
}
std::string SidecarOf(const std::string& url, unsigned slot = 0) {
  return PartialBase(url, slot) + kSidecarSuffix;
}

Answer Held(Answer a) {
  a.hold = true;
  return a;
}

// ---- Whose a download is ----------------------------------------------------------

TEST(ServiceEngineOwners, AnotherUsersDownloadNamesNothing) {
  EngineUnderTest e;
  e.web.Serve(kUrl, {Held(Ok("data"))});
  const uint32_t n = e.Start(kUrl);
  ASSERT_TRUE(e.web.AwaitRequests(1));
  std::string path;
  EXPECT_FALSE(e.engine().FilePath(n, kOtherUser, &path));
  EXPECT_FALSE(e.engine().Cancel(n, kOtherUser));
  EXPECT_EQ(e.AwaitValue(n, kOtherUser), kUnknown);
  // Another process of its own user may.
  EXPECT_TRUE(e.engine().FilePath(n, kSameUser, &path));
  e.web.Release();
  EXPECT_EQ(e.AwaitValue(n, kSameUser), wire::kDownloadOk);
  EXPECT_EQ(e.AwaitValue(n, kOtherUser), kUnknown);
  EXPECT_FALSE(e.engine().FilePath(n, kOtherUser, &path));
  EXPECT_TRUE(e.engine().FilePath(n, kHost, &path));
}

TEST(ServiceEngineOwners, CancelAllCancelsTheCallersProcesssDownloadsOnly) {
  EngineOptions o = EngineUnderTest::Options();
  o.maxDownloads = 2;
  o.maxQueued = 5;
  EngineUnderTest e(o);
  for (const char* url : {"http://h/a", "http://h/b", "http://h/c", "http://h/d"})
    e.web.Serve(url, {Held(Ok("x"))});
  const uint32_t mine = e.Start("http://h/a");
  const StartOutcome sibling = e.engine().Start("http://h/b", "", kSameUser);
  const StartOutcome other = e.engine().Start("http://h/c", "", kOtherUser);
  const uint32_t queued = e.Start("http://h/d");  // waits for a turn
  ASSERT_TRUE(e.web.AwaitRequests(2));
  e.engine().CancelAllOf(kHost);
  EXPECT_EQ(e.AwaitValue(mine), wire::kDownloadCancelled);
  EXPECT_EQ(e.AwaitValue(queued), wire::kDownloadCancelled);
  // The turn freed goes to the next waiting, another user's; none of the others is touched.
  ASSERT_TRUE(e.web.AwaitRequests(3));
  e.web.Release();
  EXPECT_EQ(e.AwaitValue(sibling.number, kSameUser), wire::kDownloadOk);
  EXPECT_EQ(e.AwaitValue(other.number, kOtherUser), wire::kDownloadOk);
  std::set<std::string> asked;
  for (const Request& r : e.web.Requests()) asked.insert(r.url);
  EXPECT_EQ(asked, (std::set<std::string>{"http://h/a", "http://h/b", "http://h/c"}));
}

// ---- Records -------------------------------------------------------------------------

TEST(ServiceEngineRecords, AnEndedRecordIsRetiredAfterItsTime) {
  EngineOptions o = EngineUnderTest::Options();
  o.keepEndedMs = 60000;
  EngineUnderTest e(o);
  e.web.Serve(kUrl, {Ok("data")});
  const uint32_t n = e.Start(kUrl);
  EXPECT_EQ(e.AwaitValue(n), wire::kDownloadOk);
  ASSERT_TRUE(e.AwaitLogged("download 1 ended"));
  e.clock.Sleep(59000);
  std::string path;
  EXPECT_TRUE(e.engine().FilePath(n, kHost, &path));
  EXPECT_EQ(path, "C:\\dl\\f.bin");
  EXPECT_GT(e.budget.held(), 0u);
  e.clock.Sleep(1000);
  // Retired once its thread has let it go as well (a moment after the end).
  for (int i = 0; i < 2000 && e.engine().FilePath(n, kHost, &path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(e.engine().FilePath(n, kHost, &path));
  EXPECT_EQ(e.AwaitValue(n), kUnknown);
  EXPECT_FALSE(e.engine().Cancel(n, kHost));
  // Every byte of the record is given back; the file stays.
  EXPECT_EQ(e.budget.held(), 0u);
  EXPECT_EQ(e.folder.Bytes("f.bin"), "data");
}

// Far more downloads than the budget could hold the records of: each is
// accepted, the records kept are the last ones, the budget holds no more.
TEST(ServiceEngineRecords, NoNumberOfDownloadsFillsTheBudget) {
  EngineOptions o = EngineUnderTest::Options();
  o.keepEnded = 1000;
  EngineUnderTest e(o);
  e.budget.SetLimit(1 << 20);  // some 4,000 records
  constexpr uint32_t kDownloads = 25000;
  uint32_t first = 0, last = 0;
  for (uint32_t i = 0; i < kDownloads; ++i) {
    // A relative name with no URL path ends at once (bad-url): no file, no request.
    const StartOutcome s = e.engine().Start("relative", "", kHost);
    ASSERT_TRUE(s.accepted) << i << ": " << s.text;
    if (first == 0) first = s.number;
    last = s.number;
    ASSERT_EQ(e.AwaitValue(s.number), wire::kDownloadBadUrl) << i;
  }
  // About the last 1,000 are kept (the very last may still be with its
  // thread when the others are counted).
  EXPECT_EQ(e.AwaitValue(first), kUnknown);
  EXPECT_EQ(e.AwaitValue(last - 1010), kUnknown);
  EXPECT_EQ(e.AwaitValue(last - 990), wire::kDownloadBadUrl);
  EXPECT_EQ(e.AwaitValue(last), wire::kDownloadBadUrl);
  EXPECT_LT(e.budget.held(), size_t{1000} * 512);
}

// ---- Names ---------------------------------------------------------------------------

TEST(ServiceEngineNames, ANameTakenPastItsNumberedFormsStillGetsOne) {
  EngineUnderTest e;
  e.folder.Put(kNumbersFile, NumbersText(5001));
  e.engine().LoadNumbers();
  e.folder.Put("setup.exe", "the user's");
  for (unsigned i = 1; i < 1000; ++i) e.folder.Put(CollisionName("setup.exe", i), "taken");
  e.web.Serve("http://h/vendor/setup.exe", {Ok("vendor")});
  const uint32_t n = e.Start("http://h/vendor/setup.exe");
  EXPECT_EQ(e.AwaitValue(n), wire::kDownloadOk);
  std::string path;
  ASSERT_TRUE(e.engine().FilePath(n, kHost, &path));
  EXPECT_EQ(path, "C:\\dl\\setup-" + std::to_string(n) + ".exe");
  EXPECT_EQ(e.folder.Bytes("setup-" + std::to_string(n) + ".exe"), "vendor");
  // Taken too (planted): the next form of it.
  e.folder.Put("setup-" + std::to_string(n + 1) + ".exe", "taken");
  const uint32_t m = e.Start("http://h/vendor/setup.exe");
  EXPECT_EQ(e.AwaitValue(m), wire::kDownloadOk);
  EXPECT_EQ(e.folder.Bytes("setup-" + std::to_string(m) + "-1.exe"), "vendor");
}

TEST(ServiceEngineNames, ElevenHundredDownloadsOfOneNameEachGetTheirOwn) {
  EngineOptions o = EngineUnderTest::Options();
  o.maxQueued = 2000;
  EngineUnderTest e(o);
  e.web.Serve("http://h/any/setup.exe", {Ok("any")});
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 1100; ++i) numbers.push_back(e.Start("http://h/any/setup.exe"));
  std::set<std::string> paths;
  for (uint32_t n : numbers) {
    ASSERT_EQ(e.AwaitValue(n), wire::kDownloadOk) << n;
    std::string path;
    ASSERT_TRUE(e.engine().FilePath(n, kHost, &path));
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), 1100u);
  size_t whole = 0;
  for (const auto& f : e.folder.Files()) whole += f.second.bytes == "any" ? 1 : 0;
  EXPECT_EQ(whole, 1100u);
}

// ---- The partial files trusted ------------------------------------------------------------

struct TrustCase {
  const char* label;
  std::string sidecar;  // for the five bytes "01234" of kUrl
  bool resumed;
};

TEST(ServiceEngineTrust, APartialFileIsResumedOnlyUnderThisServicesCheck) {
  EngineUnderTest e;  // to sign with its key
  TestSigner another("another key");
  Sidecar foreign{kUrl, "\"v1\"", 5, std::string()};
  another.Sign(SidecarSignedText(foreign), &foreign.check);
  Sidecar altered{kUrl, "\"v1\"", 5, std::string()};
  e.signer.Sign(SidecarSignedText(Sidecar{kUrl, "\"v1\"", 4, std::string()}), &altered.check);
  const TrustCase cases[] = {
      {"Signed", e.SignedSidecar(kUrl, "\"v1\"", 5), true},
      {"AnotherKey", SidecarText(foreign), false},
      {"LengthChanged", SidecarText(altered), false},
      {"OldForm", "zx-partial 1\nurl http://h/f.bin\nvalidator \"v1\"\nend\n", false},
      // A sidecar that vouches for more than the file holds.
      {"LongerThanTheFile", e.SignedSidecar(kUrl, "\"v1\"", 6), false},
  };
  for (const TrustCase& c : cases) {
    EngineUnderTest run;
    run.folder.Put(PartOf(kUrl), "01234");
    run.folder.Put(SidecarOf(kUrl), c.sidecar);
    run.web.Serve(kUrl, {c.resumed ? Partial("56789", 5, 10, kEtag) : Ok("0123456789", kEtag)});
    EXPECT_EQ(run.Download(kUrl), wire::kDownloadOk) << c.label;
    ASSERT_EQ(run.web.Requests().size(), 1u) << c.label;
    EXPECT_EQ(run.web.Requests()[0].from, c.resumed ? 5u : 0u) << c.label;
    EXPECT_EQ(run.folder.Bytes("f.bin"), "0123456789") << c.label;
    if (std::string(c.label) == "AnotherKey" || std::string(c.label) == "LengthChanged") {
      EXPECT_TRUE(run.Logged("download 1: " + PartOf(kUrl) +
                             " has no valid check of this service: starting again from byte 0"))
          << c.label;
    }
  }
}

// The bytes past what the sidecar vouches for (written after its last
// signing, before a kill) are cut away: the resume asks from where it ends.
TEST(ServiceEngineTrust, OnlyTheBytesTheSidecarVouchesForAreKept) {
  EngineUnderTest e;
  e.folder.Put(PartOf(kUrl), "01234xyz");
  e.folder.Put(SidecarOf(kUrl), e.SignedSidecar(kUrl, "\"v1\"", 5));
  e.web.Serve(kUrl, {Partial("56789", 5, 10, kEtag)});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadOk);
  EXPECT_EQ(e.web.Requests()[0].from, 5u);
  EXPECT_EQ(e.folder.Bytes("f.bin"), "0123456789");
}

TEST(ServiceEngineTrust, TheSidecarFollowsTheBytesWritten) {
  MemoryFolder folder;
  FakeClock clock;
  TestSigner signer;
  std::vector<std::string> lines;
  PartialFiles partials(folder, clock, &signer, "C:\\dl\\", 168,
                        [&lines](const char* line) { lines.push_back(line); });
  auto vouched = [&] {
    Sidecar s;
    return ParseSidecar(folder.Bytes(SidecarOf(kUrl)), &s) ? static_cast<int64_t>(s.length) : -1;
  };
  PartialFiles::Lease lease(partials);
  uint32_t error = 0;
  ASSERT_TRUE(partials.Open(kUrl, &lease, &error));
  lease.SetValidator("\"v1\"");
  EXPECT_EQ(vouched(), 0);
  size_t written = 0;
  const uint8_t bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_TRUE(lease.Write(bytes, 10, &written, &error));
  EXPECT_EQ(vouched(), 0);  // not signed again within the second
  clock.Sleep(1000);
  ASSERT_TRUE(lease.Write(bytes, 5, &written, &error));
  EXPECT_EQ(vouched(), 15);
  // Cut back, it never vouches for more than the file holds.
  ASSERT_TRUE(lease.Truncate(3, &error));
  EXPECT_EQ(vouched(), 3);
  ASSERT_TRUE(lease.Write(bytes, 4, &written, &error));
  lease.Checkpoint();
  EXPECT_EQ(vouched(), 7);
  // No validator a resume could use: no sidecar.
  lease.SetValidator("");
  EXPECT_FALSE(folder.Has(SidecarOf(kUrl)));
  EXPECT_EQ(vouched(), -1);
}

// ---- Links ---------------------------------------------------------------------------------

TEST(ServiceEngineLinks, ALinkedPartialFileIsLeftAloneAndTheNextSlotTaken) {
  EngineUnderTest e;
  e.folder.MakeLinked(PartOf(kUrl, 0));
  e.web.Serve(kUrl, {Ok("data")});
  EXPECT_EQ(e.Download(kUrl), wire::kDownloadOk);
  EXPECT_EQ(e.folder.Bytes("f.bin"), "data");
  EXPECT_EQ(e.folder.Bytes(PartOf(kUrl, 0)), "what the link leads to");
  EXPECT_TRUE(e.Logged("partial file " + PartOf(kUrl, 0) +
                       " is a link or has other names: left alone, slot skipped"));
}

TEST(ServiceEngineLinks, ALinkAtTheNumbersTemporaryGoesByItsNameAndTheNumbersAreKept) {
  EngineUnderTest e;
  e.folder.MakeLinked(std::string(kNumbersFile) + ".new");
  e.engine().LoadNumbers();
  EXPECT_EQ(e.engine().Start("relative", "", kHost).number, 1u);
  EXPECT_EQ(e.folder.Bytes(kNumbersFile), "next 1001\n");
  EXPECT_TRUE(e.Logged("C:\\dl\\.zx-numbers.new is a link or has other names: removed, what it "
                       "leads to left alone"));
  EXPECT_FALSE(e.Logged("cannot keep the download numbers"));
}

}  // namespace
