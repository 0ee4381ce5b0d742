#include "rig/leak_count.h"

// After windows.h, which it needs.
#include <psapi.h>

#include <cerrno>
#include <cstdlib>

#include "rig/exports.h"
#include "rig/iat_patch.h"

namespace rig {

namespace {
// Not the system-wide handle table (NtQuerySystemInformation): asking Wine
// 8's server for it while other processes of the prefix start or end
// crashes the server, and with it every test running at that moment. A
// process's handle values are small multiples of 4 handed out from the
// bottom, so asking about each of the first few thousand finds them all.
bool IsHandle(uintptr_t value) {
  DWORD flags;
  return GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE;
}
}  // namespace

long CountProcessHandles(uintptr_t highest) {
  long count = 0;
  for (uintptr_t value = 4; value <= highest; value += 4) count += IsHandle(value) ? 1 : 0;
  return count;
}

uintptr_t HighestHandle() {
  uintptr_t highest = 0;
  for (uintptr_t value = 4; value <= kHighestHandleAsked; value += 4) {
    if (IsHandle(value)) highest = value;
  }
  return highest;
}

long long CommittedBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
  return static_cast<long long>(counters.PagefileUsage);
}

namespace {

// The watch's state is process-wide: the stubs are plain functions.
volatile LONG g_liveBlocks = 0;
volatile LONG g_allocationCount = 0;
volatile LONG g_failingAllocation = 0;  // allocation number that fails; 0 = none
// Bytes of the blocks the module holds, and their peak, since the watch began.
volatile LONG g_liveBytes = 0;
volatile LONG g_peakBytes = 0;

// The real functions, straight from msvcrt.dll: the watched module may be
// this test program itself, whose own imports then lead back to the stubs.
using MallocFn = void*(__cdecl*)(size_t);
using CallocFn = void*(__cdecl*)(size_t, size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using FreeFn = void(__cdecl*)(void*);
MallocFn realMalloc;
CallocFn realCalloc;
ReallocFn realRealloc;
FreeFn realFree;
using MsizeFn = size_t(__cdecl*)(void*);
MsizeFn realMsize;

void AddBytes(void* block, int sign) {
  const LONG delta = sign * static_cast<LONG>(realMsize(block));
  const LONG now = InterlockedExchangeAdd(&g_liveBytes, delta) + delta;
  for (LONG peak = g_peakBytes; now > peak; peak = g_peakBytes) {
    if (InterlockedCompareExchange(&g_peakBytes, now, peak) == peak) break;
  }
}

template <typename Fn>
Fn FromCrt(const char* name) {
  return rig::BindExport<Fn>(GetModuleHandleA("msvcrt.dll"), name);
}

bool ShouldFail() {
  const LONG n = InterlockedIncrement(&g_allocationCount);
  return g_failingAllocation != 0 && n == g_failingAllocation;
}

void* __cdecl CountingMalloc(size_t size) {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = realMalloc(size);
  if (block != nullptr) {
    InterlockedIncrement(&g_liveBlocks);
    AddBytes(block, 1);
  }
  return block;
}

void* __cdecl CountingCalloc(size_t count, size_t size) {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = realCalloc(count, size);
  if (block != nullptr) {
    InterlockedIncrement(&g_liveBlocks);
    AddBytes(block, 1);
  }
  return block;
}

void* __cdecl CountingRealloc(void* old, size_t size) {
  if (old == nullptr) return CountingMalloc(size);
  if (size == 0) {
    InterlockedDecrement(&g_liveBlocks);
    AddBytes(old, -1);
    return realRealloc(old, 0);
  }
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  // Counted as the old block given back and the new one taken: a block
  // that moves holds both for a moment, which the peak does not show.
  const LONG before = static_cast<LONG>(realMsize(old));
  void* block = realRealloc(old, size);
  if (block != nullptr) {
    InterlockedExchangeAdd(&g_liveBytes, -before);
    AddBytes(block, 1);
  }
  return block;
}

void __cdecl CountingFree(void* block) {
  if (block != nullptr) {
    InterlockedDecrement(&g_liveBlocks);
    AddBytes(block, -1);
  }
  realFree(block);
}

}  // namespace

struct HeapWatch::Patches {
  ImportPatch malloc_;
  ImportPatch calloc_;
  ImportPatch realloc_;
  ImportPatch free_;
  explicit Patches(HMODULE m)
      : malloc_(m, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&CountingMalloc)),
        calloc_(m, "msvcrt.dll", "calloc", reinterpret_cast<void*>(&CountingCalloc)),
        realloc_(m, "msvcrt.dll", "realloc", reinterpret_cast<void*>(&CountingRealloc)),
        free_(m, "msvcrt.dll", "free", reinterpret_cast<void*>(&CountingFree)) {}
};

HeapWatch::HeapWatch(HMODULE module) {
  realMalloc = FromCrt<MallocFn>("malloc");
  realCalloc = FromCrt<CallocFn>("calloc");
  realRealloc = FromCrt<ReallocFn>("realloc");
  realFree = FromCrt<FreeFn>("free");
  realMsize = FromCrt<MsizeFn>("_msize");
  g_liveBlocks = 0;
  g_liveBytes = 0;
  g_peakBytes = 0;
  g_allocationCount = 0;
  g_failingAllocation = 0;
  patches_ = new Patches(module);
}

HeapWatch::~HeapWatch() { delete patches_; }

bool HeapWatch::active() const { return patches_->malloc_.active() && patches_->free_.active(); }
long HeapWatch::live() const { return g_liveBlocks; }
long HeapWatch::peakBytes() const { return g_peakBytes; }
long HeapWatch::allocations() const { return g_allocationCount; }
void HeapWatch::FailAllocation(long nth) {
  g_failingAllocation = nth == 0 ? 0 : g_allocationCount + nth;
}

}  // namespace rig
