// The library side by side with the bare protocol: one table of medians over
// interleaved rounds, each row paired with a baseline measured in the same
// run (see bare_client.h and docs/performance.md).
//
//   bench_zendarix.exe [--smoke] [--out DIR]
//
// --smoke runs every row once at a tiny size (the test suite does that, so
// the benchmark keeps working); --out writes results.csv and image_sweep.dat
// there. The service is a HeldService in a child process (this program with
// --serve), so its buffers are not counted; the outstanding-downloads row and
// the first call of a process run in child processes of their own.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <winsock2.h>

#include "bare_client.h"
#include "import_count.h"
#include "rig/exports.h"
#include "rig/held_service.h"
#include "rig/host_fixture.h"
#include "rig/iat_patch.h"
#include "wire/frame.h"
#include "wire/raw_body.h"
#include "wire/functions.h"
#include "zendarix.h"

namespace {

using bench::Client;
using bench::Describe;
using bench::ImportCounter;

// --- timing -----------------------------------------------------------------

double Now() {
  // Seconds from the performance counter: ticks divided by ticks per second. The starting point is
  // arbitrary, so a reading has meaning just as the difference from another.
  LARGE_INTEGER t;
  LARGE_INTEGER f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// Takes a copy because it sorts. An even count gives the mean of the middle two, so 1, 2, 3, 10
// yields 2.5; no samples yield 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Samples of every variant, taken in turns, so that a slow moment of the
// machine hits all of them alike. The order runs forward and backward in
// turn (0 1 2 3, 3 2 1 0, ...): variant 0 and its first baseline, 1, are
// always measured next to each other, and a steady drift of the load cancels
// out over two rounds.
struct Samples {
  // of[i][k] is variant i's time in round k. The same k in two variants means the same round,
  // which is what ratio() pairs on.
  std::vector<std::vector<double>> of;
  double median(size_t i) const { return Median(of[i]); }
  // Median over rounds of variant i's time divided by variant b's.
  double ratio(size_t i, size_t b) const {
    // Dividing inside a round cancels load that hit both variants. With i = 2, 4, 9 and b = 1, 4,
    // 3 the ratios are 2, 1, 3 and the median is 2, while the medians divided would give 4 / 3 =
    // 1.33.
    std::vector<double> r;
    for (size_t k = 0; k < of[i].size() && k < of[b].size(); ++k) r.push_back(of[i][k] / of[b][k]);
    return Median(r);
  }
};

Samples Interleave(int rounds, const std::vector<std::function<double()>>& variants) {
  Samples s;
  s.of.resize(variants.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t j = 0; j < variants.size(); ++j) {
      // With four variants an odd round maps j = 0, 1, 2, 3 to 3, 2, 1, 0. The sample is filed
      // under the variant's own index, so the running order does not show in the result.
      const size_t i = r % 2 == 0 ? j : variants.size() - 1 - j;
      s.of[i].push_back(variants[i]());
    }
  }
  return s;
}

// --- the table ---------------------------------------------------------------

struct Row {
  // The fields are finished text apart from the ratio, which stays a number because the table
  // prints it with two decimals and the CSV file with three.
  std::string id;
  std::string what;
  std::string value;
  std::string baseline;
  double ratio;  // < 0: none
  std::string goal;
  std::string verdict;  // "met", "MISSED", "-" (reported only)
};
// Filled by AddRow in the order of measuring and read back by PrintTable and WriteCsv at the end
// of the run.
std::vector<Row> g_rows;

// printf formatting into a string. The buffer holds 511 characters and the terminator; longer text
// is cut there.
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

void AddRow(Row row) {
  // The string made by Format is a temporary, but it lives until the whole printf call is done, so
  // its c_str() is still good when printed.
  printf("  %-4s %-40s %s | %s | %s | %s | %s\n", row.id.c_str(), row.what.c_str(),
         row.value.c_str(), row.baseline.c_str(),
         row.ratio < 0 ? "-" : Format("%.2fx", row.ratio).c_str(), row.goal.c_str(),
         row.verdict.c_str());
  // Flushed row by row, because a full run takes long and the output may go to a pipe or file,
  // where it would otherwise sit in the buffer.
  fflush(stdout);
  g_rows.push_back(std::move(row));
}

std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

void PrintTable() {
  // First pass: the widest entry of the four padded columns, starting from small minimums. The
  // second pass hands these widths to the %-*s fields.
  size_t w[4] = {3, 4, 5, 8};
  for (const Row& r : g_rows) {
    w[0] = std::max(w[0], r.id.size());
    w[1] = std::max(w[1], r.what.size());
    w[2] = std::max(w[2], r.value.size());
    w[3] = std::max(w[3], r.baseline.size());
  }
  printf("\n| %-*s | %-*s | %-*s | %-*s | ratio | goal | verdict |\n", int(w[0]), "row", int(w[1]),
         "measure", int(w[2]), "value", int(w[3]), "baseline (same run)");
  // Two dashes more than the column width cover the space on either side of a cell.
  printf("|%s|%s|%s|%s|------:|------|---------|\n", std::string(w[0] + 2, '-').c_str(),
         std::string(w[1] + 2, '-').c_str(), std::string(w[2] + 2, '-').c_str(),
         std::string(w[3] + 2, '-').c_str());
  for (const Row& r : g_rows) {
    printf("| %-*s | %-*s | %-*s | %-*s | %5s | %s | %s |\n", int(w[0]), r.id.c_str(), int(w[1]),
           r.what.c_str(), int(w[2]), r.value.c_str(), int(w[3]), r.baseline.c_str(),
           r.ratio < 0 ? "-" : Format("%.2fx", r.ratio).c_str(), r.goal.c_str(), r.verdict.c_str());
  }
}

void WriteCsv(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  // A file that cannot be opened is skipped without a message; the table has been printed by then.
  if (f == nullptr) return;
  fprintf(f, "row,measure,value,baseline,ratio,goal,verdict\n");
  for (const Row& r : g_rows) {
    // The text is quoted because some of it holds commas, such as row 2's list of file operations.
    // A row without a ratio leaves that field empty.
    fprintf(f, "\"%s\",\"%s\",\"%s\",\"%s\",%s,\"%s\",%s\n", r.id.c_str(), r.what.c_str(),
            r.value.c_str(), r.baseline.c_str(), r.ratio < 0 ? "" : Format("%.3f", r.ratio).c_str(),
            r.goal.c_str(), r.verdict.c_str());
  }
  fclose(f);
}

// --- what the process holds ----------------------------------------------------

struct Memory {
  long long reserved;   // address space in use (reserved or committed)
  long long committed;  // committed private memory
};

Memory ProcessMemory() {
  Memory m{0, 0};
  MEMORY_BASIC_INFORMATION info;
  // Walks the address space from 0, region by region; the next address is the end of the last
  // region. VirtualQuery fails beyond the highest user address, and that ends the loop.
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof(info)) == sizeof(info);
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State != MEM_FREE) m.reserved += static_cast<long long>(info.RegionSize);
    // MEM_PRIVATE leaves out DLL images and mapped files. Those still count as reserved, as does
    // the unused part of a thread's stack.
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
      m.committed += static_cast<long long>(info.RegionSize);
  }
  return m;
}

