// wta_get_request: the box it shows, found, read and closed as a user would.
// The test prefix draws windows with Wine's null display driver, so the box
// is real without any X display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rig/host_fixture.h"
#include "zendarix.h"

namespace {

using ::testing::ElementsAre;
using GetRequestFn = decltype(&wta_get_request);

constexpr char kCaption[] = "wta_get_request";

// A desktop of the test's own for the calling thread, restored at scope end.
// Wine starts a fresh desktop process for it, which takes the prefix's
// display settings as they are now: the default desktop of a prefix made a
// moment ago may have started before the null driver was set, and then no
// window can be created on it.
class DesktopScope {
 public:
  DesktopScope() : original_(GetThreadDesktop(GetCurrentThreadId())), desktop_(nullptr) {
    char name[64];
    snprintf(name, sizeof(name), "zx-box-%lu", GetCurrentProcessId());
    desktop_ = CreateDesktopA(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    if (desktop_ != nullptr && !SetThreadDesktop(desktop_)) {
      CloseDesktop(desktop_);
      desktop_ = nullptr;
    }
  }
  ~DesktopScope() {
    if (desktop_ == nullptr) return;
    SetThreadDesktop(original_);
    CloseDesktop(desktop_);
  }
  DesktopScope(const DesktopScope&) = delete;
  DesktopScope& operator=(const DesktopScope&) = delete;

  HDESK desktop() const { return desktop_; }

 private:
  HDESK original_;
  HDESK desktop_;
};

// wta_get_request running on a thread of its own, as a host's UI thread
// would run it, on the given desktop. Whatever a test asserts, the box is
// closed and the thread ended before the DLL is unloaded.
class BoxCall {
 public:
  BoxCall(GetRequestFn fn, HDESK desktop) : fn_(fn), desktop_(desktop), result_(0xFFFFFFFF) {
    thread_ = CreateThread(nullptr, 0, &BoxCall::Run, this, 0, nullptr);
  }
  ~BoxCall() {
    if (thread_ == nullptr) return;
    for (int i = 0; i < 100 && WaitForSingleObject(thread_, 100) == WAIT_TIMEOUT; ++i) {
      const HWND box = FindWindowA(nullptr, kCaption);
      if (box != nullptr) PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
    CloseHandle(thread_);
  }
  BoxCall(const BoxCall&) = delete;
  BoxCall& operator=(const BoxCall&) = delete;

  HANDLE thread() const { return thread_; }
  bool Finished(DWORD waitMs) const { return WaitForSingleObject(thread_, waitMs) == WAIT_OBJECT_0; }
  DWORD result() const { return result_; }

  // The box by its caption. The bound only keeps a broken build from
  // hanging the test.
  HWND FindBox() const {
    for (int i = 0; i < 1000; ++i) {
      const HWND box = FindWindowA(nullptr, kCaption);
      if (box != nullptr) return box;
      if (Finished(10)) return nullptr;  // it returned without showing anything
    }
    return nullptr;
  }

 private:
  static DWORD WINAPI Run(void* self) {
    auto* call = static_cast<BoxCall*>(self);
    if (!SetThreadDesktop(call->desktop_)) return 1;
    call->result_ = call->fn_(0);
    return 0;
  }

  GetRequestFn fn_;
  HDESK desktop_;
  volatile DWORD result_;
  HANDLE thread_;
};

struct Control {
  HWND window;
  std::string className;
  std::string text;
  LONG style;
};

BOOL CALLBACK CollectControl(HWND window, LPARAM to) {
  Control c{window, std::string(64, '\0'), std::string(256, '\0'), GetWindowLongA(window, GWL_STYLE)};
  c.className.resize(GetClassNameA(window, &c.className[0], 64));
  c.text.resize(GetWindowTextA(window, &c.text[0], 256));
  reinterpret_cast<std::vector<Control>*>(to)->push_back(c);
  return TRUE;
}

std::vector<Control> ControlsOf(HWND box) {
  std::vector<Control> controls;
  EnumChildWindows(box, CollectControl, reinterpret_cast<LPARAM>(&controls));
  return controls;
}

bool IsIconStatic(const Control& c) {
  return c.className == "Static" && (c.style & SS_TYPEMASK) == SS_ICON;
}

TEST(WtaGetRequest, ShowsTheBoxAndReturnsZeroOnceItIsClosed) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr) << GetLastError();
  const auto getRequest = env.Export<GetRequestFn>("wta_get_request");
  ASSERT_NE(getRequest, nullptr);
  DesktopScope desktop;
  ASSERT_NE(desktop.desktop(), nullptr) << GetLastError();
  BoxCall call(getRequest, desktop.desktop());
  ASSERT_NE(call.thread(), nullptr);

  const HWND box = call.FindBox();
  ASSERT_NE(box, nullptr) << "no box appeared; the call returned " << call.result();
  EXPECT_FALSE(call.Finished(0)) << "the box is modal: the call waits for it";
  EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);

  std::vector<std::string> texts;
  std::vector<std::string> buttons;
  std::vector<Control> shownIcons;
  HWND ok = nullptr;
  for (const Control& c : ControlsOf(box)) {
    if (c.className == "Button") {
      buttons.push_back(c.text);
      ok = c.window;
    } else if (IsIconStatic(c)) {
      // The box may keep an empty icon control; only one holding an icon shows.
      if (SendMessageA(c.window, STM_GETICON, 0, 0) != 0) shownIcons.push_back(c);
    } else if (c.className == "Static" && !c.text.empty()) {
      texts.push_back(c.text);
    }
  }
  EXPECT_THAT(texts, ElementsAre("wta_get_request"));
  EXPECT_THAT(buttons, ElementsAre("OK"));
  EXPECT_EQ(shownIcons.size(), 0u);

  ASSERT_NE(ok, nullptr);
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
  ASSERT_TRUE(call.Finished(10000));
  EXPECT_EQ(call.result(), 0u);
  EXPECT_FALSE(IsWindow(box));
}

}  // namespace
