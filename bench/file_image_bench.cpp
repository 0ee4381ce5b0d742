// Peak memory and speed of fetching a large file image with
// Tx_URLGetDataFile.
//
// The DLL takes the image out of the reply block by moving it to the front
// and shrinking the block. The alternative, copying the image into a new
// block before releasing the reply, is emulated on the same DLL by replacing
// its realloc with malloc + memcpy + free, which is exactly that sequence of
// heap operations. For both the bench reports, relative to the image size:
// - the peak of the bytes the DLL holds from the heap (counted in its malloc,
//   realloc and free imports);
// - the peak of the process's committed private memory above what it had
//   before the call, sampled at each of those calls;
// - the committed memory still held once the call returned.
//
// The fake service runs in a child process (this program with --serve), so
// its buffers are not counted.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/iat_patch.h"
#include "zendarix.h"

namespace {

constexpr uint32_t kImageSize = 64u << 20;
constexpr uint32_t kGap = 20;   // bytes between the fixed fields and the image
constexpr uint32_t kTail = 12;  // bytes after the image

uint8_t ImageByte(size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 12)); }

// --- the service side -------------------------------------------------------

int Serve(const char* pipeName, const char* stopEventName) {
  const HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, stopEventName);
  if (stop == nullptr) return 1;
  rig::FakeService service(pipeName, [](const rig::Request&) {
    std::vector<uint8_t> body = rig::Le32s({0, kImageSize, kGap});
    body.resize(12 + kGap + kImageSize + kTail, '.');
    for (size_t i = 0; i < kImageSize; ++i) body[12 + kGap + i] = ImageByte(i);
    return rig::Reply::Normal(std::move(body));
  });
  WaitForSingleObject(stop, INFINITE);
  CloseHandle(stop);
  return 0;
}

// --- counting the DLL's heap ------------------------------------------------

using MallocFn = void*(__cdecl*)(size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using FreeFn = void(__cdecl*)(void*);
using MsizeFn = size_t(__cdecl*)(void*);
MallocFn realMalloc;
ReallocFn realRealloc;
FreeFn realFree;
MsizeFn realMsize;

bool g_copyOnRealloc = false;
long long g_live = 0;
long long g_peakLive = 0;
long long g_peakCommit = 0;

long long CommittedPrivateBytes() {
  long long total = 0;
  MEMORY_BASIC_INFORMATION info;
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof(info)) == sizeof(info);
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
      total += static_cast<long long>(info.RegionSize);
    }
  }
  return total;
}

void Sample() {
  g_peakLive = std::max(g_peakLive, g_live);
  g_peakCommit = std::max(g_peakCommit, CommittedPrivateBytes());
}

void* __cdecl CountingMalloc(size_t size) {
  void* block = realMalloc(size);
  if (block != nullptr) g_live += static_cast<long long>(size);
  Sample();
  return block;
}

void __cdecl CountingFree(void* block) {
  if (block == nullptr) return;
  Sample();
  g_live -= static_cast<long long>(realMsize(block));
  realFree(block);
}

void* __cdecl CountingRealloc(void* old, size_t size) {
  if (old == nullptr) return CountingMalloc(size);
  if (g_copyOnRealloc) {
    void* block = CountingMalloc(size);
    if (block == nullptr) return nullptr;
    memcpy(block, old, std::min(size, realMsize(old)));
    CountingFree(old);
    return block;
  }
  const auto before = static_cast<long long>(realMsize(old));
  void* block = realRealloc(old, size);
  if (block != nullptr) g_live += static_cast<long long>(size) - before;
  Sample();
  return block;
}

template <typename Fn>
Fn FromCrt(const char* name) {
  return reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), name)));
}

// --- the host side ----------------------------------------------------------

struct Figures {
  double peakLive;    // x image
  double peakCommit;  // x image
  double heldAfter;   // x image
  double seconds;
};