// --- the library's heap, counted in its imports ----------------------------------

using MallocFn = void*(__cdecl*)(size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using FreeFn = void(__cdecl*)(void*);
using MsizeFn = size_t(__cdecl*)(void*);
// The real heap functions, which the counting ones call. MeasurePeakHeap sets them before it
// patches the library's imports, since a call arriving earlier would go through a null pointer.
MallocFn g_malloc;
ReallocFn g_realloc;
FreeFn g_free;
MsizeFn g_msize;
// Atomic because the counting functions may run on several threads at once. The unit is the block
// size _msize reports, not the size asked for.
std::atomic<long long> g_liveHeapBytes{0};
std::atomic<long long> g_peakHeapBytes{0};

void NotePeak() {
  long long live = g_liveHeapBytes.load();
  long long peak = g_peakHeapBytes.load();
  // A failed exchange loads the current peak into `peak`, so the loop ends either with this value
  // stored or with a peak at least as high already there.
  while (live > peak && !g_peakHeapBytes.compare_exchange_weak(peak, live)) {
  }
}
void* __cdecl CountingMalloc(size_t size) {
  void* block = g_malloc(size);
  // free is told no size, so both sides ask _msize. What is added here is then exactly what
  // CountingFree takes off again.
  if (block != nullptr) g_liveHeapBytes += static_cast<long long>(g_msize(block));
  NotePeak();
  return block;
}
void __cdecl CountingFree(void* block) {
  if (block == nullptr) return;
  // The size has to be read before the block is freed; afterwards the pointer means nothing to
  // _msize.
  g_liveHeapBytes -= static_cast<long long>(g_msize(block));
  g_free(block);
}
void* __cdecl CountingRealloc(void* old, size_t size) {
  if (old == nullptr) return CountingMalloc(size);
  // Read first, because realloc may move the block and free the old one. Growing a block from 100
  // to 160 bytes then adds 60.
  const auto before = static_cast<long long>(g_msize(old));
  void* block = g_realloc(old, size);
  // A failed realloc leaves the old block allocated, so the count stays as it was.
  if (block != nullptr) g_liveHeapBytes += static_cast<long long>(g_msize(block)) - before;
  NotePeak();
  return block;
}

template <typename Fn>
Fn FromCrt(const char* name) {
  // Looks in msvcrt.dll by name, the same DLL whose entries the patches replace in the library's
  // import table, so a counted call ends in the heap the library would have used.
  return rig::BindExport<Fn>(GetModuleHandleA("msvcrt.dll"), name);
}

// --- file operations of the library, counted in its imports -------------------------

struct FileOps {
  long stats = 0, opens = 0, seeks = 0, writes = 0, closes = 0;
};
FileOps g_ops;
// Handles opened under a name outside the pipe namespace. Membership is what separates log writes,
// seeks and closes from the same calls on pipes and events.
std::set<HANDLE> g_logHandles;
decltype(&CreateFileA) g_createFile;
decltype(&WriteFile) g_writeFile;
decltype(&SetFilePointer) g_setFilePointer;
decltype(&CloseHandle) g_closeHandle;
int(__cdecl* g_stat)(const char*, void*);

HANDLE WINAPI CountingCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                 DWORD disposition, DWORD flags, HANDLE templ) {
  const HANDLE h = g_createFile(name, access, share, sa, disposition, flags, templ);
  // Compares the nine characters of the pipe prefix. Another name counts as an open even if it
  // fails, but a failed one adds no handle.
  if (strncmp(name, "\\\\.\\pipe\\", 9) != 0) {
    ++g_ops.opens;
    if (h != INVALID_HANDLE_VALUE) g_logHandles.insert(h);
  }
  return h;
}
BOOL WINAPI CountingWriteFile(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED o) {
  if (g_logHandles.count(h) != 0) ++g_ops.writes;
  return g_writeFile(h, data, size, written, o);
}
DWORD WINAPI CountingSetFilePointer(HANDLE h, LONG low, PLONG high, DWORD method) {
  if (g_logHandles.count(h) != 0) ++g_ops.seeks;
  return g_setFilePointer(h, low, high, method);
}
BOOL WINAPI CountingCloseHandle(HANDLE h) {
  // erase both tests and forgets the handle. Windows reuses handle values, so a closed log handle
  // left in the set would make a later pipe with the same value count as a log file.
  if (g_logHandles.erase(h) != 0) ++g_ops.closes;
  return g_closeHandle(h);
}
int __cdecl CountingStat(const char* path, void* st) {
  // Counts a status read of whatever path is given; there is no handle to sort it by.
  ++g_ops.stats;
  return g_stat(path, st);
}

// --- settings -----------------------------------------------------------------

struct Settings {
  bool smoke = false;
  // Many short rounds rather than a few long ones: the two halves of a pair
  // are then measured close together in time, which is what keeps a ratio
  // steady while the machine's load comes and goes. Odd counts, so that the
  // median is one round's.
  int rounds = 15;
  int largeRounds = 9;    // images of 64 MiB (seconds per sample)
  int exchanges = 40;     // per sample, rows 1 and 2
  int errorLines = 200;   // per sample, row 5
  // Exchanges per sample, shared among the threads of row 6: 128 each for one thread, 32 for 4, 8
  // for 16 and 2 for 64.
  int threadedTotal = 128;
  int outstanding = 5000;
  // How long the service holds every outstanding download before it answers:
  // far longer than the system thread pool keeps an idle thread.
  int outstandingHoldMs = 30000;
  int firstCallRounds = 5;
  // Image sizes of row 3 in bytes, from 4 KiB (4 << 10 = 4,096) to 64 MiB. The service is asked
  // for an image by its size in decimal digits.
  std::vector<uint32_t> sizes{4u << 10, 64u << 10, 1u << 20, 16u << 20, 64u << 20};
  uint32_t peakSize = 64u << 20;
};

// Full path of this program, set first thing in main; RunChild and ServiceProcess start their
// children from it.
std::string g_self;
// Empty unless --out was given, and then neither the sweep file nor the CSV file is written.
std::string g_outDir;

// Runs this program with `arguments`, its standard output into *out.
bool RunChild(const std::string& arguments, std::string* out, DWORD timeoutMs = 300000) {
  // Inheritable, so that the child can write to its end of the pipe.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
  // The reading end stays with the parent; the child would otherwise inherit a copy of it too.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::string command = "\"" + g_self + "\" " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION child{};
  const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &child);
  // The parent's copy must go before reading starts. While it is open the pipe has a writer left,
  // and the read loop would not see the end when the child exits.
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return false;
  }
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0) out->append(buffer, got);
  CloseHandle(readEnd);
  // The read loop returns once the child's output is closed, so timeoutMs covers the time from
  // there to the exit.
  const bool ended = WaitForSingleObject(child.hProcess, timeoutMs) == WAIT_OBJECT_0;
  // Starts as a failure code in case the exit code cannot be read. Success needs both an exit in
  // time and code 0.
  DWORD code = 1;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return ended && code == 0;
}

