/*
 * Turns download statuses into the text rows of a progress display; writing them out is left to
 * the caller. ProgressItemOf reduces a status to figures and a note, ProgressText lays one item
 * out as a row, and ProgressLines decides how many items get a row. Nothing is kept between calls.
 */
#include "zxhost/progress_line.h"

#include <algorithm>
#include <cstdio>

#include "service/console_board.h"
#include "service/engine/transfer_rate.h"
#include "zxlog/safe_text.h"

namespace zxhost {

namespace {

using zxservice::BytesText;
using zxservice::DurationText;
using zxservice::RateText;

constexpr char kCut[] = "...";

std::string Percent(const ProgressItem& item) {
  // A total of 0 would divide by zero below, so it shows no percentage.
  if (!item.totalKnown || item.total == 0) return "";
  char text[16];
  snprintf(text, sizeof(text), "%3u%%",
           static_cast<unsigned>(std::min(item.bytes, item.total) * 100 / item.total));
  return text;
}

}  // namespace

ProgressItem ProgressItemOf(const zxservice::DownloadStatus& s) {
  ProgressItem item;
  item.number = s.number;
  item.name = s.url;
  item.bytes = s.bytes;
  item.totalKnown = s.totalKnown;
  item.total = s.total;
  item.bytesPerSecond = s.bytesPerSecond;
  item.secondsLeft = s.secondsLeft;
  char note[96] = "";
  switch (s.state) {
    case zxservice::DownloadState::kQueued:
      snprintf(note, sizeof(note), "queued (%u ahead)", s.ahead);
      break;
    case zxservice::DownloadState::kConnecting:
      if (s.attempt > 1) {
        snprintf(note, sizeof(note), "connecting (attempt %u of %u)", s.attempt, s.attempts);
      } else {
        snprintf(note, sizeof(note), "connecting");
      }
      break;
    case zxservice::DownloadState::kWaitingToRetry:
      // s.attempt counts the try already made, so attempt 1 with 2900 ms left reads "attempt 2 of
      // 6 in 2.9 s".
      snprintf(note, sizeof(note), "waiting to retry: attempt %u of %u in %.1f s", s.attempt + 1, s.attempts,
               s.retryInMs / 1000.0);
      break;
    // An empty note makes ProgressText show speed and time left.
    default:
      break;
  }
  item.note = note;
  return item;
}

std::string ProgressText(const ProgressItem& item, size_t width) {
  // Raising the width first keeps a width of 0 from wrapping round in the subtraction.
  const size_t columns = std::max(width, zxservice::kNarrowestConsole) - 1;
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
  // Escapes lengthen the name, so it is measured after them.
  std::string name = zxlog::SafeText(item.name);
  const size_t room = columns - figures.size();
  if (name.size() > room) {
    // With room for 10, "..." and the last 7 characters stay; with room for 2, just "..".
    name = room > sizeof(kCut) - 1 ? kCut + name.substr(name.size() - (room - (sizeof(kCut) - 1)))
                                   : std::string(kCut, room);
  }
  return figures + name;
}

std::vector<std::string> ProgressLines(const std::vector<ProgressItem>& items, size_t width,
                                       size_t maxLines) {
  maxLines = std::max<size_t>(maxLines, 1);
  const bool cut = items.size() > maxLines;
  // The summary takes a row: 10 items in 4 lines give 3 rows and "7 more".
  const size_t shown = cut ? maxLines - 1 : items.size();
  std::vector<std::string> lines;
  for (size_t i = 0; i < shown; ++i) lines.push_back(ProgressText(items[i], width));
  if (cut) lines.push_back("... and " + std::to_string(items.size() - shown) + " more downloads running");
  return lines;
}

}  // namespace zxhost
