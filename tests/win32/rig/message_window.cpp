/*
 * Collects completion messages posted to a hidden window into vectors. Await and Pump alternate
 * between Take, which empties the queue without blocking, and Wait, which sleeps until something
 * is posted. A window's messages go to the thread that created it, so these calls belong on that
 * thread.
 */
#include "rig/message_window.h"

#include <cstdint>

namespace rig {

namespace {
constexpr char kWindowClass[] = "ZendarixTestWindow";
}

void PrintTo(const Completion& c, std::ostream* os) {
  *os << "{" << c.number << ", 0x" << std::hex << static_cast<unsigned long>(c.outcome) << std::dec
      << "}";
}

MessageWindow::MessageWindow(UINT message) : message_(message) {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassA(&wc);  // fails harmlessly when it is registered already
  hwnd_ = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                          nullptr);
}

MessageWindow::~MessageWindow() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

void MessageWindow::Take(std::vector<Completion>* into, size_t most) {
  MSG msg;
  // The size is tested before the peek, so a message beyond the limit is not removed.
  while (into->size() < most && PeekMessageA(&msg, hwnd_, message_, message_, PM_REMOVE)) {
    into->push_back(Completion{msg.wParam, msg.lParam});
  }
}

std::vector<Completion> MessageWindow::Await(size_t count, DWORD boundMs) {
  std::vector<Completion> got;
  const DWORD start = GetTickCount();
  for (;;) {
    Take(&got, count);
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    if (got.size() >= count || GetTickCount() - start >= boundMs) return got;
    // In slices: a wake-up missed between the peek and the wait costs one.
    Wait(50);
  }
}

std::vector<Completion> MessageWindow::Queued() {
  std::vector<Completion> got;
  Take(&got, SIZE_MAX);
  return got;
}

void MessageWindow::Wait(DWORD waitMs) {
  // MWMO_INPUTAVAILABLE makes the wait return for messages already queued, even ones an earlier
  // peek has seen.
  MsgWaitForMultipleObjectsEx(0, nullptr, waitMs, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE);
}

void MessageWindow::Pump(std::vector<Completion>* into, DWORD waitMs) {
  Take(into, SIZE_MAX);
  Wait(waitMs);
}

}  // namespace rig