// The service child, for the life of the object.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& pipeName) {
    char stopName[64];
    // The process id in the name keeps two benchmarks running side by side from stopping each
    // other's service.
    snprintf(stopName, sizeof(stopName), "zx-bench-stop-%lu", GetCurrentProcessId());
    // Manual reset, so once set it stays set, even if the child comes to wait on it later.
    stop_ = CreateEventA(nullptr, TRUE, FALSE, stopName);
    std::string command = "\"" + g_self + "\" --serve " + pipeName + " " + stopName;
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    if (stop_ != nullptr && CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                           nullptr, &startup, &child_)) {
      // The child needs a moment to create its pipe, and WaitNamedPipe fails at once while no such
      // pipe exists. The sleep paces up to 200 tries, about 4 s of sleeping, before the
      // constructor gives up waiting.
      for (int i = 0; i < 200 && !WaitNamedPipeA(pipeName.c_str(), 100); ++i) Sleep(20);
    }
  }
  ~ServiceProcess() {
    // Asks the child to end and gives it 30 s before letting go of its handles. The event's own
    // handle is closed last.
    if (stop_ != nullptr) SetEvent(stop_);
    if (child_.hProcess != nullptr) {
      WaitForSingleObject(child_.hProcess, 30000);
      CloseHandle(child_.hThread);
      CloseHandle(child_.hProcess);
    }
    if (stop_ != nullptr) CloseHandle(stop_);
  }
  // Tells that the process was created, not that its pipe answered.
  bool running() const { return child_.hProcess != nullptr; }

 private:
  HANDLE stop_ = nullptr;
  PROCESS_INFORMATION child_{};
};

// Set by the first failure and not cleared again. Measuring goes on, and Measure turns the flag
// into exit code 1.
bool g_failed = false;
void Fail(const char* what) {
  if (!g_failed) fprintf(stderr, "bench: %s\n", what);
  g_failed = true;
}

// One exchange whose reply is dropped apart from its first 32-bit field, which goes to *firstField
// when asked for. A reply shorter than 4 bytes gives 0 there; a failed exchange leaves it
// untouched.
bool BareCall(Client client, const std::string& pipe, int32_t function, const void* body,
              uint32_t length, uint32_t* firstField = nullptr) {
  uint8_t* reply = nullptr;
  uint32_t replyLength = 0;
  if (!bench::Exchange(client, pipe, function, body, length, &reply, &replyLength)) {
    Fail("a bare exchange failed");
    return false;
  }
  if (firstField != nullptr) *firstField = replyLength >= 4 ? GetU32(reply) : 0;
  free(reply);
  return true;
}

// The function-2 body naming an image of `size` bytes.
std::vector<uint8_t> ImageRequest(uint32_t size, std::string* name) {
  *name = std::to_string(size);
  // The fields are the name's length and 0, followed by the name as the one item. For 4,096 bytes
  // the name is "4096" and the fields are 4 and 0.
  const uint32_t fields[] = {static_cast<uint32_t>(name->size()), 0};
  const RequestItem item{name->data(), static_cast<uint32_t>(name->size())};
  uint32_t length = 0;
  uint8_t* body = NewRequestBody(fields, 2, &item, 1, &length);
  // Copied into a vector so that the malloc block can be freed here and callers have nothing to
  // release.
  std::vector<uint8_t> bytes(body, body + length);
  free(body);
  return bytes;
}

bool ImageIsWhole(const void* image, uint32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(image);
  // A sparse check, cheap enough for 64 MiB. The step is 3 short of a 4,096-byte page, so the
  // place within the page shifts from probe to probe. For 4,096 bytes it looks at offsets 0, 4093
  // and, below, 4095.
  for (size_t i = 0; i < size; i += 4093) {
    if (bytes[i] != rig::HeldImageByte(i)) return false;
  }
  return size == 0 || bytes[size - 1] == rig::HeldImageByte(size - 1);
}

// Seconds per fetch through the library. Giving the image back is part of the timed loop, matching
// the free() in TimeBareFetch.
double TimeDllFetch(const rig::Exports& x, const std::string& name, uint32_t size, int count) {
  const double start = Now();
  for (int i = 0; i < count; ++i) {
    LPVOID image = nullptr;
    DWORD got = 0;
    const DWORD result = x.getData(name.c_str(), &image, &got);
    // The result and length are checked on each fetch, the contents on the first one alone, which
    // keeps most of the checking out of the time.
    if (result != 0 || got != size || (i == 0 && !ImageIsWhole(image, size))) {
      fprintf(stderr, "bench: Tx_URLGetDataFile of %u bytes: result %08lX, %lu bytes\n", size, result, got);
      Fail("Tx_URLGetDataFile failed");
    }
    if (image != nullptr) x.deleteImage(image);
  }
  return (Now() - start) / count;
}

double TimeBareFetch(Client client, const std::string& pipe, const std::vector<uint8_t>& body,
                     uint32_t size, int count) {
  const double start = Now();
  for (int i = 0; i < count; ++i) {
    uint8_t* reply = nullptr;
    uint32_t length = 0;
    // The reply body must be the image plus 12 bytes in front of it, so 4,108 for an image of
    // 4,096.
    if (!bench::Exchange(client, pipe, kFnGetDataFile, body.data(), static_cast<uint32_t>(body.size()),
                         &reply, &length) ||
        length != size + 12) {
      Fail("a bare fetch failed");
    }
    free(reply);
  }
  return (Now() - start) / count;
}

// Threads at once, each making its share of `total` exchanges; exchanges per
// second over the whole run.
double ExchangesPerSecond(int threads, int total, const std::function<void()>& exchange) {
  // At least two per thread, so the run can exceed `total`. The rate below is worked out from
  // threads * each, the number really made.
  const int each = std::max(2, total / threads);
  // A starting gate: the threads report in, then wait for `go`. The clock starts when the last one
  // is ready, which keeps the cost of creating threads out of the rate.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ++ready;
      while (!go.load()) Sleep(0);
      for (int i = 0; i < each; ++i) exchange();
    });
  }
  while (ready.load() < threads) Sleep(1);
  const double start = Now();
  go = true;
  for (std::thread& t : pool) t.join();
  return threads * each / (Now() - start);
}

// Seconds per call over `count` calls of the library's Tx_OleURLConnect, or
// of the bare client's function-8 exchange.
double TimeDllConnects(const rig::Exports& x, int count) {
  const double start = Now();
  for (int i = 0; i < count; ++i) x.connect();
  return (Now() - start) / count;
}
double TimeBareConnects(Client client, const std::string& pipe, int count) {
  const double start = Now();
  for (int i = 0; i < count; ++i) BareCall(client, pipe, kFnConnect, nullptr, 0);
  return (Now() - start) / count;
}

// --- row 1: one exchange, trace off ------------------------------------------------

