// Downloads whose service answers late: held longer than the system thread
// pool keeps an idle thread (a few seconds), while the host does nothing but
// wait. Every message must still arrive with the service's value and no
// error line, also when the host has unloaded the library meanwhile, and
// also when the service sends a reply's header at once and holds its body.
// 16 downloads held 20 s in the suite; with ZX_FULL set (`./run soak`),
// 2,000 held 60 s (64 with the body held: a fake service thread each).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "rig/fake_service.h"
#include "rig/held_service.h"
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

bool FullSize() {
  const char* full = getenv("ZX_FULL");
  return full != nullptr && full[0] != '\0' && strcmp(full, "0") != 0;
}

Size RunSize() { return FullSize() ? Size{2000, 60000} : Size{16, 20000}; }

class ReliabilityLongWaits : public ::testing::TestWithParam<bool> {};

TEST_P(ReliabilityLongWaits, HeldLongerThanThePoolKeepsIdleThreadsEveryMessageArrives) {
  const bool unloadWhileWaiting = GetParam();
  const Size size = RunSize();
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "zx_long_waits_test";
  RegisterClassA(&wc);
  const HWND window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);

  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr) << GetLastError();
  rig::HeldService service(env.pipeName());
  ASSERT_TRUE(service.listening());
  const auto start = env.Export<decltype(&Tx_OleURLStartDownload)>("Tx_OleURLStartDownload");

  std::set<DWORD> numbers;
  for (size_t i = 0; i < size.downloads; ++i) {
    DWORD number = 0;
    ASSERT_EQ(start(window, kDoneMessage, "http://host/late", &number, 0), 1u) << i;
    numbers.insert(number);
  }
  ASSERT_EQ(numbers.size(), size.downloads);
  ASSERT_TRUE(service.WaitHeld(size.downloads, kBoundMs)) << service.held();
  const std::string errorLog = env.logFile("zendarix.1");
  if (unloadWhileWaiting) env.Unload();

  // The host does nothing else meanwhile: whatever threads the library's
  // work used go idle, and the pool may end them.
  Sleep(size.holdMs);
  EXPECT_EQ(service.held(), size.downloads);
  if (unloadWhileWaiting) {
    EXPECT_NE(GetModuleHandleA("ZENDARIX.DLL"), nullptr);
  }
  service.ReleaseHeld();

  // The service answers {1, the download's number}.
  std::set<DWORD> arrived;
  size_t wrong = 0;
  const DWORD begin = GetTickCount();
  while (arrived.size() < size.downloads && GetTickCount() - begin < kBoundMs) {
    MSG msg;
    while (PeekMessageA(&msg, window, kDoneMessage, kDoneMessage, PM_REMOVE)) {
      arrived.insert(static_cast<DWORD>(msg.wParam));
      wrong += msg.lParam == static_cast<LPARAM>(msg.wParam) ? 0 : 1;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
  }
  EXPECT_EQ(arrived, numbers);
  EXPECT_EQ(wrong, 0u) << "messages without the service's value";
  EXPECT_TRUE(rig::ReadErrorCodes(errorLog).empty()) << rig::ReadErrorCodes(errorLog).size()
                                                     << " error lines";
  if (unloadWhileWaiting) {
    const DWORD gone = GetTickCount();
    while (GetModuleHandleA("ZENDARIX.DLL") != nullptr && GetTickCount() - gone < kBoundMs) Sleep(10);
    EXPECT_EQ(GetModuleHandleA("ZENDARIX.DLL"), nullptr);
  }
  printf("figure: long-waits downloads=%zu held=%lu s unloaded=%d messages=%zu right=%zu\n",
         size.downloads, size.holdMs / 1000, unloadWhileWaiting ? 1 : 0, arrived.size(),
         arrived.size() - wrong);
  DestroyWindow(window);
}

INSTANTIATE_TEST_SUITE_P(, ReliabilityLongWaits, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "HostUnloadsMeanwhile" : "LibraryStaysLoaded";
                         });

// The reply's header comes at once, its body (two pieces) only after the
// hold: the body's reads wait as long as the header's would have.
TEST(ReliabilityLongWaitsForTheBody, HeaderAtOnceBodyHeldLongerThanThePoolKeepsIdleThreads) {
  const Size size{FullSize() ? 64u : 16u, FullSize() ? 60000u : 20000u};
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
