// Thousands of mode-1 downloads outstanding at once in one host process: the
// service (a HeldService, which holds every wait without a thread) answers
// none until all are waiting, then all; every message arrives, with its own
// number and value, also when the host has unloaded the library meanwhile.
// The same downloads held longer than the system thread pool keeps an idle
// thread (a few seconds) while the host does nothing but wait: 16 held 20 s
// in the suite; with ZX_FULL set (`./run soak`), 2,000 held 60 s.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "rig/held_service.h"
#include "rig/host_fixture.h"
#include "rig/log_files.h"
#include "rig/message_window.h"
#include "zendarix.h"

namespace {

constexpr UINT kDoneMessage = WM_APP + 0x36;
// Only so that a fault fails the test instead of hanging it.
constexpr DWORD kBoundMs = 60000;

// `downloads` started and waiting at once, held `holdMs` while the host does
// nothing, then all answered {1, the download's number}: every message
// carries its number as wParam and the service's value as lParam, no error
// line is written, and a library the host unloaded meanwhile stays loaded
// until the last message and goes right after it.
void HeldDownloadsAllArrive(size_t downloads, DWORD holdMs, bool unloadWhileWaiting,
                            const char* figure) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr) << GetLastError();
  rig::HeldService service(env.pipeName());
  ASSERT_TRUE(service.listening());
  const auto start = env.Export<decltype(&Tx_OleURLStartDownload)>("Tx_OleURLStartDownload");
  rig::MessageWindow window(kDoneMessage);

  std::set<DWORD> numbers;
  for (size_t i = 0; i < downloads; ++i) {
    DWORD number = 0;
    ASSERT_EQ(start(window.hwnd(), kDoneMessage, "http://host/many", &number, 0), 1u) << i;
    numbers.insert(number);
  }
  ASSERT_EQ(numbers.size(), downloads);
  ASSERT_TRUE(service.WaitHeld(downloads, kBoundMs)) << service.held();
  const std::string errorLog = env.logFile("zendarix.1");
  if (unloadWhileWaiting) env.Unload();

  // Whatever threads the library's work used go idle meanwhile, and the
  // pool may end them.
  if (holdMs != 0) Sleep(holdMs);
  EXPECT_EQ(service.held(), downloads);
  if (unloadWhileWaiting) {
    // The outstanding downloads keep it loaded.
    EXPECT_NE(GetModuleHandleA("ZENDARIX.DLL"), nullptr);
  }
  service.ReleaseHeld();

  std::set<DWORD> arrived;
  size_t wrong = 0;
  for (const rig::Completion& c : window.Await(downloads, kBoundMs)) {
    arrived.insert(static_cast<DWORD>(c.number));
    wrong += c.outcome == static_cast<LPARAM>(c.number) ? 0 : 1;
  }
  EXPECT_EQ(arrived, numbers);
  EXPECT_EQ(wrong, 0u) << "messages without the service's value";
  EXPECT_TRUE(rig::ReadErrorCodes(errorLog).empty()) << rig::ReadErrorCodes(errorLog).size()
                                                     << " error lines";
  if (unloadWhileWaiting) {
    // Gone right after the last worker gave its reference back.
    const DWORD gone = GetTickCount();
    while (GetModuleHandleA("ZENDARIX.DLL") != nullptr && GetTickCount() - gone < kBoundMs) Sleep(10);
    EXPECT_EQ(GetModuleHandleA("ZENDARIX.DLL"), nullptr);
  }
  if (figure != nullptr) {
    printf("figure: %s downloads=%zu held=%lu s unloaded=%d messages=%zu right=%zu\n", figure,
           downloads, holdMs / 1000, unloadWhileWaiting ? 1 : 0, arrived.size(),
           arrived.size() - wrong);
  }
}

std::string UnloadName(const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "HostUnloadsMeanwhile" : "LibraryStaysLoaded";
}

class OutstandingDownloads : public ::testing::TestWithParam<bool> {};

TEST_P(OutstandingDownloads, TwoThousandWaitAtOnceAndEveryMessageArrives) {
  HeldDownloadsAllArrive(2000, 0, GetParam(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(, OutstandingDownloads, ::testing::Values(false, true), UnloadName);

class ReliabilityLongWaits : public ::testing::TestWithParam<bool> {};

TEST_P(ReliabilityLongWaits, HeldLongerThanThePoolKeepsIdleThreadsEveryMessageArrives) {
  HeldDownloadsAllArrive(rig::FullSize() ? 2000 : 16, rig::FullSize() ? 60000 : 20000, GetParam(),
                         "long-waits");
}

INSTANTIATE_TEST_SUITE_P(, ReliabilityLongWaits, ::testing::Values(false, true), UnloadName);

}  // namespace
