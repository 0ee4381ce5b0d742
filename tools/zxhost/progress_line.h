// zxhost download --wait's progress: a line per running download (bytes,
// percent, speed, time left, the URL cut to the console's width), redrawn
// in place on a console by the service program's console board
// (service/console_board.h), and nothing but the end lines when the output
// is not a console (a pipe, a file), so that scripts read what they read
// today. Pure code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/status_report.h"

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

// A download as the service's status channel tells it: its figures, and
// for one not running what it waits for as the note ("queued (3 ahead)",
// "connecting", "waiting to retry: attempt 2 of 6 in 2.9 s").
ProgressItem ProgressItemOf(const zxservice::DownloadStatus& status);

// One download in at most `width` - 1 columns (a console wraps at the last
// one): "#12  45.2 MiB of 100 MiB  45%  2.10 MiB/s  0:26 left  http://...",
// the URL cut from its left ("...big.bin") to fit, with its control
// characters written out.
std::string ProgressText(const ProgressItem& item, size_t width);

// The lines of the downloads still running: at most `maxLines`, the last of
// them saying how many more run when they do not all fit.
std::vector<std::string> ProgressLines(const std::vector<ProgressItem>& items, size_t width,
                                       size_t maxLines);

}  // namespace zxhost
