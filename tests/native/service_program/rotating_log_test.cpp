// The service's --log over a folder in memory: the bound in files and bytes,
// the newest lines in place, an earlier run's lines kept, a full disk, a
// file another program holds, several threads.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "log_clock.h"
#include "service/rotating_log.h"

namespace {

using namespace zxservice;
using zxtest::StepClock;

constexpr uint32_t kDiskFull = 112;
constexpr uint32_t kSharingViolation = 32;

// A folder in memory with a disk of `capacity` bytes (all files together)
// and files that another program holds (they cannot be moved, replaced or
// removed).
class MemoryFiles : public LogFiles {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> held;
  uint64_t capacity = UINT64_MAX;
  bool failOpen = false;

  bool Open(const std::string& path, bool empty, uint64_t* size, uint32_t* error) override {
    if (failOpen) {
      *error = 5;
      return false;
    }
    if (empty && held.count(path) != 0) {
      *error = kSharingViolation;
      return false;
    }
    if (empty) files[path].clear();
    open_ = path;
    *size = files[path].size();
    return true;
  }
  bool Append(const std::string& bytes, uint32_t* error) override {
    if (Used() + bytes.size() > capacity) {
      *error = kDiskFull;
      return false;
    }
    files[open_] += bytes;
    return true;
  }
  void Close() override { open_.clear(); }
  bool Move(const std::string& from, const std::string& to, uint32_t* error) override {
    if (files.count(from) == 0) return true;
    if (held.count(from) != 0 || held.count(to) != 0) {
      *error = kSharingViolation;
      return false;
    }
    files[to] = files[from];
    files.erase(from);
    return true;
  }
  bool Remove(const std::string& path, uint32_t* error) override {
    if (held.count(path) != 0) {
      *error = kSharingViolation;
      return false;
    }
    files.erase(path);
    return true;
  }
  uint64_t Used() const {
    uint64_t n = 0;
    for (const auto& f : files) n += f.second.size();
    return n;
  }

