// The console side of the board (console_board.h).
#include <windows.h>

#include <cstdio>

#include "service/console_board.h"

namespace zxservice {

ConsoleOutput ConsoleOutputOf(void* out) {
  DWORD mode = 0;
  // A pipe or a file is no console; neither is a character device that is
  // not one (NUL).
  return GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode) ? ConsoleOutput::kConsole
                                                                          : ConsoleOutput::kPlain;
}

size_t ConsoleWidth(void* out) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return 80;
  return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

size_t ConsoleHeight(void* out) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return 25;
  return static_cast<size_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
}

namespace {

void MoveUp(HANDLE out, uint32_t lines) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (lines == 0 || !GetConsoleScreenBufferInfo(out, &info)) return;
  const SHORT y = info.dwCursorPosition.Y;
  const SHORT up = static_cast<SHORT>(lines);
  SetConsoleCursorPosition(out, COORD{0, static_cast<SHORT>(y > up ? y - up : 0)});
}

}  // namespace

void WriteFrame(void* out, const ConsoleFrame& frame) {
  if (frame.Empty()) return;
  // What stdout holds goes first, then the cursor moves.
  fflush(stdout);
  MoveUp(out, frame.up);
  fputs(frame.text.c_str(), stdout);
  fflush(stdout);
  MoveUp(out, frame.back);
}

}  // namespace zxservice
