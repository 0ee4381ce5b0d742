// Downloads end to end: the library starts them, the reference service
// fetches over loopback HTTP into its download folder, the completion message
// carries the service's value; cancelling while the wait is open; many at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "rig/log_files.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "wire/values.h"

namespace {

using ::testing::IsEmpty;

// Runs downloads through the library against the reference service and compares what comes back by
// different ways: the completion posted to the test's window, the name answered for a number, and
// the bytes on disk. A test puts its bodies on the loopback server, starts downloads, then awaits
// as many completions as it started. The download number ties these together: Start returns it,
// the completion carries it, FileName and cancel take it. Failures take the same path, because a
// bad URL is still given a number and its refusal comes as the posted outcome.
class E2EDownloads : public e2e::ServiceTest {
 protected:
  // The base must be set up first. A fatal failure here makes gtest skip the test body, so no test
  // waits for completions on a window that was never created.
  void SetUp() override {
    e2e::ServiceTest::SetUp();
    ASSERT_NE(window.hwnd(), nullptr);
  }
  // Starts a download; its number, or 0 when it was not accepted.
  DWORD Start(const std::string& url) {
    return e2e::StartDownload(lib, window.hwnd(), url);
  }
  std::string FileName(DWORD number) {
    return e2e::DownloadFileName(lib, number);
  }

  // gtest builds a new fixture for each test, so completions left over from one test cannot be
  // counted in the next.
  rig::MessageWindow window{e2e::kCompletionMessage};
};

TEST_F(E2EDownloads, WholeFileArrivesAndItsPathIsAnswered) {
  const std::string body(100000, 'x');
  http.Serve("/pub/data.bin", body);
  const DWORD number = Start(http.Url("/pub/data.bin"));
  ASSERT_NE(number, 0u);
  const auto done = window.Await(1);
  // Fatal, because done[0] is read next and the wait can end with nothing received.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].number, number);
  EXPECT_EQ(done[0].outcome, static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(FileName(number), service.downloads() + "data.bin");
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(service.downloads() + "data.bin", &got));
  EXPECT_EQ(got, body);
  EXPECT_THAT(rig::ReadErrorCodes(ErrorLog()), IsEmpty());
}

TEST_F(E2EDownloads, RelativeNameResolvesAgainstTheUrlPath) {
  http.Serve("/pub/rel.txt", "relative");
  // The base URL must be set before the start: "/pub/" and "rel.txt" together give the one request
  // "/pub/rel.txt" checked below.
  ASSERT_EQ(lib.setUrlPath(1, http.Url("/pub/").c_str()), 0u);
  const DWORD number = Start("rel.txt");
  ASSERT_NE(number, 0u);
  const auto done = window.Await(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome, static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_THAT(http.requests(), ::testing::ElementsAre("/pub/rel.txt"));
  std::string got;
  ASSERT_TRUE(rig::ReadWholeFile(FileName(number), &got));
  EXPECT_EQ(got, "relative");
}

// Every kind of failure reaches the host as its own value, and leaves no file.
struct FailureCase {
  // Becomes the last part of the test's name, so it must be unique and hold letters, digits or
  // underscores, as gtest requires.
  const char* label;
  const char* url;  // "{http}" stands for the loopback server
  DWORD value;
};

// E2EDownloads already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class E2EDownloadFailures : public E2EDownloads,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(E2EDownloadFailures, ArePostedWithTheirValue) {
  http.Serve("/pub/gone.bin", "", rig::HttpMode::NotFound);
  http.Serve("/pub/cut.bin", std::string(50000, 'c'), rig::HttpMode::DropMidBody);
  // Device names: served, so that only the name rule stands between the body and the device.
  for (const char* device : {"CON", "con.txt", "NUL", "Lpt1.log", "COM9.", "CONOUT$", "aux.tar.gz"})
    http.Serve(std::string("/pub/") + device, "\x1b[2J\x1b]0;owned\x07");
  std::string url = GetParam().url;
  // Six characters is the length of "{http}", so "{http}/pub/cut.bin" becomes the server's base
  // followed by "/pub/cut.bin". URLs without the mark, such as "x.bin", go to the library
  // unchanged.
  const size_t at = url.find("{http}");
  if (at != std::string::npos) url.replace(at, 6, http.Url(""));
  const DWORD number = Start(url);
  // Even a URL that must fail is accepted and numbered; the failure is reported later by the
  // message.
  ASSERT_NE(number, 0u);
  const auto done = window.Await(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].number, number);
  EXPECT_EQ(done[0].outcome, static_cast<LPARAM>(GetParam().value))
      << wire::DownloadValueName(static_cast<uint32_t>(done[0].outcome));
  EXPECT_EQ(FileName(number), "");
  // The service is stopped before the folder is searched, so it can no longer create or remove
  // files during the look.
  service.Stop();
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((service.downloads() + "*.bin").c_str(), &found);
  // The file name is streamed when the expectation fails, that is when a file was found and the
  // structure is filled.
  EXPECT_EQ(search, INVALID_HANDLE_VALUE) << found.cFileName;
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
}