void MeasureConnect(const Settings& s, const rig::HostEnvironment& env, const rig::Exports& x) {
  const std::string pipe = env.pipeName();
  const int k = s.exchanges;
  // Positions matter below: 0 is the library, 1 the exact client, 2 the bare one. A sample is the
  // mean of k exchanges, and the verdict rests on the ratio to the exact client.
  const Samples one = Interleave(s.rounds, {[&] { return TimeDllConnects(x, k); },
                                            [&] { return TimeBareConnects(Client::Exact, pipe, k); },
                                            [&] { return TimeBareConnects(Client::Bare, pipe, k); }});
  AddRow({"1", "Tx_OleURLConnect, trace off", Format("%.3f ms", one.median(0) * 1e3),
          Format("exact %.3f ms; bare %.3f ms (%.2fx bare)", one.median(1) * 1e3,
                 one.median(2) * 1e3, one.ratio(0, 2)),
          one.ratio(0, 1), "<= 1.05x exact", Verdict(one.ratio(0, 1) <= 1.05)});
}

// --- row 1i: what one exchange calls of the system ------------------------------------

// The library's KERNEL32 calls of one exchange against the exact client's,
// counted in the import tables.
void MeasureConnectImports(const rig::HostEnvironment& env, const rig::Exports& x) {
  std::map<std::string, long> lib;
  std::map<std::string, long> exact;
  {
    // Counts calls made through the library's own import table. The second block does the same for
    // this program, which contains the bare client.
    ImportCounter count(env.module(), "KERNEL32.dll");
    count.Reset();
    x.connect();
    lib = count.Counts();
  }
  {
    ImportCounter count(GetModuleHandleA(nullptr), "KERNEL32.dll");
    count.Reset();  // setting the counter up went through it already
    BareCall(Client::Exact, env.pipeName(), kFnConnect, nullptr, 0);
    exact = count.Counts();
  }
  std::map<std::string, long> beyond;
  for (const auto& c : lib) {
    const auto e = exact.find(c.first);
    // Calls beyond the exact client's, by name: 3 against 2 gives 1, and 1 against 2 gives -1. A
    // name that the exact client alone calls is not listed.
    const long more = c.second - (e == exact.end() ? 0 : e->second);
    if (more != 0) beyond[c.first] = more;
  }
  long libTotal = 0;
  long exactTotal = 0;
  long beyondTotal = 0;
  // Called for the total it puts in libTotal; the text is not used.
  Describe(lib, &libTotal);
  const std::string exactText = Describe(exact, &exactTotal);
  const std::string beyondText = Describe(beyond, &beyondTotal);
  AddRow({"1i", "KERNEL32 calls of one exchange",
          Format("%ld: the exact client's and %ld more: %s", libTotal, beyondTotal, beyondText.c_str()),
          Format("exact %ld: %s", exactTotal, exactText.c_str()), -1, "report", "-"});
}

// --- row 2: one exchange, trace on --------------------------------------------------

// File operations of one traced exchange, counted in the library's imports.
FileOps CountTracedFileOps(const rig::HostEnvironment& env, const rig::Exports& x) {
  // The real functions must be in place before the patches below, because the replacements call
  // through these pointers. g_stat was set at the start of Measure.
  g_createFile = &CreateFileA;
  g_writeFile = &WriteFile;
  g_setFilePointer = &SetFilePointer;
  g_closeHandle = &CloseHandle;
  rig::ImportPatch p1(env.module(), "KERNEL32.dll", "CreateFileA", reinterpret_cast<void*>(&CountingCreateFile));
  rig::ImportPatch p2(env.module(), "KERNEL32.dll", "WriteFile", reinterpret_cast<void*>(&CountingWriteFile));
  rig::ImportPatch p3(env.module(), "KERNEL32.dll", "SetFilePointer", reinterpret_cast<void*>(&CountingSetFilePointer));
  rig::ImportPatch p4(env.module(), "KERNEL32.dll", "CloseHandle", reinterpret_cast<void*>(&CountingCloseHandle));
  rig::ImportPatch p5(env.module(), "msvcrt.dll", "_stat64", reinterpret_cast<void*>(&CountingStat));
  // Cleared after patching, so that the counts cover just the one exchange that follows.
  g_ops = FileOps{};
  x.connect();
  return g_ops;
}

void MeasureTracedConnect(const Settings& s, const rig::HostEnvironment& env, const rig::Exports& x) {
  const FileOps ops = CountTracedFileOps(env, x);
  const std::string pipe = env.pipeName();
  const int k = s.exchanges;
  const Samples two = Interleave(s.rounds, {[&] { return TimeDllConnects(x, k); },
                                            [&] { return TimeBareConnects(Client::Exact, pipe, k); }});
  // ops.writes is printed twice: a write to the log file is taken as one record.
  AddRow({"2", "Tx_OleURLConnect, trace on", Format("%.3f ms", two.median(0) * 1e3),
          Format("exact %.3f ms", two.median(1) * 1e3), two.ratio(0, 1),
          Format("report: %ld records; per exchange %ld status reads, %ld opens, %ld seeks, %ld "
                 "writes, %ld closes",
                 ops.writes, ops.stats, ops.opens, ops.seeks, ops.writes, ops.closes),
          "-"});
}

// --- row 3: the image sweep --------------------------------------------------------

// One image size, against the bare clients; a line of the sweep file when
// there is one.
void MeasureImageSize(const Settings& s, const rig::Exports& x, const std::string& pipe, uint32_t size,
                      FILE* sweep) {
  std::string name;
  const std::vector<uint8_t> body = ImageRequest(size, &name);
  // Small images are fetched several times per sample, aiming at 1 MiB in total but at most 50
  // fetches: 4 KiB would need 256 and gets 50, 64 KiB gets 16, and from 1 MiB up it is one.
  const int count = s.smoke ? 1 : std::max(1, std::min(50, static_cast<int>((1u << 20) / size)));
  const int rounds = size >= (64u << 20) ? std::min(s.rounds, s.largeRounds) : s.rounds;
  const Samples t = Interleave(rounds, {
      [&] { return TimeDllFetch(x, name, size, count); },
      [&] { return TimeBareFetch(Client::Bare, pipe, body, size, count); },
      [&] { return TimeBareFetch(Client::OneRead, pipe, body, size, count); },
      [&] { return TimeBareFetch(Client::Exact, pipe, body, size, count); }});
  const double mib = size / 1048576.0;
  // The samples are times, so the throughput ratio is the inverse. A library that takes 1.25 times
  // as long as the chunked client comes out at 1 / 1.25 = 0.80.
  const double ratio = 1.0 / t.ratio(0, 1);  // throughput: library over chunked
  const double exact = 1.0 / t.ratio(0, 3);
  const double exactOverChunked = 1.0 / t.ratio(3, 1);
  const std::string label = size >= (1u << 20) ? Format("%u MiB", size >> 20) : Format("%u KiB", size >> 10);
  // Three outcomes. With 0.93 of chunked, 0.99 of exact, and exact itself at 0.94 of chunked, the
  // row is explained; were exact at 0.97 of chunked, it would be MISSED.
  AddRow({"3", "Tx_URLGetDataFile " + label, Format("%.1f MiB/s", mib / t.median(0)),
          Format("chunked %.1f MiB/s; one read %.1f MiB/s; exact %.1f MiB/s (%.2fx exact)",
                 mib / t.median(1), mib / t.median(2), mib / t.median(3), exact),
          ratio, ">= 0.95x chunked",
          // The protocol sets the figure when even the exact client, which
          // does only what every call must, stays below the goal.
          ratio >= 0.95 ? "met"
          : exact >= 0.95 && exactOverChunked < 0.95
              ? "explained: the per-call host-block read and event (exact client)"
              : "MISSED"});
  if (sweep != nullptr)
    fprintf(sweep, "%u %.2f %.2f %.2f %.2f\n", size, mib / t.median(0), mib / t.median(1),
            mib / t.median(2), mib / t.median(3));
}

