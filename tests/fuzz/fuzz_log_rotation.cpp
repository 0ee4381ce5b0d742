// The choice of log file over a simulated pair of files that the input
// describes: each file present or missing, its size and modification time,
// and which of the attempts to open it fail (held open by another program,
// or the directory gone). Whatever the input, the choice must
//   - write nothing but the digit of the path (the path lives in a block of
//     its own, so ASan stops a byte past it), and leave it at the file chosen;
//   - return 1 or 2 exactly when its last open succeeded, for that file, and
//     0 exactly when every open failed; never open again after a success;
//   - append only to a file that is there and has room, never empty such a
//     file before appending to it has failed;
//   - when both files are there, full and free, empty the one modified
//     longer ago (file 1 on equal times);
//   - lose no line while either file can be opened (a file that cannot be
//     opened has no room or is emptied instead of the other one);
//   - try at most three opens.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "log/log_format.h"

namespace {

struct SimFile {
  bool present;
  int64_t size;
  int64_t modified;
  uint8_t failingOpens;  // bit n: the (n+1)-th open of this file fails
  int opens;
  bool appendFailed;
};

struct Call {
  int file;  // 1 or 2
  bool open;
  bool afresh;
  bool succeeded;
};

struct Sim {
  SimFile files[2];
  std::string stem;  // the path without its digit
  size_t digitIndex;
  Call calls[16];
  int callCount;
};

int FileOf(Sim* sim, const char* path) {
  // Only the digit may differ from the path the caller gave.
  ZX_FUZZ_FAIL_IF(strlen(path) != sim->digitIndex + 1);
  ZX_FUZZ_FAIL_IF(memcmp(path, sim->stem.data(), sim->digitIndex) != 0);
  const char digit = path[sim->digitIndex];
  ZX_FUZZ_FAIL_IF(digit != '1' && digit != '2');
  ZX_FUZZ_FAIL_IF(sim->callCount == 16);  // a bounded number of steps
  return digit - '0';
}

bool ReadStatus(void* context, const char* path, LogFileStatus* status) {
  auto* sim = static_cast<Sim*>(context);
  const int n = FileOf(sim, path);
  const SimFile& f = sim->files[n - 1];
  sim->calls[sim->callCount++] = Call{n, false, false, f.present};
  if (!f.present) return false;
  status->size = f.size;
  status->modified = f.modified;
  return true;
}

bool Open(void* context, const char* path, bool afresh) {
  auto* sim = static_cast<Sim*>(context);
  const int n = FileOf(sim, path);
  SimFile& f = sim->files[n - 1];
  const bool fails = f.opens < 8 && ((f.failingOpens >> f.opens) & 1);
  ++f.opens;
  if (!afresh) {
    ZX_FUZZ_FAIL_IF(!f.present);  // appending to a file that is not there
    if (fails) f.appendFailed = true;
  }
  sim->calls[sim->callCount++] = Call{n, true, afresh, !fails};
  return !fails;
}

template <typename T>
T Take(const uint8_t*& data) {
  T value;
  memcpy(&value, data, sizeof(T));
  data += sizeof(T);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kFixed = 4 + 4 + 2 * (1 + 8 + 8 + 1);
  if (size < kFixed) return 0;
  const uint8_t* const end = data + size;
  const int32_t limit = Take<int32_t>(data);
  const int32_t reserve = Take<int32_t>(data);
  Sim sim{};
  for (SimFile& f : sim.files) {
    f.present = Take<uint8_t>(data) & 1;
    f.size = Take<int64_t>(data);
    f.modified = Take<int64_t>(data);
    f.failingOpens = Take<uint8_t>(data);
  }
  // The rest names the directory, as FormatLogFileName would have it.
  std::string directory(reinterpret_cast<const char*>(data), static_cast<size_t>(end - data));
  directory = directory.substr(0, directory.find('\0'));
  if (directory.empty() || directory.size() + 12 >= kLogPathSize) directory = "L";
  char formatted[kLogPathSize];
  const bool trace = limit & 1;
  sim.digitIndex = FormatLogFileName(directory.c_str(), "p", trace ? LogKind::Trace : LogKind::Error,
                                     formatted);
  ZX_FUZZ_FAIL_IF(sim.digitIndex == 0);
  sim.stem.assign(formatted, sim.digitIndex);

  // The path in a block of exactly its size.
  const size_t pathSize = sim.digitIndex + 2;
  char* path = static_cast<char*>(malloc(pathSize));
  memcpy(path, formatted, pathSize);
  const LogFileSystem fs{&sim, &ReadStatus, &Open};
  const int chosen = OpenRotatingLogFile(path, sim.digitIndex, limit, reserve, fs);

  ZX_FUZZ_FAIL_IF(chosen < 0 || chosen > 2);
  ZX_FUZZ_FAIL_IF(memcmp(path, sim.stem.data(), sim.digitIndex) != 0 ||
                  path[sim.digitIndex + 1] != '\0');
  int opens = 0;
  int successes = 0;
  for (int i = 0; i < sim.callCount; ++i) {
    const Call& c = sim.calls[i];
    if (!c.open) continue;
    ++opens;
    if (c.succeeded) ++successes;
    const SimFile& f = sim.files[c.file - 1];
    const bool room = f.present && LogFileHasRoom(f.size, reserve, limit);
    ZX_FUZZ_FAIL_IF(!c.afresh && !room);  // appended to a full file
    // A file with room is emptied only once appending to it failed.
    ZX_FUZZ_FAIL_IF(c.afresh && room && c.succeeded && !f.appendFailed);
  }
  const Call* last = sim.callCount > 0 ? &sim.calls[sim.callCount - 1] : nullptr;
  if (chosen == 0) {
    ZX_FUZZ_FAIL_IF(successes != 0 || opens == 0);
  } else {
    ZX_FUZZ_FAIL_IF(successes != 1 || last == nullptr || !last->open || !last->succeeded ||
                    last->file != chosen || path[sim.digitIndex] != '0' + chosen);
  }

  ZX_FUZZ_FAIL_IF(opens > 3);

  // A file is opened at most twice; "free" ones open every time.
  const SimFile& f1 = sim.files[0];
  const SimFile& f2 = sim.files[1];
  const bool free1 = (f1.failingOpens & 3) == 0;
  const bool free2 = (f2.failingOpens & 3) == 0;
  ZX_FUZZ_FAIL_IF((free1 || free2) && chosen == 0);  // a line lost though it could be written
  if (free1 && free2) {
    const bool full1 = f1.present && !LogFileHasRoom(f1.size, reserve, limit);
    const bool full2 = f2.present && !LogFileHasRoom(f2.size, reserve, limit);
    ZX_FUZZ_FAIL_IF(full1 && full2 &&
                    (chosen != (f1.modified <= f2.modified ? 1 : 2) || !last->afresh));
    ZX_FUZZ_FAIL_IF(!full1 && chosen != 1);  // file 1 first while it takes lines
  }
  free(path);
  return 0;
}
