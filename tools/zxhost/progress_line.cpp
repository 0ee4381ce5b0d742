#include "zxhost/progress_line.h"

#include <algorithm>
#include <cstdio>

#include "service/transfer_rate.h"
#include "zxlog/safe_text.h"

namespace zxhost {

namespace {

using zxservice::BytesText;
using zxservice::DurationText;
using zxservice::RateText;

constexpr size_t kNarrowest = 20;
constexpr char kCut[] = "...";

std::string Percent(const ProgressItem& item) {
  if (!item.totalKnown || item.total == 0) return "";
  char text[16];
  snprintf(text, sizeof(text), "%3u%%",
           static_cast<unsigned>(std::min(item.bytes, item.total) * 100 / item.total));
  return text;
}

// `text` in exactly `columns` columns: cut, or padded with spaces (which
// also blank what the line held before).
std::string Fit(std::string text, size_t columns) {
  text.resize(columns, ' ');
  return text;
}

}  // namespace

std::string ProgressText(const ProgressItem& item, size_t width) {
  const size_t columns = std::max(width, kNarrowest) - 1;
  std::string figures = "#" + std::to_string(item.number) + "  " + BytesText(item.bytes);
  if (item.totalKnown) figures += " of " + BytesText(item.total) + "  " + Percent(item);
  if (!item.note.empty()) {
    figures += "  " + item.note;
  } else {
    figures += "  " + RateText(item.bytesPerSecond);
    if (item.secondsLeft >= 0) figures += "  " + DurationText(item.secondsLeft) + " left";
  }
  figures += "  ";
  if (figures.size() >= columns) return figures.substr(0, columns);
  std::string name = zxlog::SafeText(item.name);
  const size_t room = columns - figures.size();
  if (name.size() > room) {
    name = room > sizeof(kCut) - 1 ? kCut + name.substr(name.size() - (room - (sizeof(kCut) - 1)))
                                   : std::string(kCut, room);
  }
  return figures + name;
}

ProgressFrame ProgressBoard::Draw(const std::vector<ProgressItem>& items, size_t width, size_t maxLines) {
  ProgressFrame frame;
  if (output_ == ProgressOutput::kPlain) return frame;
  const size_t columns = std::max(width, kNarrowest) - 1;
  maxLines = std::max<size_t>(maxLines, 1);
  std::vector<std::string> lines;
  const bool cut = items.size() > maxLines;
  const size_t shown = cut ? maxLines - 1 : items.size();
  for (size_t i = 0; i < shown; ++i) lines.push_back(ProgressText(items[i], width));
  if (cut) lines.push_back("... and " + std::to_string(items.size() - shown) + " more downloads running");
  frame.up = drawn_;
  for (const std::string& line : lines) frame.text += Fit(line, columns) + "\n";
  // Lines of the last frame below this one's are blanked, and the cursor
  // goes back up to the end of the board.
  for (size_t i = lines.size(); i < drawn_; ++i) {
    frame.text += std::string(columns, ' ') + "\n";
    ++frame.back;
  }
  drawn_ = static_cast<uint32_t>(lines.size());
  return frame;
}

ProgressFrame ProgressBoard::Clear(size_t width) {
  ProgressFrame frame;
  if (output_ == ProgressOutput::kPlain || drawn_ == 0) return frame;
  const size_t columns = std::max(width, kNarrowest) - 1;
  frame.up = drawn_;
  for (uint32_t i = 0; i < drawn_; ++i) frame.text += std::string(columns, ' ') + "\n";
  frame.back = drawn_;
  drawn_ = 0;
  return frame;
}

}  // namespace zxhost