// Every size of the settings, also as --out's image_sweep.dat.
void MeasureImageSweep(const Settings& s, const rig::HostEnvironment& env, const rig::Exports& x) {
  // The sweep stays null without --out or when the file cannot be opened. The rows are measured
  // all the same.
  FILE* sweep = g_outDir.empty() ? nullptr : fopen((g_outDir + "/image_sweep.dat").c_str(), "w");
  if (sweep != nullptr) fprintf(sweep, "# bytes library_MiBps chunked_MiBps one_read_MiBps exact_MiBps\n");
  for (uint32_t size : s.sizes) MeasureImageSize(s, x, env.pipeName(), size, sweep);
  if (sweep != nullptr) fclose(sweep);
}

// --- row 4: peak heap of a large fetch -------------------------------------------------

void MeasurePeakHeap(const Settings& s, const rig::HostEnvironment& env, const rig::Exports& x, bool traced) {
  // Bound before the patches go in, since the counting functions call through these four pointers.
  g_malloc = FromCrt<MallocFn>("malloc");
  g_realloc = FromCrt<ReallocFn>("realloc");
  g_free = FromCrt<FreeFn>("free");
  g_msize = FromCrt<MsizeFn>("_msize");
  std::string name;
  // Wanted for the name alone; the library builds its own request.
  ImageRequest(s.peakSize, &name);
  rig::ImportPatch m(env.module(), "msvcrt.dll", "malloc", reinterpret_cast<void*>(&CountingMalloc));
  rig::ImportPatch r(env.module(), "msvcrt.dll", "realloc", reinterpret_cast<void*>(&CountingRealloc));
  rig::ImportPatch f(env.module(), "msvcrt.dll", "free", reinterpret_cast<void*>(&CountingFree));
  // Without malloc and free the figure would mean nothing. An unpatched realloc is let pass.
  if (!m.active() || !f.active()) Fail("cannot count the library's heap");
  std::vector<double> peaks;
  for (int i = 0; i < (s.smoke ? 1 : 3); ++i) {
    // Starting from zero makes the peak the growth during this fetch; what the library already
    // held does not count.
    g_liveHeapBytes = 0;
    g_peakHeapBytes = 0;
    TimeDllFetch(x, name, s.peakSize, 1);
    // In units of the image: a peak of 66 MiB for a 64 MiB image is 66 / 64 = 1.031 and meets the
    // goal, which ends at 67.2 MiB.
    peaks.push_back(static_cast<double>(g_peakHeapBytes.load()) / s.peakSize);
  }
  const double peak = Median(peaks);
  AddRow({traced ? "4b" : "4a",
          Format("peak heap of a %u MiB fetch, trace %s", s.peakSize >> 20, traced ? "on" : "off"),
          Format("%.3fx image", peak), "the image itself (1.00x)", peak, "<= 1.05x image",
          Verdict(peak <= 1.05)});
}

// --- rows 5i and 5: one error line --------------------------------------------------

// Every import one error line calls (Tx_URLDeleteFileImage of null writes one).
void MeasureErrorLineImports(const rig::HostEnvironment& env, const rig::Exports& x) {
  std::string calls;
  long callTotal = 0;
  {
    ImportCounter k(env.module(), "KERNEL32.dll");
    ImportCounter c(env.module(), "msvcrt.dll");
    ImportCounter u(env.module(), "USER32.dll");
    // Reset after the three counters are in place, so that calls made while setting them up do not
    // show in the result.
    k.Reset();
    c.Reset();
    u.Reset();
    x.deleteImage(nullptr);
    std::map<std::string, long> all = k.Counts();
    for (const auto& m : {c.Counts(), u.Counts()}) all.insert(m.begin(), m.end());
    calls = Describe(all, &callTotal);
  }
  AddRow({"5i", "imports called by one error line", Format("%ld: %s", callTotal, calls.c_str()),
          "bare append 4: CreateFileA SetFilePointer WriteFile CloseHandle", -1, "report", "-"});
}

// One error line against the bare append of the same 64 bytes.
void MeasureErrorLine(const Settings& s, const rig::HostEnvironment& env, const rig::Exports& x) {
  // In the library's own log directory, so both sides append to the same disk and folder.
  const std::string barePath = env.logDirectory() + "\\bare.1";
  const std::string logPath = env.logFile("zendarix.1");
  const char line[] = "2026/01/01 00:00:00 qorn_rtn=000A qorn_rsn=0001 error=00000000\r\n";
  const int L = s.errorLines;
  // Captured by reference and not reset between samples, so the start of a new file falls after
  // 156 lines whatever the number of lines per sample. At 64 bytes a line that is 9,984 bytes.
  int appended = 0;
  auto bareAppend = [&] {
    const double start = Now();
    for (int i = 0; i < L; ++i) {
      // The library's file holds about 156 lines before it moves on.
      const bool afresh = appended++ % 156 == 0;
      const HANDLE file = CreateFileA(barePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      afresh ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, nullptr);
      // OPEN_ALWAYS leaves the position at the start of the file; without the seek the line would
      // overwrite the first one.
      SetFilePointer(file, 0, nullptr, FILE_END);
      DWORD written = 0;
      // The size leaves out the string's terminating zero.
      WriteFile(file, line, sizeof(line) - 1, &written, nullptr);
      CloseHandle(file);
    }
    return (Now() - start) / L;
  };
  auto dllLine = [&] {
    const double start = Now();
    for (int i = 0; i < L; ++i) x.deleteImage(nullptr);
    return (Now() - start) / L;
  };
  auto statOnly = [&] {
    const double start = Now();
    struct _stat64 st;
    // Asks for the status of the library's own log file, through the msvcrt function that Measure
    // looked up.
    for (int i = 0; i < L; ++i) g_stat(logPath.c_str(), &st);
    return (Now() - start) / L;
  };
  auto clockOnly = [&] {
    const double start = Now();
    for (int i = 0; i < L; ++i) {
      const __time64_t now = _time64(nullptr);
      _localtime64(&now);
    }
    return (Now() - start) / L;
  };
  const Samples e = Interleave(s.rounds, {dllLine, bareAppend, statOnly, clockOnly});
  const double ratio = e.ratio(0, 1);
  // Against the bare append plus what the line itself demands: the file
  // status read that picks the file of the pair, and the local time.
  std::vector<double> required;
  // Summed within a round before dividing. A line of 60 us against 50 + 4 + 1 gives 60 / 55 =
  // 1.09, while against the bare append alone it is 1.20; that row would read as explained.
  for (size_t r = 0; r < e.of[0].size(); ++r)
    required.push_back(e.of[0][r] / (e.of[1][r] + e.of[2][r] + e.of[3][r]));
  AddRow({"5", "one error line", Format("%.1f us", e.median(0) * 1e6),
          Format("bare append %.1f us; + file status %.1f us + local time %.1f us: %.2fx that",
                 e.median(1) * 1e6, e.median(2) * 1e6, e.median(3) * 1e6, Median(required)),
          ratio, "<= 1.10x bare append",
          ratio <= 1.10 ? "met" : Median(required) <= 1.10
              ? "explained: the file status read and local time of every line"
              : "MISSED"});
}

