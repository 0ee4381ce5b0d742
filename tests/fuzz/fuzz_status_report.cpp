// The status channel's answer as `status` and zxhost read it, and the log
// line of a text a client chose: what a hostile service or client can put
// in front of a person. The first byte chooses a console width, the rest is
// the answer (and the log line's text).
//
// Properties: an answer that is read back writes the same JSON again and
// reads back the same; no line `status` or the progress shows, and no log
// line, holds a raw control character (a log line ends in its one CR LF);
// a progress line is never wider than the console but one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "service/rotating_log.h"
#include "service/status_report.h"
#include "zxhost/progress_line.h"

namespace {

bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t width = 20 + data[0] % 200;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string line = zxservice::FormatLogLine(zxservice::LogStamp{}, text);
  ZX_FUZZ_FAIL_IF(line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0);
  ZX_FUZZ_FAIL_IF(HasControl(line.substr(0, line.size() - 2)));
  ZX_FUZZ_FAIL_IF(line.size() > 24 + 4 * zxservice::kLogTextMax + 2);

  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  zxservice::StatusSnapshot snapshot;
  std::string problem;
  if (!zxservice::StatusFromJson(answer, &snapshot, &problem)) {
    ZX_FUZZ_FAIL_IF(problem.empty());
    return 0;
  }
  const std::string written = zxservice::StatusToJson(snapshot).dump();
  zxservice::StatusSnapshot again;
  ZX_FUZZ_FAIL_IF(!zxservice::StatusFromJson(nlohmann::json::parse(written), &again, &problem));
  ZX_FUZZ_FAIL_IF(zxservice::StatusToJson(again).dump() != written);

  zxservice::StatusView view;
  view.name = "zx_service";
  view.pipe = "\\\\.\\pipe\\x";
  view.answered = true;
  view.snapshot = snapshot;
  for (const std::string& shown : zxservice::StatusLines(view, 50)) ZX_FUZZ_FAIL_IF(HasControl(shown));
  for (const zxservice::DownloadStatus& d : snapshot.downloads) {
    const std::string progress = zxhost::ProgressText(zxhost::ProgressItemOf(d), width);
    ZX_FUZZ_FAIL_IF(progress.size() > width - 1);
    ZX_FUZZ_FAIL_IF(HasControl(progress));
  }
  return 0;
}
