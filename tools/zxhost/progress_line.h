// zxhost download --wait's progress: a line per running download, redrawn
// in place on a console (bytes, percent, speed, time left, the URL cut to
// the console's width), and nothing but the end lines when the output is
// not a console (a pipe, a file), so that scripts read what they read
// today. The lines and the moves that redraw them are pure code
// (ProgressBoard); the console is asked and moved by the thin part at the
// end (progress_console.cpp): the system's console calls rather than
// terminal escape sequences, which Wine's console prints as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zxhost {

struct ProgressItem {
  uint32_t number = 0;
  std::string name;            // the URL
  uint64_t bytes = 0;
  bool totalKnown = false;
  uint64_t total = 0;
  double bytesPerSecond = -1;  // -1: not known
  int64_t secondsLeft = -1;    // -1: not known
  std::string note;            // instead of speed and time left: "queued", "waiting to retry", ...
};

// One download in at most `width` - 1 columns (a console wraps at the last
// one): "#12  45.2 MiB of 100 MiB  45%  2.10 MiB/s  0:26 left  http://...",
// the URL cut from its left ("...big.bin") to fit, with its control
// characters written out.
std::string ProgressText(const ProgressItem& item, size_t width);

// What to do to the console for one redraw: move the cursor up `up` lines
// to the start of the first line of the board, write `text` (whole lines,
// each as wide as the console but one, each ending in "\n"), then move up
// `back` lines.
struct ProgressFrame {
  uint32_t up = 0;
  std::string text;
  uint32_t back = 0;
  bool Empty() const { return up == 0 && text.empty() && back == 0; }
};

enum class ProgressOutput {
  kPlain,    // not a console: no progress lines at all
  kConsole,  // lines redrawn in place
};

// The live lines of the downloads still running, redrawn over the ones
// drawn before; at most `maxLines` of them (the last says how many more).
class ProgressBoard {
 public:
  explicit ProgressBoard(ProgressOutput output) : output_(output) {}

  ProgressFrame Draw(const std::vector<ProgressItem>& items, size_t width, size_t maxLines);
  // Blanks the lines drawn and leaves the cursor where the first was, so
  // that an end line can be written there; the next Draw goes below it.
  ProgressFrame Clear(size_t width);

 private:
  const ProgressOutput output_;
  uint32_t drawn_ = 0;  // lines of the board on the console now
};

// ---- The console (progress_console.cpp, Win32) ---------------------------------

// kConsole when `out` (a HANDLE) is a console (GetFileType, GetConsoleMode).
ProgressOutput ProgressOutputOf(void* out);
// The console's visible width, 80 when it cannot be asked.
size_t ConsoleWidth(void* out);
// Carries the frame out on standard output, which is `out`.
void WriteFrame(void* out, const ProgressFrame& frame);

}  // namespace zxhost