// --- row 6: host threads at once ----------------------------------------------------

void MeasureHostThreads(const Settings& s, const rig::HostEnvironment& env, const rig::Exports& x, int threads) {
  const std::string pipe = env.pipeName();
  const int total = s.smoke ? threads * 2 : s.threadedTotal;
  // Samples works with times, so the rates are turned into seconds per exchange here and back into
  // rates when printed. At a smoke run each thread makes two exchanges.
  const Samples t = Interleave(s.rounds, {
      [&] { return 1.0 / ExchangesPerSecond(threads, total, [&] { x.connect(); }); },
      [&] { return 1.0 / ExchangesPerSecond(threads, total, [&] { BareCall(Client::Exact, pipe, kFnConnect, nullptr, 0); }); },
      [&] { return 1.0 / ExchangesPerSecond(threads, total, [&] { BareCall(Client::Bare, pipe, kFnConnect, nullptr, 0); }); }});
  const double ratio = 1.0 / t.ratio(0, 1);
  AddRow({"6", Format("%d host thread%s, Tx_OleURLConnect", threads, threads == 1 ? "" : "s"),
          Format("%.0f /s", 1.0 / t.median(0)),
          Format("exact %.0f /s; bare %.0f /s (%.2fx bare)", 1.0 / t.median(1), 1.0 / t.median(2),
                 1.0 / t.ratio(0, 2)),
          ratio, ">= 0.95x exact", Verdict(ratio >= 0.95)});
}

// The rows of one logger configuration (trace off, then trace on), in the
// table's order.
void MeasureLoaded(const Settings& s, const rig::HostEnvironment& env, bool traced) {
  // Bound to the library that env has loaded, so Measure calls this after a successful Load.
  const rig::Exports x(env);
  // This first call also takes the once-per-process costs that row 8 measures, before the timed
  // rounds begin.
  if (x.connect() != 0) Fail("Tx_OleURLConnect failed");  // also writes the trace header once
  if (traced) {
    MeasureTracedConnect(s, env, x);
    MeasurePeakHeap(s, env, x, true);
    return;
  }
  MeasureConnect(s, env, x);
  MeasureConnectImports(env, x);
  MeasurePeakHeap(s, env, x, false);
  MeasureImageSweep(s, env, x);
  MeasureErrorLineImports(env, x);
  MeasureErrorLine(s, env, x);
  // One thread shows the cost of the harness itself; the larger counts show what calls at once
  // cost each other.
  for (int threads : {1, 4, 16, 64}) MeasureHostThreads(s, env, x, threads);
}

// --- row 7: outstanding downloads, in a child process per way of waiting ---------

constexpr UINT kDoneMessage = WM_APP + 7;
// Collect gets the port as its one parameter, so the window reaches it through this global, set
// before that thread starts.
HWND g_window;

HWND MessageWindow() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "zx_bench_window";
  RegisterClassA(&wc);
  // A message-only window: it is not shown and exists to be posted to. Its messages go to the
  // queue of the creating thread, so AwaitMessages has to run on that same thread.
  return CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

// Pumps until `count` completions came or nothing came for 30 s; *right
// counts those whose lParam is the service's value (the download's number).
size_t AwaitMessages(HWND window, size_t count, size_t* right) {
  size_t got = 0;
  *right = 0;
  // The time of the last arrival, so the 30 s limit restarts while messages keep coming.
  // Subtracting unsigned tick counts stays right when the counter wraps round to 0.
  DWORD last = GetTickCount();
  while (got < count && GetTickCount() - last < 30000) {
    MSG msg;
    bool any = false;
    // Takes the completions straight off the queue and does not dispatch them, so the default
    // window procedure is enough.
    while (PeekMessageA(&msg, window, kDoneMessage, kDoneMessage, PM_REMOVE)) {
      ++got;
      *right += msg.lParam == static_cast<LPARAM>(msg.wParam) ? 1 : 0;
      any = true;
    }
    if (any) last = GetTickCount();
    else MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
  }
  return got;
}

// Sends a cancel for number 0 and reads the first field of the reply as the number of downloads
// held now. A failed exchange reads as 0.
uint32_t HeldNow(const std::string& pipe) {
  uint32_t held = 0;
  const uint32_t number = 0;
  BareCall(Client::Bare, pipe, kFnCancelDownload, &number, 4, &held);
  return held;
}

bool WaitHeld(const std::string& pipe, size_t count) {
  // Up to 6,000 tries 20 ms apart, so two minutes of sleeping plus the exchanges. Outstanding goes
  // on measuring even if the count was not reached.
  for (int i = 0; i < 6000; ++i) {
    if (HeldNow(pipe) >= count) return true;
    Sleep(20);
  }
  return false;
}

std::vector<uint8_t> WaitRequest(HWND window, uint32_t number) {
  // The window handle is sent as 32 bits; Windows keeps the meaningful part of a handle within
  // them, also in a 64-bit process.
  const uint32_t fields[] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)), kDoneMessage,
                             number, 0, 0};
  uint32_t length = 0;
  uint8_t* body = NewRequestBody(fields, 5, nullptr, 0, &length);
  std::vector<uint8_t> bytes(body, body + length);
  free(body);
  return bytes;
}

// A bare thread per download: the blocking exchange, then the message.
struct ThreadJob {
  std::string pipe;
  std::vector<uint8_t> request;
  HWND window;
  uint32_t number;
};
DWORD WINAPI BareWaitThread(void* parameter) {
  auto* job = static_cast<ThreadJob*>(parameter);
  // Stays 0 if the exchange fails. Downloads are numbered from 1 here, so AwaitMessages then
  // counts the message as delivered but not as right.
  uint32_t status = 0;
  BareCall(Client::Bare, job->pipe, kFnWaitDownload, job->request.data(),
           static_cast<uint32_t>(job->request.size()), &status);
  PostMessageA(job->window, kDoneMessage, job->number, status);
  return 0;
}

// Thread-less: the request written, the reply header's read pending on a port
// that one thread serves.
struct PendingWait {
  // Has to stay the first member: the completion port returns the address of this structure, and
  // Collect casts it back to the whole record.
  OVERLAPPED overlapped;
  HANDLE pipe;
  // The 8-byte frame header and the first 8 bytes of the reply body, read together. The value
  // posted to the window is the body's first field, at offset 8.
  uint8_t header[16];
  uint32_t number;
};

