// A message-only window of the creating thread, the one a host names when it
// starts a download: the completion messages (one message number, chosen by
// the test) are taken from its queue as (number, outcome). Without a display
// it still receives what other threads post.
#pragma once

#include <windows.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace rig {

// What a completion message carried: wParam and lParam.
struct Completion {
  WPARAM number;
  LPARAM outcome;
  bool operator==(const Completion& o) const { return number == o.number && outcome == o.outcome; }
};
void PrintTo(const Completion& c, std::ostream* os);

class MessageWindow {
 public:
  explicit MessageWindow(UINT message);
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  // The window as the 32-bit field of a request body.
  uint32_t field() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd_)); }

  // Pumps the queue until `count` completions have arrived or `boundMs`
  // has passed; returns those that came (later ones stay queued).
  std::vector<Completion> Await(size_t count, DWORD boundMs = 20000);
  // Whatever completions are queued now, without waiting.
  std::vector<Completion> Queued();
  // Waits up to `waitMs` for a message to be queued (at once when one is).
  void Wait(DWORD waitMs);
  // Moves the queued completions into `into`, then Wait(waitMs).
  void Pump(std::vector<Completion>* into, DWORD waitMs);

 private:
  // Moves queued completions into `into` until it holds `most`.
  void Take(std::vector<Completion>* into, size_t most);
  UINT message_;
  HWND hwnd_;
};

}  // namespace rig
