// Downloads whose service answers late: held longer than the system thread
// pool keeps an idle thread (a few seconds), while the host does nothing but
// wait. Every message must still arrive with the service's value and no
// error line, also when the host has unloaded the library meanwhile. 16
// downloads held 20 s in the suite; with ZX_FULL set (`./run soak`), 2,000
// held 60 s.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "rig/held_service.h"
#include "rig/host_fixture.h"
#include "rig/log_files.h"
#include "zendarix.h"

namespace {

constexpr UINT kDoneMessage = WM_APP + 0x37;
// Only so that a fault fails the test instead of hanging it.
constexpr DWORD kBoundMs = 60000;

struct Size {
  size_t downloads;
  DWORD holdMs;
};

Size RunSize() {
  const char* full = getenv("ZX_FULL");
  const bool isFull = full != nullptr && full[0] != '\0' && strcmp(full, "0") != 0;
  return isFull ? Size{2000, 60000} : Size{16, 20000};
}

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

}  // namespace
