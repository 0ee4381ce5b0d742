// The service's --log on real files: more than its bound written, no more
// than the bound kept, the newest lines in place, byte for byte; a run after
// another; a reader that holds a file, sharing deletes or not.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "rig/host_fixture.h"
#include "log_clock.h"
#include "service/rotating_log.h"

namespace {

using namespace zxservice;
using zxtest::StepClock;

std::string Numbered(int n) { return "download " + std::to_string(100000 + n) + " ended: value 0 (ok)"; }

// The files of the log in the folder, by name.
std::vector<std::string> LogFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((folder + "zx.log*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return names;
}

std::string Read(const std::string& path) {
  std::string bytes;
  EXPECT_TRUE(rig::ReadWholeFile(path, &bytes)) << path;
  return bytes;
}

class ServiceLogFiles : public ::testing::Test {
 protected:
  RotatingLogOptions Options() const {
    RotatingLogOptions o;
    o.path = env_.scratch() + "zx.log";
    o.fileBytes = kLogFileBytesMin;
    o.files = 3;
    return o;
  }
  std::string Name(uint32_t i) const { return LogFileName(Options().path, i); }
  // The log begun where an earlier run left FILE.1 ("older").
  void BeginAfterAnOlderFile() {
    ASSERT_TRUE(rig::WriteWholeFile(Name(1), "older\r\n"));
    log_ = std::make_unique<RotatingLog>(Options(), files_.get(), std::ref(clock_), nullptr);
    std::string problem;
    ASSERT_TRUE(log_->Begin(&problem)) << problem;
  }

  rig::HostEnvironment env_;
  std::unique_ptr<LogFiles> files_ = NewWin32LogFiles();
  StepClock clock_, replay_;
  std::unique_ptr<RotatingLog> log_;
};

TEST_F(ServiceLogFiles, MoreThanTheBoundWrittenNoMoreKeptTheNewestInPlace) {
  const RotatingLogOptions o = Options();
  std::unique_ptr<LogFiles> files = NewWin32LogFiles();
  StepClock clock, replay;
  std::vector<std::string> written;
  {
    RotatingLog log(o, files.get(), std::ref(clock), nullptr);
    std::string problem;
    ASSERT_TRUE(log.Begin(&problem)) << problem;
    for (int n = 1; n <= 12000; ++n) {  // about 4 times the bound
      written.push_back(FormatLogLine(replay(), Numbered(n)));
      log.Write(Numbered(n));
    }
  }
  EXPECT_EQ(LogFilesIn(env_.scratch()), (std::vector<std::string>{"zx.log", "zx.log.1", "zx.log.2"}));
  std::string all;
  for (uint32_t i = 3; i-- > 0;) {
    const std::string bytes = Read(Name(i));
    EXPECT_LE(bytes.size(), o.fileBytes) << Name(i);
    if (i > 0) EXPECT_GT(bytes.size() + written[0].size(), o.fileBytes) << Name(i);
    all += bytes;
  }
  std::string tail;
  for (size_t n = written.size(); n-- > 0 && tail.size() < all.size();) tail.insert(0, written[n]);
  EXPECT_EQ(all, tail);
  const std::string newest = Read(Name(0));
  EXPECT_EQ(newest.substr(newest.size() - written.back().size()), written.back());

  // The next run: FILE begins empty, each file moves up, the oldest goes.
  const std::string before0 = Read(Name(0)), before1 = Read(Name(1));
  {
    RotatingLog log(o, files.get(), std::ref(clock), nullptr);
    std::string problem;
    ASSERT_TRUE(log.Begin(&problem)) << problem;
    replay();  // the rotation at the start looks at the clock
    log.Write("the next run");
    EXPECT_EQ(Read(Name(0)), FormatLogLine(replay(), "the next run"));
  }
  EXPECT_EQ(Read(Name(1)), before0);
  EXPECT_EQ(Read(Name(2)), before1);
  EXPECT_EQ(LogFilesIn(env_.scratch()).size(), 3u);
}

// Fills FILE to its last line: the next line rotates.
void FillToTheBrim(RotatingLog* log, StepClock* replay, const RotatingLogOptions& o) {
  uint64_t size = 0;
  for (int n = 1;; ++n) {
    const std::string line = FormatLogLine((*replay)(), Numbered(n));
    log->Write(Numbered(n));
    size += line.size();
    if (size + line.size() > o.fileBytes) return;
  }
}

TEST_F(ServiceLogFiles, AReaderThatSharesDeletesDoesNotHoldUpARotation) {
  ASSERT_NO_FATAL_FAILURE(BeginAfterAnOlderFile());
  // A reader as a log viewer opens the file: sharing reads, writes and
  // deletes.
  HANDLE reader = CreateFileA(Name(1).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  FillToTheBrim(log_.get(), &replay_, Options());
  log_->Write("after the rotation");
  EXPECT_EQ(Read(Name(2)), "older\r\n");
  EXPECT_EQ(Read(Name(0)), FormatLogLine(replay_(), "after the rotation"));
  CloseHandle(reader);
}

TEST_F(ServiceLogFiles, AReaderThatHoldsAFileCostsItsLinesAndTheLogSaysSo) {
  ASSERT_NO_FATAL_FAILURE(BeginAfterAnOlderFile());
  // A reader that shares reads only: FILE.1 can be neither moved nor
  // replaced while it is open.
  HANDLE reader = CreateFileA(Name(1).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  FillToTheBrim(log_.get(), &replay_, Options());
  const LogStamp at = replay_();
  log_->Write("after the rotation");
  CloseHandle(reader);
  const std::string newest = Read(Name(0));
  EXPECT_EQ(newest, FormatLogLine(at, "log rotation: cannot move " + Name(1) + " to " + Name(2) +
                                          " (error 32); cannot move " + Name(0) + " to " + Name(1) +
                                          " (error 5): the lines of " + Name(0) +
                                          " are dropped instead") +
                        FormatLogLine(at, "after the rotation"));
  EXPECT_EQ(Read(Name(1)), "older\r\n");
  EXPECT_LE(LogFilesIn(env_.scratch()).size(), 3u);
}

}  // namespace
