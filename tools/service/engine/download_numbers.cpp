#include "service/engine/download_numbers.h"

#include "service/engine/download_naming.h"

namespace zxservice {
namespace {

// The numbers file holds one short line.
constexpr size_t kNumbersLimit = kMaxUrlLength + 1024;

}  // namespace

DownloadNumbers::DownloadNumbers(DownloadFolder& folder, std::string folderPath, LogSink log)
    : folder_(folder), folderPath_(std::move(folderPath)), log_(std::move(log)) {}

void DownloadNumbers::Load() {
  std::string text;
  uint32_t first = 1;
  if (folder_.ReadSmall(kNumbersFile, kNumbersLimit, &text) && !ParseNumbers(text, &first)) {
    LogTo(log_, "%s is not a numbers file: download numbers start at 1",
          (folderPath_ + kNumbersFile).c_str());
  }
  reserve_ = NumberReserve(first);
}

uint32_t DownloadNumbers::Take() {
  if (reserve_.NeedsBlock()) {
    // Written whole under another name, flushed, then put in place, so the
    // file always holds a whole value at least as high as any number handed out.
    const std::string fresh = std::string(kNumbersFile) + ".new";
    uint32_t error = 0;
    const bool ok = folder_.WriteSmall(fresh, NumbersText(reserve_.BlockEnd()), &error) &&
                    folder_.Replace(fresh, kNumbersFile, &error);
    if (!ok && !unsaved_) {
      unsaved_ = true;
      LogTo(log_,
            "cannot keep the download numbers in %s (error %u): after a restart, numbers may "
            "name other downloads",
            (folderPath_ + kNumbersFile).c_str(), error);
    }
    reserve_.BlockWritten();
  }
  return reserve_.Take();
}

}  // namespace zxservice
