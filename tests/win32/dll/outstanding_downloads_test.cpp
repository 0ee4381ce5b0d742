// Thousands of mode-1 downloads outstanding at once in one host process: the
// service (a HeldService, which holds every wait without a thread) answers
// none until all are waiting, then all; every message arrives, with its own
// number and value, also when the host has unloaded the library meanwhile.
#include <gtest/gtest.h>

#include <set>

#include "rig/held_service.h"
#include "rig/host_fixture.h"
#include "rig/log_files.h"
#include "zendarix.h"

namespace {

constexpr UINT kDoneMessage = WM_APP + 0x36;
constexpr size_t kDownloads = 2000;
// Generous bounds, only so that a fault fails the test instead of hanging it.
constexpr DWORD kBoundMs = 40000;

class OutstandingDownloads : public ::testing::TestWithParam<bool> {};

TEST_P(OutstandingDownloads, TwoThousandWaitAtOnceAndEveryMessageArrives) {
  const bool unloadWhileWaiting = GetParam();
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "zx_outstanding_test";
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
  for (size_t i = 0; i < kDownloads; ++i) {
    DWORD number = 0;
    ASSERT_EQ(start(window, kDoneMessage, "http://host/many", &number, 0), 1u) << i;
    numbers.insert(number);
  }
  ASSERT_EQ(numbers.size(), kDownloads);
  ASSERT_TRUE(service.WaitHeld(kDownloads, kBoundMs)) << service.held();
  EXPECT_EQ(service.held(), kDownloads);

  const std::string errorLog = env.logFile("zendarix.1");
  if (unloadWhileWaiting) {
    env.Unload();
    // The outstanding downloads keep it loaded.
    EXPECT_NE(GetModuleHandleA("ZENDARIX.DLL"), nullptr);
  }
  service.ReleaseHeld();

  // The service answers {1, the download's number}: the message carries the
  // number as wParam and the value as lParam.
  std::set<DWORD> arrived;
  size_t wrong = 0;
  const DWORD begin = GetTickCount();
  while (arrived.size() < kDownloads && GetTickCount() - begin < kBoundMs) {
    MSG msg;
    while (PeekMessageA(&msg, window, kDoneMessage, kDoneMessage, PM_REMOVE)) {
      arrived.insert(static_cast<DWORD>(msg.wParam));
      wrong += msg.lParam == static_cast<LPARAM>(msg.wParam) ? 0 : 1;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
  }
  EXPECT_EQ(arrived, numbers);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(rig::ReadErrorCodes(errorLog).empty());

  if (unloadWhileWaiting) {
    // Gone right after the last worker gave its reference back.
    const DWORD gone = GetTickCount();
    while (GetModuleHandleA("ZENDARIX.DLL") != nullptr && GetTickCount() - gone < kBoundMs) Sleep(10);
    EXPECT_EQ(GetModuleHandleA("ZENDARIX.DLL"), nullptr);
  }
  DestroyWindow(window);
}

INSTANTIATE_TEST_SUITE_P(, OutstandingDownloads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "HostUnloadsMeanwhile" : "LibraryStaysLoaded";
                         });

}  // namespace
