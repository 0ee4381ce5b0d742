// Downloads that take long, end to end: the reference service fetches every
// file from a loopback HTTP server that trickles it, so each download lasts
// far longer than the system thread pool keeps an idle thread. Every message
// carries the service's value (the whole file arrived, or the one download
// cancelled meanwhile was cancelled), and the library writes no error line.
// 16 downloads of at least 30 s in the suite; with ZX_FULL set
// (`./run soak`), 64 of at least 70 s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "rig/log_files.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "wire/values.h"

namespace {

using ::testing::IsEmpty;

struct Size {
  int downloads;
  size_t bytes;     // the server sends one byte every 20 ms at most
  DWORD cancelAtMs;  // when one of them is cancelled, while all are running
};

Size RunSize() {
  return rig::FullSize() ? Size{64, 3500, 40000} : Size{16, 1500, 15000};
}

// All of them run at once (--max-downloads 64): the test is about their
// waits, not the queue.
class ReliabilitySlowDownloads : public e2e::ServiceTest {
 protected:
  ReliabilitySlowDownloads() : e2e::ServiceTest({"--max-downloads 64"}) {}
};

TEST_F(ReliabilitySlowDownloads, EachOutlastsThePoolsIdleThreadsAndGetsItsValue) {
  const Size size = RunSize();
  rig::MessageWindow window(e2e::kCompletionMessage);
  ASSERT_NE(window.hwnd(), nullptr);
  std::map<DWORD, std::string> bodies;  // download number -> its file's bytes
  std::map<DWORD, std::string> names;
  for (int i = 0; i < size.downloads; ++i) {
    const std::string name = "slow" + std::to_string(i) + ".bin";
    const std::string body(size.bytes, static_cast<char>('A' + i % 26));
    http.Serve("/pub/" + name, body, rig::HttpMode::Slow);
    DWORD number = 0;
    ASSERT_EQ(lib.start(window.hwnd(), e2e::kCompletionMessage, http.Url("/pub/" + name).c_str(),
                        &number, 0),
              1u)
        << i;
    bodies[number] = body;
    names[number] = name;
  }
  ASSERT_EQ(bodies.size(), static_cast<size_t>(size.downloads));
  const DWORD began = GetTickCount();

  // One of them is cancelled while every wait is open.
  const DWORD cancelled = bodies.begin()->first;
  Sleep(size.cancelAtMs);
  EXPECT_EQ(lib.cancel(cancelled), wire::kOleDone);

  const auto done = window.Await(bodies.size(), 300000);
  const DWORD took = GetTickCount() - began;
  ASSERT_EQ(done.size(), bodies.size());
  std::map<DWORD, LPARAM> outcomes;
  for (const rig::Completion& c : done) outcomes[static_cast<DWORD>(c.number)] = c.outcome;
  ASSERT_EQ(outcomes.size(), bodies.size());
  int right = 0;
  for (const auto& b : bodies) {
    const LPARAM expected = static_cast<LPARAM>(b.first == cancelled ? wire::kDownloadCancelled
                                                                     : wire::kDownloadOk);
    EXPECT_EQ(outcomes[b.first], expected)
        << "download " << b.first << ": "
        << wire::DownloadValueName(static_cast<uint32_t>(outcomes[b.first]));
    if (b.first == cancelled) {
      right += outcomes[b.first] == expected ? 1 : 0;
      continue;
    }
    std::string got;
    EXPECT_TRUE(rig::ReadWholeFile(service.downloads() + names[b.first], &got)) << names[b.first];
    EXPECT_TRUE(got == b.second) << names[b.first] << ": " << got.size() << " bytes, not the "
                                 << b.second.size() << " served";
    right += outcomes[b.first] == expected && got == b.second ? 1 : 0;
  }
  EXPECT_THAT(rig::ReadErrorCodes(ErrorLog()), IsEmpty());
  printf("figure: slow-downloads downloads=%d bytes-each=%zu all-done-after=%lu s right=%d\n",
         size.downloads, size.bytes, took / 1000, right);
}

}  // namespace
