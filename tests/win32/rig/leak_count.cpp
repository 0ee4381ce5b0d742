#include "rig/leak_count.h"

#include <winternl.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "rig/iat_patch.h"

namespace rig {

namespace {

// SystemHandleInformation (16) and its record, as ntdll returns them.
struct HandleEntry {
  ULONG processId;
  UCHAR objectType;
  UCHAR flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
};
struct HandleTable {
  ULONG count;
  HandleEntry entries[1];
};

using QueryFn = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

}  // namespace

long CountProcessHandles() {
  static const auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  // Kept for the life of the process, so that counting does not itself
  // allocate between two counts.
  static std::vector<BYTE> buffer(1 << 18);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == 0) break;
    if (status != static_cast<NTSTATUS>(0xC0000004L)) return -1;  // STATUS_INFO_LENGTH_MISMATCH
    buffer.resize(buffer.size() * 2);
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  const ULONG self = GetCurrentProcessId();
  long count = 0;
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].processId == self) ++count;
  }
  return count;
}

namespace {

// The watch's state is process-wide: the stubs are plain functions.
volatile LONG g_live = 0;
volatile LONG g_allocations = 0;
volatile LONG g_failAt = 0;  // allocation number that fails; 0 = none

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

template <typename Fn>
Fn FromCrt(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), name)));
}

bool ShouldFail() {
  const LONG n = InterlockedIncrement(&g_allocations);
  return g_failAt != 0 && n == g_failAt;
}

void* __cdecl CountingMalloc(size_t size) {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = realMalloc(size);
  if (block != nullptr) InterlockedIncrement(&g_live);
  return block;
}

void* __cdecl CountingCalloc(size_t count, size_t size) {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* block = realCalloc(count, size);
  if (block != nullptr) InterlockedIncrement(&g_live);
  return block;
}

void* __cdecl CountingRealloc(void* old, size_t size) {
  if (old == nullptr) return CountingMalloc(size);
  if (size == 0) {
    InterlockedDecrement(&g_live);
    return realRealloc(old, 0);
  }
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return realRealloc(old, size);
}

void __cdecl CountingFree(void* block) {
  if (block != nullptr) InterlockedDecrement(&g_live);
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
  g_live = 0;
  g_allocations = 0;
  g_failAt = 0;
  patches_ = new Patches(module);
}

HeapWatch::~HeapWatch() { delete patches_; }

bool HeapWatch::active() const { return patches_->malloc_.active() && patches_->free_.active(); }
long HeapWatch::live() const { return g_live; }
long HeapWatch::allocations() const { return g_allocations; }
void HeapWatch::FailAllocation(long nth) { g_failAt = nth == 0 ? 0 : g_allocations + nth; }

}  // namespace rig
