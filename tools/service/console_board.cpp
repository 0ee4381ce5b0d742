#include "service/console_board.h"

#include <algorithm>

namespace zxservice {

namespace {

size_t Columns(size_t width) { return std::max(width, kNarrowestConsole) - 1; }

// `text` in exactly `columns` columns: cut, or padded with spaces (which
// blank what the row held before).
std::string Fit(std::string text, size_t columns) {
  text.resize(columns, ' ');
  return text;
}

}  // namespace

ConsoleFrame ConsoleBoard::Draw(const std::vector<std::string>& lines, size_t width) {
  ConsoleFrame frame;
  if (output_ == ConsoleOutput::kPlain) return frame;
  const size_t columns = Columns(width);
  frame.up = drawn_;
  for (const std::string& line : lines) frame.text += Fit(line, columns) + "\n";
  // Rows of the last frame below this one's are blanked, and the cursor
  // goes back up to the end of the board.
  for (size_t i = lines.size(); i < drawn_; ++i) {
    frame.text += std::string(columns, ' ') + "\n";
    ++frame.back;
  }
  drawn_ = static_cast<uint32_t>(lines.size());
  return frame;
}

ConsoleFrame ConsoleBoard::Clear(size_t width) {
  ConsoleFrame frame;
  if (output_ == ConsoleOutput::kPlain || drawn_ == 0) return frame;
  const size_t columns = Columns(width);
  frame.up = drawn_;
  for (uint32_t i = 0; i < drawn_; ++i) frame.text += std::string(columns, ' ') + "\n";
  frame.back = drawn_;
  drawn_ = 0;
  return frame;
}

}  // namespace zxservice
