// Lines redrawn in place on a console: zxhost's progress lines while
// downloads run, `status --watch`'s frame. Each redraw goes over the lines
// drawn before (each as wide as the console but one, so that it blanks what
// stood there), blanks the rows of those it has no more, and can make room
// for a line that stays (an end line) between two redraws. Nothing is drawn
// when the output is no console (a pipe, a file): there, the program writes
// its plain lines only. The board is pure code; the console is asked and
// its cursor moved by the thin part at the end (console_board_win32.cpp),
// through the system's console calls rather than terminal escape
// sequences, which Wine's console prints as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zxservice {

// A console narrower than this is taken as this wide.
constexpr size_t kNarrowestConsole = 20;

// One redraw: move the cursor up `up` lines to the start of the board's
// first line, write `text` (whole lines, each ending in "\n"), then move up
// `back` lines.
struct ConsoleFrame {
  uint32_t up = 0;
  std::string text;
  uint32_t back = 0;
  bool Empty() const { return up == 0 && text.empty() && back == 0; }
};

enum class ConsoleOutput {
  kPlain,    // not a console: nothing is drawn
  kConsole,  // lines redrawn in place
};

class ConsoleBoard {
 public:
  explicit ConsoleBoard(ConsoleOutput output) : output_(output) {}

  // `lines` (each cut to the width but one) over the ones drawn before.
  ConsoleFrame Draw(const std::vector<std::string>& lines, size_t width);
  // Blanks the lines drawn and leaves the cursor where the first was, so
  // that a line that stays can be written there; the next Draw goes below.
  ConsoleFrame Clear(size_t width);

 private:
  const ConsoleOutput output_;
  uint32_t drawn_ = 0;  // lines of the board on the console now
};

// ---- The console (console_board_win32.cpp) ------------------------------------

// kConsole when `out` (a HANDLE) is a console (GetFileType, GetConsoleMode).
ConsoleOutput ConsoleOutputOf(void* out);
// The console's visible width and height; 80 and 25 when they cannot be asked.
size_t ConsoleWidth(void* out);
size_t ConsoleHeight(void* out);
// Carries the frame out on standard output, which is `out`.
void WriteFrame(void* out, const ConsoleFrame& frame);

}  // namespace zxservice
