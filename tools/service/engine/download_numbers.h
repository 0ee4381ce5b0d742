// The numbers downloads are given: on from the last run's, kept in the
// download folder's numbers file and reserved a block at a time, the file
// written (and flushed) before a number of a new block is handed out, so
// that a crash never lets a later run hand out a number twice
// (download_files.h: the file's text and the reservation). Pure code over
// the engine's folder.
#pragma once

#include <cstdint>
#include <string>

#include "service/engine/download_files.h"
#include "service/engine/engine_ports.h"
#include "service/engine/log_sink.h"

namespace zxservice {

class DownloadNumbers {
 public:
  // `folderPath`: the folder's path, ending in "\", for the lines.
  DownloadNumbers(DownloadFolder& folder, std::string folderPath, LogSink log);

  // Reads the numbers file (numbers start at 1 without one, or with one
  // that is not a numbers file).
  void Load();
  // False once every number is used up (about four billion downloads).
  bool Exhausted() const { return reserve_.Exhausted(); }
  // The next number; when it is the first of a block, the block is written
  // to the numbers file first (a file that cannot be written is said once:
  // after a restart, numbers may name other downloads).
  uint32_t Take();

 private:
  DownloadFolder& folder_;
  const std::string folderPath_;
  const LogSink log_;
  NumberReserve reserve_{1};
  bool unsaved_ = false;  // the numbers file could not be written (said once)
};

}  // namespace zxservice