DWORD WINAPI Collect(void* port) {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* o = nullptr;
  // A packet with a null overlapped pointer is the signal to end; Outstanding posts it after the
  // messages have been awaited.
  while (GetQueuedCompletionStatus(static_cast<HANDLE>(port), &bytes, &key, &o, INFINITE) && o != nullptr) {
    auto* w = reinterpret_cast<PendingWait*>(o);
    PostMessageA(g_window, kDoneMessage, w->number, GetU32(w->header + 8));
    CloseHandle(w->pipe);
  }
  return 0;
}

rig::HostOptions Traced(bool on) {
  rig::HostOptions options;
  options.traceSwitch = on;
  return options;
}

int Outstanding(const std::string& kind, int count, uint32_t pipeId, DWORD holdMs) {
  rig::HostEnvironment env;
  // Replaces the environment's own id with the parent's and publishes it, so that the pipe name
  // leads to the service the parent started.
  env.block().pipeId = pipeId;
  env.Publish();
  const std::string pipe = env.pipeName();
  const HWND window = MessageWindow();
  g_window = window;
  // Taken before the library is loaded, so its figure includes the DLL itself, spread over the
  // downloads.
  const Memory before = ProcessMemory();
  int started = 0;
  std::vector<ThreadJob*> jobs;
  std::vector<PendingWait*> waits;
  HANDLE port = nullptr;
  HANDLE collector = nullptr;
  if (kind == "library") {
    if (env.Load() == nullptr) return 1;
    const rig::Exports x(env);
    for (; started < count; ++started) {
      DWORD number = 0;
      // Stops at the first refusal; `started` then tells how many were accepted, and the row
      // compares that with the goal.
      if (x.start(window, kDoneMessage, "bench", &number, 0) != 1) break;
    }
  } else if (kind == "thread") {
    for (; started < count; ++started) {
      auto* job = new ThreadJob{pipe, WaitRequest(window, started + 1), window, static_cast<uint32_t>(started + 1)};
      // The flag makes 64 KiB the reserved stack size. Without it the number would be the initial
      // commit, and the reservation would come from the program's header.
      const HANDLE t = CreateThread(nullptr, 64 * 1024, &BareWaitThread, job,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
      if (t == nullptr) {
        delete job;
        break;
      }
      // Closing the handle does not end the thread; it goes on waiting for its reply.
      CloseHandle(t);
      jobs.push_back(job);
    }
  } else {
    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    // One event serves the request writes, because they run one after the other on this thread.
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (; started < count; ++started) {
      auto* w = new PendingWait{};
      w->number = static_cast<uint32_t>(started + 1);
      w->pipe = bench::OpenPipe(pipe);
      const std::vector<uint8_t> request = WaitRequest(window, w->number);
      // The order matters: the request is written before the pipe joins the port, so its write
      // completions do not land there. The header read is the first operation the port reports.
      if (w->pipe == INVALID_HANDLE_VALUE ||
          !bench::WriteFrame(w->pipe, event, kFnWaitDownload, request.data(), static_cast<uint32_t>(request.size())) ||
          CreateIoCompletionPort(w->pipe, port, 0, 0) == nullptr ||
          (!ReadFile(w->pipe, w->header, 16, nullptr, &w->overlapped) && GetLastError() != ERROR_IO_PENDING)) {
        if (w->pipe != INVALID_HANDLE_VALUE) CloseHandle(w->pipe);
        delete w;
        break;
      }
      waits.push_back(w);
    }
    CloseHandle(event);
    // Started after the reads are issued. Replies that came earlier wait in the port's queue.
    collector = CreateThread(nullptr, 0, &Collect, port, 0, nullptr);
  }
  // The memory is read once the service holds the downloads, so the figures show them waiting
  // rather than still being started.
  WaitHeld(pipe, static_cast<size_t>(started));
  const Memory after = ProcessMemory();
  // After the memory reading, so the hold does not touch the figures; it tests whether the
  // downloads survive a long wait.
  if (kind == "library") Sleep(holdMs);
  BareCall(Client::Bare, pipe, kFnCancelAll, nullptr, 0);
  size_t right = 0;
  const size_t delivered = AwaitMessages(window, static_cast<size_t>(started), &right);
  printf("%d %zu %zu %lld %lld\n", started, delivered, right, after.reserved - before.reserved,
         after.committed - before.committed);
  fflush(stdout);
  if (collector != nullptr) {
    // The collector reads the PendingWait records, so it is told to end and waited for before they
    // are deleted.
    PostQueuedCompletionStatus(port, 0, 0, nullptr);
    WaitForSingleObject(collector, 10000);
    CloseHandle(collector);
    CloseHandle(port);
    for (PendingWait* w : waits) delete w;
  }
  if (kind == "thread") Sleep(500);  // the threads end after posting; their jobs go with the process
  if (kind == "library") env.Unload();
  DestroyWindow(window);
  return 0;
}

void MeasureOutstanding(const Settings& s, uint32_t pipeId) {
  struct Figures {
    int started = 0;
    size_t delivered = 0;
    size_t right = 0;
    long long reserved = 0, committed = 0;
  };
  // Runs one way of waiting in a fresh child and reads back the five numbers Outstanding prints. A
  // child that fails is noted, and the row is still written with what was read.
  auto run = [&](const char* kind) {
    Figures f;
    std::string out;
    if (!RunChild(Format("--outstanding %s %d %08X %d", kind, s.outstanding, pipeId, s.outstandingHoldMs),
                  &out) ||
        sscanf(out.c_str(), "%d %zu %zu %lld %lld", &f.started, &f.delivered, &f.right, &f.reserved,
               &f.committed) != 5) {
      Fail("an outstanding-downloads child failed");
    }
    return f;
  };
  const Figures lib = run("library");
  const Figures thread = run("thread");
  const Figures wait = run("wait");
  // KiB per download: 327,680,000 bytes over 5,000 downloads is 64.0. None started gives 0 instead
  // of a division by zero.
  auto per = [](long long bytes, int n) { return n > 0 ? bytes / 1024.0 / n : 0.0; };
  // Both conditions count: the full number was accepted, and each accepted download's message came
  // back with its own value.
  const bool met = lib.started >= s.outstanding && lib.right == static_cast<size_t>(lib.started);
  AddRow({"7", "outstanding mode-1 downloads, one host",
          Format("%d held %d s, %zu messages with their value; %.1f KiB address space, %.1f KiB committed each", lib.started,
                 s.outstandingHoldMs / 1000, lib.right, per(lib.reserved, lib.started), per(lib.committed, lib.started)),
          Format("bare thread (64 KiB stack) %d held, %.1f KiB each; thread-less %d held, %.1f KiB each",
                 thread.started, per(thread.reserved, thread.started), wait.started,
                 per(wait.reserved, wait.started)),
          -1, Format(">= %d, every message", s.outstanding), Verdict(met)});
}

// --- row 8: the first call of a process ---------------------------------------------

int FirstCall(const std::string& kind, uint32_t pipeId) {
  rig::HostEnvironment env(Traced(kind == "on"));
  env.block().pipeId = pipeId;
  env.Publish();
  // The "parts" kind leaves the library unloaded and times the pieces a first call may consist of.
  // Its four numbers and the three of the other kinds are what MeasureFirstCall parses.
  if (kind == "parts") {
    double t0 = Now();
    BareCall(Client::Exact, env.pipeName(), kFnConnect, nullptr, 0);
    const double firstBare = Now() - t0;
    t0 = Now();
    BareCall(Client::Exact, env.pipeName(), kFnConnect, nullptr, 0);
    const double secondBare = Now() - t0;
    char name[256];
    DWORD size = sizeof(name);
    // The name functions are timed once, in a process that has not called them before, because a
    // repeat could be answered from a cache.
    t0 = Now();
    GetComputerNameA(name, &size);
    const double computer = Now() - t0;
    t0 = Now();
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) == 0) {
      char host[256];
      if (gethostname(host, sizeof(host)) == 0) gethostbyname(host);
      WSACleanup();
    }
    const double lookup = Now() - t0;
    printf("%.6f %.6f %.6f %.6f\n", firstBare, secondBare, computer, lookup);
    return 0;
  }
  double t0 = Now();
  if (env.Load() == nullptr) return 1;
  const double load = Now() - t0;
  const rig::Exports x(env);
  t0 = Now();
  x.connect();
  const double first = Now() - t0;
  t0 = Now();
  x.connect();
  const double second = Now() - t0;
  printf("%.6f %.6f %.6f\n", load, first, second);
  return 0;
}