// The device cases vary letter case, extension, trailing dot and double extension, so comparing
// the whole name with "CON" or "NUL" would not pass them. RelativeWithoutUrlPath relies on this
// test never calling setUrlPath.
INSTANTIATE_TEST_SUITE_P(
    E2E, E2EDownloadFailures,
    ::testing::Values(
        FailureCase{"Http404", "{http}/pub/gone.bin", wire::kDownloadHttpNotFound},
        FailureCase{"DroppedMidBody", "{http}/pub/cut.bin", wire::kDownloadCutShort},
        FailureCase{"NoServer", "http://127.0.0.1:1/pub/x.bin", wire::kDownloadConnectFailed},
        FailureCase{"RelativeWithoutUrlPath", "x.bin", wire::kDownloadBadUrl},
        FailureCase{"NoFileName", "{http}/", wire::kDownloadNameRefused},
        FailureCase{"DeviceCon", "{http}/pub/CON", wire::kDownloadNameRefused},
        FailureCase{"DeviceConWithExtension", "{http}/pub/con.txt", wire::kDownloadNameRefused},
        FailureCase{"DeviceNul", "{http}/pub/NUL", wire::kDownloadNameRefused},
        FailureCase{"DeviceLpt", "{http}/pub/Lpt1.log", wire::kDownloadNameRefused},
        FailureCase{"DeviceTrailingDot", "{http}/pub/COM9.", wire::kDownloadNameRefused},
        FailureCase{"DeviceConsoleOut", "{http}/pub/CONOUT$", wire::kDownloadNameRefused},
        FailureCase{"DeviceTwoExtensions", "{http}/pub/aux.tar.gz",
                    wire::kDownloadNameRefused}),
    [](const ::testing::TestParamInfo<FailureCase>& param) {
      return std::string(param.param.label);
    });

TEST_F(E2EDownloads, CancelledWhileItsWaitIsOpen) {
  // The slow mode keeps the transfer running long enough to see the partial file and cancel; a
  // body sent at once could finish first.
  http.Serve("/pub/slow.bin", std::string(5000, 's'), rig::HttpMode::Slow);
  const DWORD number = Start(http.Url("/pub/slow.bin"));
  ASSERT_NE(number, 0u);
  // Cancel once the library's worker is waiting on the service and the
  // partial file exists (its name is answered while the bytes come).
  ASSERT_TRUE(service.AwaitLogged("fn 11 WaitDownload " + std::to_string(number) + ": waiting"));
  // Unsigned subtraction keeps the elapsed time right when the tick count wraps: a start of
  // 0xFFFFFFF0 and a present count of 0x10 give 0x20, 32 ms.
  const DWORD start = GetTickCount();
  while (FileName(number).empty() && GetTickCount() - start < e2e::kBoundMs) Sleep(20);
  const std::string partial = FileName(number);
  // rfind with position 0 can match at the start alone, so this is a prefix test: the partial file
  // lies in the download folder under a ".zx-" name.
  EXPECT_EQ(partial.rfind(service.downloads() + ".zx-", 0), 0u) << partial;
  EXPECT_EQ(partial.substr(partial.size() - 5), ".part");
  EXPECT_TRUE(rig::FileExists(partial));
  EXPECT_EQ(lib.cancel(number), wire::kOleDone);
  const auto done = window.Await(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].number, number);
  EXPECT_EQ(done[0].outcome, static_cast<LPARAM>(wire::kDownloadCancelled));
  // After the cancel the number no longer answers the partial path, which is why that path was
  // kept in a variable for the checks below.
  EXPECT_EQ(FileName(number), "");
  // Cancelling it again: nothing runs under that number any more.
  EXPECT_EQ(lib.cancel(number), wire::kOleFailed);
  service.Stop();
  EXPECT_FALSE(rig::FileExists(service.downloads() + "slow.bin"));
  EXPECT_FALSE(rig::FileExists(partial));
}

