// Counting what a process holds, to show a failed call leaves nothing
// behind, and its committed memory for the figure lines.
//
// Handles: GetProcessHandleCount always answers 0 under Wine, so they are
// counted by asking about each handle value in turn.
//
// Heap blocks: walking the heap does not see Wine's small blocks one by one,
// so blocks are counted where they are made: HeapWatch replaces a module's
// imports of malloc, calloc, realloc and free with counting versions. It can
// also make the Nth allocation fail, for stepping through every allocation of
// an operation.
#pragma once

#include <windows.h>

#include <cstdint>

namespace rig {

// Handles of this process right now, asking about every value up to
// `highest` (by default the first 4096 values).
constexpr uintptr_t kHighestHandleAsked = 4 * 4096;
long CountProcessHandles(uintptr_t highest = kHighestHandleAsked);
// The highest handle value up to kHighestHandleAsked in use now; 0 when none is.
uintptr_t HighestHandle();

// Committed memory of this process in bytes (PagefileUsage: Wine leaves
// PrivateUsage at 0); 0 when it cannot be read.
long long CommittedBytes();

// One at a time per process.
class HeapWatch {
 public:
  explicit HeapWatch(HMODULE module);
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  bool active() const;
  // Blocks the module allocated and has not released since the watch began
  // (negative when it released blocks it had from before).
  long live() const;
  // The most bytes the module held at once in blocks it allocated since the
  // watch began.
  long peakBytes() const;
  // Allocation calls since the watch began, failed ones included.
  long allocations() const;
  // The nth allocation from now (1-based) returns null with errno ENOMEM;
  // 0 makes none fail.
  void FailAllocation(long nth);

 private:
  struct Patches;
  Patches* patches_;
};

}  // namespace rig
