#include "service/rotating_log.h"

#include <cstdio>

#include "zxlog/safe_text.h"

namespace zxservice {

namespace {

// A log that could not be opened is tried again at most this often.
constexpr uint64_t kReopenEveryMs = 1000;

std::string ErrorWords(uint32_t error) {
  // ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL
  if (error == 112 || error == 39) return "the disk is full (error " + std::to_string(error) + ")";
  return "error " + std::to_string(error);
}

}  // namespace

std::string LogOptionsProblem(const RotatingLogOptions& options) {
  if (options.path.empty()) return "the log file has no name";
  if (options.fileBytes < kLogFileBytesMin) return "a log file must take at least 64 KiB";
  if (options.files < 1 || options.files > kLogFilesMax) return "the log keeps 1 to 100 files";
  return std::string();
}

std::string FormatLogLine(const LogStamp& stamp, std::string_view text) {
  char head[40];
  const LogTime& t = stamp.local;
  snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.%03d ", t.year, t.month, t.day, t.hour,
           t.minute, t.second, stamp.millisecond);
  std::string line = head;
  line += zxlog::SafeText(text.substr(0, kLogTextMax));
  line += "\r\n";
  return line;
}

std::string LogFileName(const std::string& path, uint32_t index) {
  return index == 0 ? path : path + "." + std::to_string(index);
}

std::vector<LogStep> RotationSteps(const std::string& path, uint32_t files) {
  std::vector<LogStep> steps;
  if (files < 2) return steps;
  steps.push_back(LogStep{true, LogFileName(path, files - 1), std::string()});
  for (uint32_t i = files - 1; i >= 1; --i)
    steps.push_back(LogStep{false, LogFileName(path, i - 1), LogFileName(path, i)});
  return steps;
}

RotatingLog::RotatingLog(RotatingLogOptions options, LogFiles* files, LogClock clock,
                         std::function<void(const std::string&)> told)
    : options_(std::move(options)), files_(files), clock_(std::move(clock)), told_(std::move(told)) {}

RotatingLog::~RotatingLog() { End(); }

bool RotatingLog::OpenLocked(bool empty, uint32_t* error) {
  open_ = files_->Open(options_.path, empty, &size_, error);
  if (!open_) size_ = 0;
  return open_;
}

bool RotatingLog::RotateLocked(const LogStamp& stamp, uint32_t* error) {
  files_->Close();
  open_ = false;
  std::string trouble;
  bool fileMoved = options_.files < 2;
  for (const LogStep& step : RotationSteps(options_.path, options_.files)) {
    uint32_t stepError = 0;
    const bool done = step.remove ? files_->Remove(step.from, &stepError)
                                  : files_->Move(step.from, step.to, &stepError);
    if (!done) {
      if (!trouble.empty()) trouble += "; ";
      trouble += step.remove ? "cannot remove " + step.from + " (" + ErrorWords(stepError) + ")"
                             : "cannot move " + step.from + " to " + step.to + " (" +
                                   ErrorWords(stepError) + ")";
    } else if (!step.remove && step.from == options_.path) {
      fileMoved = true;
    }
  }
  if (!fileMoved) trouble += ": the lines of " + options_.path + " are dropped instead";
  // FILE is emptied whether or not it could be moved away: the bound holds.
  if (!OpenLocked(true, error)) return false;
  if (!trouble.empty()) pendingNote_ = FormatLogLine(stamp, "log rotation: " + trouble);
  return true;
}

void RotatingLog::DropLocked(uint32_t error) {
  if (dropped_ == 0 && told_) {
    told_("cannot write the log " + options_.path + ": " + ErrorWords(error) +
          "; lines are dropped until it can be written");
  }
  ++dropped_;
  ++droppedAll_;
  dropError_ = error;
}

bool RotatingLog::Begin(std::string* problem) {
  const std::string wrong = LogOptionsProblem(options_);
  if (!wrong.empty()) {
    *problem = wrong;
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  uint32_t error = 0;
  if (!OpenLocked(false, &error)) {
    *problem = "cannot write the log " + options_.path + " (" + ErrorWords(error) + ")";
    return false;
  }
  if (size_ > 0 && !RotateLocked(clock_(), &error)) {
    *problem = "cannot write the log " + options_.path + " (" + ErrorWords(error) + ")";
    return false;
  }
  return true;
}

void RotatingLog::Write(std::string_view text) {
  const LogStamp stamp = clock_();
  const std::string line = FormatLogLine(stamp, text);
  std::lock_guard<std::mutex> hold(lock_);
  uint32_t error = 0;
  if (!open_) {
    if (triedOpen_ && stamp.tickMs - lastOpenTryMs_ < kReopenEveryMs) {
      DropLocked(dropError_);
      return;
    }
    triedOpen_ = true;
    lastOpenTryMs_ = stamp.tickMs;
    if (!OpenLocked(false, &error)) {
      DropLocked(error);
      return;
    }
  }
  std::string bytes;
  if (dropped_ > 0) {
    bytes = FormatLogLine(stamp, std::to_string(dropped_) + (dropped_ == 1 ? " line was" : " lines were") +
                                     " dropped: the log could not be written (" +
                                     ErrorWords(dropError_) + ")");
  }
  bytes += line;
  if (size_ > 0 && size_ + bytes.size() + pendingNote_.size() > options_.fileBytes) {
    if (!RotateLocked(stamp, &error)) {
      DropLocked(error);
      return;
    }
  }
  bytes.insert(0, pendingNote_);
  if (!files_->Append(bytes, &error)) {
    DropLocked(error);
    return;
  }
  size_ += bytes.size();
  pendingNote_.clear();
  dropped_ = 0;
}

void RotatingLog::End() {
  std::lock_guard<std::mutex> hold(lock_);
  if (open_) files_->Close();
  open_ = false;
}

uint64_t RotatingLog::droppedLines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return droppedAll_;
}

}  // namespace zxservice
