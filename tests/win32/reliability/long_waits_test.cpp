// Downloads whose service sends a reply's header at once and holds its body
// longer than the system thread pool keeps an idle thread (a few seconds):
// every message must still arrive with the service's value and no error
// line. 16 downloads held 20 s in the suite; with ZX_FULL set (`./run
// soak`), 64 held 60 s (a fake service thread each). The same with the whole
// reply held: outstanding_downloads_test.cpp.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/log_files.h"
#include "rig/message_window.h"
#include "wire/frame.h"
#include "zendarix.h"

namespace {

constexpr UINT kDoneMessage = WM_APP + 0x37;
// Only so that a fault fails the test instead of hanging it.
constexpr DWORD kBoundMs = 60000;

struct Size {
  size_t downloads;
  DWORD holdMs;
};

// The reply's header comes at once, its body (two pieces) only after the
// hold: the body's reads wait as long as the header's would have.
TEST(ReliabilityLongWaitsForTheBody, HeaderAtOnceBodyHeldLongerThanThePoolKeepsIdleThreads) {
  const Size size{rig::FullSize() ? 64u : 16u, rig::FullSize() ? 60000u : 20000u};
  constexpr uint32_t kNumberBase = 0x3B000000;
  // Two pieces, sent in one write that fits the fake service's pipe buffer,
  // so that no piece can come back short.
  constexpr size_t kBodyBytes = 4000;
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr) << GetLastError();
  const HANDLE bodies = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint32_t started = 0;
  rig::FakeService service(env.pipeName(), [&](const rig::Request& r) {
    if (r.function != 11) return rig::Reply::Normal(rig::Le32s({1, 1, kNumberBase + started++, 0, 0}));
    const uint32_t number = r.body.size() >= 12 ? GetU32(r.body.data() + 8) : 0;
    std::vector<uint8_t> body = rig::Le32s({1, number ^ 0x00FF00FFu});
    body.resize(kBodyBytes, 0x5A);
    rig::Reply reply = rig::Reply::Normal(body);
    reply.bodyHoldUntil = bodies;
    return reply;
  });
  ASSERT_TRUE(service.listening());
  const auto start = env.Export<decltype(&Tx_OleURLStartDownload)>("Tx_OleURLStartDownload");
  rig::MessageWindow window(kDoneMessage);
  std::set<DWORD> numbers;
  for (size_t i = 0; i < size.downloads; ++i) {
    DWORD number = 0;
    ASSERT_EQ(start(window.hwnd(), kDoneMessage, "http://host/body-late", &number, 0), 1u) << i;
    numbers.insert(number);
  }
  ASSERT_TRUE(service.WaitForRequests(2 * size.downloads, kBoundMs));
  Sleep(size.holdMs);
  SetEvent(bodies);

  const std::vector<rig::Completion> done = window.Await(size.downloads, kBoundMs);
  std::set<DWORD> arrived;
  size_t right = 0;
  for (const rig::Completion& c : done) {
    arrived.insert(static_cast<DWORD>(c.number));
    right += static_cast<DWORD>(c.outcome) == (static_cast<DWORD>(c.number) ^ 0x00FF00FFu) ? 1 : 0;
  }
  EXPECT_EQ(arrived, numbers);
  EXPECT_EQ(right, size.downloads) << "messages with the service's value";
  const std::vector<rig::ErrorEntry> errors = rig::ReadErrorEntries(env.logFile("zendarix.1"));
  EXPECT_TRUE(errors.empty()) << errors.size() << " error lines";
  printf("figure: long-waits-for-the-body downloads=%zu held=%lu s messages=%zu right=%zu\n",
         size.downloads, size.holdMs / 1000, done.size(), right);
  EXPECT_TRUE(service.WaitIdle(kBoundMs));
  CloseHandle(bodies);
}

}  // namespace