 private:
  std::string open_;
};

LogStamp At(int second, int ms, uint64_t tick) {
  LogStamp s;
  s.local = LogTime{2027, 1, 4, 13, 37, second};
  s.millisecond = ms;
  s.tickMs = tick;
  return s;
}

// A clock the test sets.
struct SetClock {
  LogStamp now = At(35, 0, 0);
  LogClock clock() {
    return [this] { return now; };
  }
};

std::string Line(int second, int ms, const std::string& text) {
  return FormatLogLine(At(second, ms, 0), text);
}

std::string Numbered(int n) {
  char text[64];
  snprintf(text, sizeof(text), "line %05d of the service's console", n);
  return text;
}

RotatingLogOptions Options(uint64_t fileBytes, uint32_t files) {
  RotatingLogOptions o;
  o.path = "C:\\logs\\zx.log";
  o.fileBytes = fileBytes;
  o.files = files;
  return o;
}

// A log of 64 KiB files begun on a folder in memory, on a StepClock.
struct BegunLog {
  explicit BegunLog(uint32_t files) : o(Options(kLogFileBytesMin, files)), log(o, &disk, std::ref(clock), nullptr) {
    std::string problem;
    begun = log.Begin(&problem);
  }
  MemoryFiles disk;
  StepClock clock;
  const RotatingLogOptions o;
  RotatingLog log;
  bool begun = false;
};

TEST(ServiceLogLine, TimeStampedMadeSafeAndCut) {
  EXPECT_EQ(FormatLogLine(At(5, 7, 0), "listening on \\\\.\\pipe\\X (process 268)"),
            "2027-01-04 13:37:05.007 listening on \\\\.\\pipe\\X (process 268)\r\n");
  // A URL a client sent can hold anything: no byte of it moves a terminal
  // or starts a line of its own.
  EXPECT_EQ(FormatLogLine(At(5, 7, 0), "GET /a\r\nfake 2027-01-01 line\x1b[2J\tend"),
            "2027-01-04 13:37:05.007 GET /a\\r\\nfake 2027-01-01 line\\x1B[2J\\tend\r\n");
  const std::string longText(5000, 'x');
  EXPECT_EQ(FormatLogLine(At(5, 7, 0), longText),
            "2027-01-04 13:37:05.007 " + std::string(kLogTextMax, 'x') + "\r\n");
}

TEST(ServiceLogRotation, StepsMoveEachFileUpAndDropTheOldest) {
  const auto steps = RotationSteps("L", 4);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_TRUE(steps[0].remove);
  EXPECT_EQ(steps[0].from, "L.3");
  const std::pair<const char*, const char*> moves[] = {{"L.2", "L.3"}, {"L.1", "L.2"}, {"L", "L.1"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(steps[i + 1].remove);
    EXPECT_EQ(steps[i + 1].from, moves[i].first);
    EXPECT_EQ(steps[i + 1].to, moves[i].second);
  }
  EXPECT_TRUE(RotationSteps("L", 1).empty());
}

TEST(ServiceLogOptions, BoundsAreChecked) {
  EXPECT_EQ(LogOptionsProblem(Options(kLogFileBytesDefault, kLogFilesDefault)), "");
  EXPECT_EQ(LogOptionsProblem(Options(kLogFileBytesMin - 1, 5)), "a log file must take at least 64 KiB");
  EXPECT_EQ(LogOptionsProblem(Options(kLogFileBytesMin, 0)), "the log keeps 1 to 100 files");
  EXPECT_EQ(LogOptionsProblem(Options(kLogFileBytesMin, 101)), "the log keeps 1 to 100 files");
  EXPECT_EQ(LogOptionsProblem(RotatingLogOptions{}), "the log file has no name");
}

// Writes lines 1..count; the files must hold a run of them ending with the
// last, in order, within the bound.
void ExpectNewestKept(const MemoryFiles& disk, const RotatingLogOptions& o, int count,
                      const std::vector<std::string>& written) {
  std::string all;
  for (uint32_t i = o.files; i-- > 0;) {
    const auto f = disk.files.find(LogFileName(o.path, i));
    ASSERT_NE(f, disk.files.end()) << LogFileName(o.path, i);
    EXPECT_LE(f->second.size(), o.fileBytes) << f->first;
    // Each file went on until the next line would not fit.
    if (i > 0) EXPECT_GT(f->second.size() + written[0].size(), o.fileBytes) << f->first;
    all += f->second;
  }
  EXPECT_EQ(disk.files.size(), o.files);
  EXPECT_EQ(disk.files.count(LogFileName(o.path, o.files)), 0u);
  // The concatenation, oldest file first, is exactly the last lines written.
  std::string tail;
  size_t kept = 0;
  for (int n = count; n >= 1 && tail.size() < all.size(); --n, ++kept)
    tail.insert(0, written[static_cast<size_t>(n - 1)]);
  EXPECT_EQ(all, tail);
  // The older files are full; the newest one holds what came since.
  EXPECT_GE(kept, (o.files - 1) * (o.fileBytes / written[0].size()));
  const std::string& newest = disk.files.at(o.path);
  EXPECT_EQ(newest.substr(newest.size() - written.back().size()), written.back());
}

TEST(ServiceLog, KeepsNoMoreThanItsBoundAndTheNewestLinesInPlace) {
  BegunLog l(3);
  ASSERT_TRUE(l.begun);
  StepClock replay;
  std::vector<std::string> written;
  const int count = 20000;  // about 14 times the bound
  for (int n = 1; n <= count; ++n) {
    written.push_back(FormatLogLine(replay(), Numbered(n)));
    l.log.Write(Numbered(n));
  }
  ExpectNewestKept(l.disk, l.o, count, written);
  EXPECT_EQ(l.log.droppedLines(), 0u);
}

TEST(ServiceLog, ARunBeginsAnEmptyFileAndTheLastRunsLinesMoveUp) {
  MemoryFiles disk;
  const RotatingLogOptions o = Options(kLogFileBytesMin, 3);
  disk.files[o.path] = "run 2\r\n";
  disk.files[o.path + ".1"] = "run 1\r\n";
  disk.files[o.path + ".2"] = "run 0\r\n";
  SetClock clock;
  RotatingLog log(o, &disk, clock.clock(), nullptr);
  std::string problem;
  ASSERT_TRUE(log.Begin(&problem)) << problem;
  log.Write("run 3");
  EXPECT_EQ(disk.files.at(o.path), Line(35, 0, "run 3"));
  EXPECT_EQ(disk.files.at(o.path + ".1"), "run 2\r\n");
  EXPECT_EQ(disk.files.at(o.path + ".2"), "run 1\r\n");
  EXPECT_EQ(disk.files.size(), 3u);
}

TEST(ServiceLog, AnEmptyFileOfAnEarlierRunIsTakenAsItIs) {
  MemoryFiles disk;
  const RotatingLogOptions o = Options(kLogFileBytesMin, 3);
  disk.files[o.path] = "";
  disk.files[o.path + ".1"] = "run 1\r\n";
  SetClock clock;
  RotatingLog log(o, &disk, clock.clock(), nullptr);
  std::string problem;
  ASSERT_TRUE(log.Begin(&problem));
  log.Write("run 2");
  EXPECT_EQ(disk.files.at(o.path), Line(35, 0, "run 2"));
  EXPECT_EQ(disk.files.at(o.path + ".1"), "run 1\r\n");
}

TEST(ServiceLog, OneFileIsEmptiedWhenFull) {
  BegunLog l(1);
  ASSERT_TRUE(l.begun);
  StepClock replay;
  std::string expected;
  for (int n = 1; n <= 3000; ++n) {
    const std::string line = FormatLogLine(replay(), Numbered(n));
    if (expected.size() + line.size() > l.o.fileBytes) expected.clear();
    expected += line;
    l.log.Write(Numbered(n));
  }
  EXPECT_EQ(l.disk.files.size(), 1u);
  EXPECT_EQ(l.disk.files.at(l.o.path), expected);
}

TEST(ServiceLog, AFullDiskDropsLinesTellsOnceAndSaysHowManyWhenItCanWriteAgain) {
  MemoryFiles disk;
  SetClock clock;
  std::vector<std::string> told;
  const RotatingLogOptions o = Options(kLogFileBytesMin, 3);
  RotatingLog log(o, &disk, clock.clock(), [&told](const std::string& t) { told.push_back(t); });
  std::string problem;
  ASSERT_TRUE(log.Begin(&problem));
  log.Write("before");
  disk.capacity = disk.Used();  // the disk is full from here on
  for (int n = 0; n < 5; ++n) log.Write("lost " + std::to_string(n));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "cannot write the log C:\\logs\\zx.log: the disk is full (error 112); lines "
                     "are dropped until it can be written");
  EXPECT_EQ(log.droppedLines(), 5u);
  disk.capacity = UINT64_MAX;
  clock.now = At(36, 1, 1);
  log.Write("after");
  EXPECT_EQ(disk.files.at(o.path),
            Line(35, 0, "before") +
                Line(36, 1, "5 lines were dropped: the log could not be written (the disk is full "
                            "(error 112))") +
                Line(36, 1, "after"));
  // A second stretch is told again.
  disk.capacity = disk.Used();
  log.Write("lost again");
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(log.droppedLines(), 6u);
}

TEST(ServiceLog, AFileHeldElsewhereCostsItsLinesNeverTheBound) {
  BegunLog l(3);
  ASSERT_TRUE(l.begun);
  MemoryFiles& disk = l.disk;
  const RotatingLogOptions& o = l.o;
  // Another program holds FILE.1 without sharing deletes: FILE cannot move
  // there, so its lines go and FILE begins again, saying why.
  disk.files[o.path + ".1"] = "held\r\n";
  disk.held.insert(o.path + ".1");
  StepClock replay;
  std::string line;
  int n = 1;
  for (; disk.files.at(o.path).size() + FormatLogLine(LogStamp{}, Numbered(n)).size() <= o.fileBytes; ++n) {
    line = FormatLogLine(replay(), Numbered(n));
    l.log.Write(Numbered(n));
  }
  const LogStamp rotationStamp = replay();
  l.log.Write(Numbered(n));
  EXPECT_EQ(disk.files.at(o.path + ".1"), "held\r\n");
  EXPECT_EQ(disk.files.at(o.path),
            FormatLogLine(rotationStamp,
                          "log rotation: cannot move C:\\logs\\zx.log.1 to C:\\logs\\zx.log.2 (error "
                          "32); cannot move C:\\logs\\zx.log to C:\\logs\\zx.log.1 (error 32): the "
                          "lines of C:\\logs\\zx.log are dropped instead") +
                FormatLogLine(rotationStamp, Numbered(n)));
  EXPECT_LE(disk.files.size(), 3u);
}

TEST(ServiceLog, ALogThatCannotBeOpenedStopsTheStart) {
  MemoryFiles disk;
  disk.failOpen = true;
  SetClock clock;
  RotatingLog log(Options(kLogFileBytesMin, 3), &disk, clock.clock(), nullptr);
  std::string problem;
  EXPECT_FALSE(log.Begin(&problem));
  EXPECT_EQ(problem, "cannot write the log C:\\logs\\zx.log (error 5)");
  RotatingLog bad(Options(1000, 3), &disk, clock.clock(), nullptr);
  EXPECT_FALSE(bad.Begin(&problem));
  EXPECT_EQ(problem, "a log file must take at least 64 KiB");
}

TEST(ServiceLog, LinesOfSeveralThreadsStayWholeAndInTheirOrder) {
  MemoryFiles disk;
  SetClock clock;
  const RotatingLogOptions o = Options(8u << 20, 1);
  RotatingLog log(o, &disk, clock.clock(), nullptr);
  std::string problem;
  ASSERT_TRUE(log.Begin(&problem));
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int n = 0; n < kLines; ++n)
        log.Write("thread " + std::to_string(t) + " line " + std::to_string(n));
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string& all = disk.files.at(o.path);
  std::vector<int> next(kThreads, 0);
  size_t at = 0, lines = 0;
  const std::string stamp = "2027-01-04 13:37:35.000 ";
  while (at < all.size()) {
    const size_t end = all.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(at, end - at);
    ASSERT_EQ(line.compare(0, stamp.size(), stamp), 0) << line;
    int t = -1, n = -1;
    ASSERT_EQ(sscanf(line.c_str() + stamp.size(), "thread %d line %d", &t, &n), 2) << line;
    ASSERT_EQ(line, stamp + "thread " + std::to_string(t) + " line " + std::to_string(n));
    EXPECT_EQ(n, next[static_cast<size_t>(t)]++) << line;
    at = end + 2;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