bool Fetch(const rig::HostEnvironment& env, bool copy, Figures* figures) {
  const auto getDataFile = env.Export<decltype(&Tx_URLGetDataFile)>("Tx_URLGetDataFile");
  const auto deleteImage = env.Export<decltype(&Tx_URLDeleteFileImage)>("Tx_URLDeleteFileImage");
  g_copyOnRealloc = copy;
  g_live = 0;
  g_peakLive = 0;
  const long long base = CommittedPrivateBytes();
  g_peakCommit = base;

  LPVOID image = nullptr;
  DWORD size = 0;
  const auto start = std::chrono::steady_clock::now();
  const DWORD result = getDataFile("big.bin", &image, &size);
  const auto end = std::chrono::steady_clock::now();
  const long long after = CommittedPrivateBytes();
  bool whole = result == 0 && image != nullptr && size == kImageSize;
  for (size_t i = 0; whole && i < kImageSize; i += 4093) {
    whole = static_cast<const uint8_t*>(image)[i] == ImageByte(i);
  }
  if (image != nullptr) deleteImage(image);
  if (!whole) {
    fprintf(stderr, "fetch failed: result %08lX, size %lu\n", result, size);
    return false;
  }
  figures->peakLive = static_cast<double>(g_peakLive) / kImageSize;
  figures->peakCommit = static_cast<double>(g_peakCommit - base) / kImageSize;
  figures->heldAfter = static_cast<double>(after - base) / kImageSize;
  figures->seconds = std::chrono::duration<double>(end - start).count();
  return true;
}

void Print(const char* label, const Figures& f) {
  printf("  %-34s %11.3fx %11.3fx %11.3fx %8.2fs\n", label, f.peakLive, f.peakCommit, f.heldAfter,
         f.seconds);
}

int Measure() {
  rig::HostEnvironment env;
  if (env.Load() == nullptr) {
    fprintf(stderr, "cannot load ZENDARIX.DLL: %lu\n", GetLastError());
    return 1;
  }

  char stopName[64];
  snprintf(stopName, sizeof(stopName), "zx-bench-stop-%lu", GetCurrentProcessId());
  const HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, stopName);
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof(self));
  std::string command = std::string("\"") + self + "\" --serve " + env.pipeName() + " " + stopName;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  if (stop == nullptr || !CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                         nullptr, &startup, &child)) {
    fprintf(stderr, "cannot start the service: %lu\n", GetLastError());
    return 1;
  }
  int waited = 0;
  while (!WaitNamedPipeA(env.pipeName().c_str(), 100) && waited++ < 200) Sleep(50);

  realMalloc = FromCrt<MallocFn>("malloc");
  realRealloc = FromCrt<ReallocFn>("realloc");
  realFree = FromCrt<FreeFn>("free");
  realMsize = FromCrt<MsizeFn>("_msize");
  int status = 0;
  {
    rig::ImportPatch m(env.module(), "msvcrt.dll", "malloc", reinterpret_cast<void*>(&CountingMalloc));
    rig::ImportPatch r(env.module(), "msvcrt.dll", "realloc", reinterpret_cast<void*>(&CountingRealloc));
    rig::ImportPatch f(env.module(), "msvcrt.dll", "free", reinterpret_cast<void*>(&CountingFree));
    if (!m.active() || !r.active() || !f.active()) {
      fprintf(stderr, "cannot patch the DLL's heap imports\n");
      status = 1;
    }

    Figures copy{};
    Figures moved{};
    std::vector<double> times;
    if (status == 0 && Fetch(env, true, &copy) && Fetch(env, false, &moved)) {
      times.push_back(moved.seconds);
      for (int i = 0; i < 2; ++i) {
        Figures again{};
        if (Fetch(env, false, &again)) times.push_back(again.seconds);
      }
      std::sort(times.begin(), times.end());
      const double median = times[times.size() / 2];
      printf("Tx_URLGetDataFile of a %u MiB image (reply %u MiB + %u bytes)\n", kImageSize >> 20,
             kImageSize >> 20, 12 + kGap + kTail);
      printf("  %-34s %12s %12s %12s %9s\n", "", "peak heap", "peak commit", "held after", "time");
      Print("copy into a new block (emulated)", copy);
      Print("move to front and shrink (DLL)", moved);
      printf("  (multiples of the image size; heap = bytes the DLL holds from malloc; commit =\n"
             "  private memory the process committed above what it had before the call)\n");
      printf("  throughput: %.1f MiB/s (median of %zu fetches)\n", (kImageSize >> 20) / median,
             times.size());
    } else {
      status = 1;
    }
  }

  SetEvent(stop);
  WaitForSingleObject(child.hProcess, 10000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  CloseHandle(stop);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--serve") == 0) return Serve(argv[2], argv[3]);
  return Measure();
}
