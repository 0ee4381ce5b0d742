// The console side of zxhost's progress lines (progress_line.h).
#include <windows.h>

#include <cstdio>

#include "zxhost/progress_line.h"

namespace zxhost {

ProgressOutput ProgressOutputOf(void* out) {
  DWORD mode = 0;
  // A pipe or a file is no console; neither is a character device that is
  // not one (NUL).
  return GetFileType(out) == FILE_TYPE_CHAR && GetConsoleMode(out, &mode) ? ProgressOutput::kConsole
                                                                          : ProgressOutput::kPlain;
}

size_t ConsoleWidth(void* out) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out, &info)) return 80;
  return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

namespace {

void MoveUp(HANDLE out, uint32_t lines) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (lines == 0 || !GetConsoleScreenBufferInfo(out, &info)) return;
  COORD to{0, static_cast<SHORT>(info.dwCursorPosition.Y > static_cast<SHORT>(lines)
                                     ? info.dwCursorPosition.Y - static_cast<SHORT>(lines)
                                     : 0)};
  SetConsoleCursorPosition(out, to);
}

}  // namespace

void WriteFrame(void* out, const ProgressFrame& frame) {
  if (frame.Empty()) return;
  // What stdout holds goes first, then the cursor moves.
  fflush(stdout);
  MoveUp(out, frame.up);
  fputs(frame.text.c_str(), stdout);
  fflush(stdout);
  MoveUp(out, frame.back);
}

}  // namespace zxhost