void MeasureFirstCall(const Settings& s, uint32_t pipeId) {
  // off and on hold load, first call and second call; parts holds the first and second bare
  // exchange, the computer name and the host lookup, in the order the child prints them.
  std::vector<double> off[3], on[3], parts[4];
  for (int r = 0; r < s.firstCallRounds; ++r) {
    for (const char* kind : {"off", "on", "parts"}) {
      std::string out;
      double v[4] = {};
      const bool isParts = strcmp(kind, "parts") == 0;
      // The count of numbers must match the kind: four for parts, three otherwise. A child that
      // fails adds no sample, and the medians rest on the rounds left.
      if (!RunChild(Format("--first-call %s %08X", kind, pipeId), &out) ||
          sscanf(out.c_str(), "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) != (isParts ? 4 : 3)) {
        Fail("a first-call child failed");
        continue;
      }
      for (int i = 0; i < (isParts ? 4 : 3); ++i) (isParts ? parts : strcmp(kind, "on") == 0 ? on : off)[i].push_back(v[i]);
    }
  }
  const std::string base = Format("bare first exchange %.2f ms (then %.2f ms)", Median(parts[0]) * 1e3,
                                  Median(parts[1]) * 1e3);
  const std::string consists = Format("report: host-name lookup %.2f ms + computer name %.3f ms, once per process, also with trace off",
                                      Median(parts[3]) * 1e3, Median(parts[2]) * 1e3);
  for (int traced = 0; traced < 2; ++traced) {
    const std::vector<double>* v = traced ? on : off;
    // Without a bare sample the median is 0, and the ratio becomes -1, which prints as a dash.
    AddRow({traced ? "8b" : "8a", Format("first call of a process, trace %s", traced ? "on" : "off"),
            Format("%.2f ms (then %.2f ms; load %.2f ms)", Median(v[1]) * 1e3, Median(v[2]) * 1e3,
                   Median(v[0]) * 1e3),
            base, Median(parts[0]) > 0 ? Median(v[1]) / Median(parts[0]) : -1, consists, "-"});
  }
}

int Serve(const char* pipeName, const char* stopName) {
  // Opened for waiting alone. The parent created the event before starting this process, so a
  // missing one means there is nobody to stop the service.
  const HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, stopName);
  if (stop == nullptr) return 1;
  rig::HeldService service(pipeName);
  if (!service.listening()) return 1;
  WaitForSingleObject(stop, INFINITE);
  CloseHandle(stop);
  return 0;
}

int Measure(const Settings& s) {
  // Needed by both row 2's CountingStat and row 5's statOnly, so it is set before the rows begin.
  g_stat = FromCrt<int(__cdecl*)(const char*, void*)>("_stat64");
  uint32_t pipeId = 0;
  std::string pipeName;
  {
    // A short-lived environment supplies the pipe id. The later environments and the children
    // publish the same id, so one service answers them throughout.
    rig::HostEnvironment probe;
    pipeId = probe.block().pipeId;
    pipeName = probe.pipeName();
  }
  ServiceProcess service(pipeName);
  if (!service.running()) {
    fprintf(stderr, "bench: cannot start the service\n");
    return 1;
  }
  printf("ZENDARIX.DLL against the bare protocol%s: medians of %d interleaved rounds (%d for "
         "64 MiB images)\n",
         s.smoke ? " (smoke run, tiny sizes)" : "", s.rounds, std::min(s.rounds, s.largeRounds));
  // Trace off first, then on, each with a new environment and a new load of the library.
  for (int traced = 0; traced < 2; ++traced) {
    rig::HostEnvironment env(Traced(traced == 1));
    env.block().pipeId = pipeId;
    env.Publish();
    if (env.Load() == nullptr) {
      fprintf(stderr, "bench: cannot load ZENDARIX.DLL (%lu)\n", GetLastError());
      return 1;
    }
    MeasureLoaded(s, env, traced == 1);
  }
  MeasureOutstanding(s, pipeId);
  MeasureFirstCall(s, pipeId);
  PrintTable();
  if (!g_outDir.empty()) WriteCsv(g_outDir + "/results.csv");
  // The exit code tells whether the measurements worked. A row that reads MISSED does not change
  // it.
  return g_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof(self));
  g_self = self;
  // The child modes come before the options and need an exact number of arguments, in the form
  // that ServiceProcess, MeasureOutstanding and MeasureFirstCall build.
  if (argc == 4 && strcmp(argv[1], "--serve") == 0) return Serve(argv[2], argv[3]);
  if (argc == 6 && strcmp(argv[1], "--outstanding") == 0)
    return Outstanding(argv[2], atoi(argv[3]), static_cast<uint32_t>(strtoul(argv[4], nullptr, 16)),
                       static_cast<DWORD>(atoi(argv[5])));
  if (argc == 4 && strcmp(argv[1], "--first-call") == 0)
    return FirstCall(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 16)));

  Settings s;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--smoke") == 0) {
      s.smoke = true;
      // One round also brings the 64 MiB limit down to one, since the smaller of the two counts is
      // used.
      s.rounds = 1;
      s.exchanges = 2;
      s.errorLines = 2;
      s.outstanding = 20;
      s.outstandingHoldMs = 20000;
      s.firstCallRounds = 1;
      s.sizes = {4u << 10, 1u << 20};
      s.peakSize = 1u << 20;
    } else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
      // Consumes the directory as well. A trailing --out without one falls through to the usage
      // text and exit code 2.
      g_outDir = argv[++i];
    } else {
      fprintf(stderr, "usage: bench_zendarix [--smoke] [--out DIR]\n");
      return 2;
    }
  }
  return Measure(s);
}