TEST_F(E2EDownloads, CancelAllEndsEveryRunningOne) {
  http.Serve("/pub/slow.bin", std::string(5000, 's'), rig::HttpMode::Slow);
  std::set<WPARAM> numbers;
  for (int i = 0; i < 3; ++i) numbers.insert(Start(http.Url("/pub/slow.bin")));
  ASSERT_EQ(numbers.size(), 3u);
  // The size check alone would miss a single refused start, since {0, 5, 6} also has three
  // members.
  ASSERT_EQ(numbers.count(0), 0u);
  EXPECT_EQ(lib.cancelAll(), wire::kOleDone);
  const auto done = window.Await(3);
  ASSERT_EQ(done.size(), 3u);
  std::set<WPARAM> ended;
  for (const rig::Completion& c : done) {
    ended.insert(c.number);
    EXPECT_EQ(c.outcome, static_cast<LPARAM>(wire::kDownloadCancelled));
  }
  // Comparing sets also catches a number posted twice: completions 1, 1, 2 would pass the count of
  // three but leave two members here.
  EXPECT_EQ(ended, numbers);
}

// Sixteen at once, two of each file: every one ends whole, the second of each
// pair under a name of its own.
TEST_F(E2EDownloads, SixteenAtOnce) {
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dat";
    // Length and letter both differ by file, from 20000 times 'a' in f0.dat to 27000 times 'h' in
    // f7.dat, so bytes that land in another download's file show up.
    bodies[name] = std::string(20000 + i * 1000, static_cast<char>('a' + i));
    http.Serve("/pub/" + name, bodies[name]);
  }
  std::set<DWORD> numbers;
  // The whole list is started once and then again, giving each name two downloads. Which of the
  // pair gets the plain name is left open, since the paths are compared as a set.
  for (int round = 0; round < 2; ++round) {
    for (const auto& b : bodies) numbers.insert(Start(http.Url("/pub/" + b.first)));
  }
  ASSERT_EQ(numbers.size(), 16u);
  ASSERT_EQ(numbers.count(0), 0u);
  const auto done = window.Await(16);
  ASSERT_EQ(done.size(), 16u);
  std::set<std::string> paths;
  for (const rig::Completion& c : done) {
    EXPECT_EQ(c.outcome, static_cast<LPARAM>(wire::kDownloadOk)) << "download " << c.number;
    paths.insert(FileName(static_cast<DWORD>(c.number)));
  }
  std::set<std::string> expected;
  for (const auto& b : bodies) {
    // Drops the four characters of ".dat": "f3.dat" gives the stem "f3" and the second name
    // "f3-1.dat".
    const std::string stem = b.first.substr(0, b.first.size() - 4);
    expected.insert(service.downloads() + b.first);
    expected.insert(service.downloads() + stem + "-1.dat");
    for (const std::string& name : {b.first, stem + "-1.dat"}) {
      std::string got;
      EXPECT_TRUE(rig::ReadWholeFile(service.downloads() + name, &got)) << name;
      EXPECT_EQ(got, b.second) << name;
    }
  }
  // Two downloads answering the same path would leave fewer than sixteen members and fail here,
  // even with all files present on disk.
  EXPECT_EQ(paths, expected);
  EXPECT_THAT(rig::ReadErrorCodes(ErrorLog()), IsEmpty());
}

}  // namespace
