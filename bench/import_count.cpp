#include "import_count.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rig/iat_patch.h"

namespace bench {

namespace {

void WriteSlot(void** slot, void* value) {
  DWORD old;
  VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
  *slot = value;
  VirtualProtect(slot, sizeof(void*), old, &old);
}

// 32-bit: lock inc dword [counter]; jmp dword [original], both absolute.
// x64: lock inc dword [rip+counter]; jmp qword [rip+original], relative, so
// the counters and the originals live in the thunks' own block, after them.
constexpr size_t kThunkSize = 13;

}  // namespace

ImportCounter::ImportCounter(HMODULE module, const char* dll) {
  rig::ForEachImportSlot(module, dll, [this](const char* name, void** slot) {
    slots_.push_back(Slot{name, slot, *slot});
    return true;
  });
  if (slots_.empty()) return;
  const size_t n = slots_.size();
  const size_t thunks = (n * kThunkSize + 7) & ~size_t{7};
  code_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, thunks + n * (sizeof(LONG) + sizeof(void*)),
                                                   MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  if (code_ == nullptr) {
    slots_.clear();
    return;
  }
  auto* originals = reinterpret_cast<void**>(code_ + thunks);
  counts_ = reinterpret_cast<volatile LONG*>(code_ + thunks + n * sizeof(void*));
  for (size_t i = 0; i < n; ++i) {
    unsigned char* t = code_ + i * kThunkSize;
    originals[i] = slots_[i].original;
#if defined(_WIN64)
    const auto counter = static_cast<int32_t>(reinterpret_cast<const volatile unsigned char*>(&counts_[i]) - (t + 7));
    const auto original = static_cast<int32_t>(reinterpret_cast<unsigned char*>(&originals[i]) - (t + 13));
#else
    const auto counter = reinterpret_cast<uintptr_t>(&counts_[i]);
    const auto original = reinterpret_cast<uintptr_t>(&originals[i]);
#endif
    t[0] = 0xF0;  // lock
    t[1] = 0xFF;  // inc dword [counter]
    t[2] = 0x05;
    memcpy(t + 3, &counter, 4);
    t[7] = 0xFF;  // jmp [original]
    t[8] = 0x25;
    memcpy(t + 9, &original, 4);
  }
  FlushInstructionCache(GetCurrentProcess(), code_, thunks);
  for (size_t i = 0; i < n; ++i) WriteSlot(slots_[i].slot, code_ + i * kThunkSize);
}

ImportCounter::~ImportCounter() {
  for (const Slot& s : slots_) WriteSlot(s.slot, s.original);
  if (code_ != nullptr) VirtualFree(code_, 0, MEM_RELEASE);
}

void ImportCounter::Reset() {
  for (size_t i = 0; i < slots_.size(); ++i) InterlockedExchange(&counts_[i], 0);
}

std::map<std::string, long> ImportCounter::Counts() const {
  std::map<std::string, long> counts;
  for (size_t i = 0; i < slots_.size(); ++i) {
    // Slots sharing a name are summed: 2 and 3 give 5.
    if (counts_[i] != 0) counts[slots_[i].name] += counts_[i];
  }
  return counts;
}

std::string Describe(const std::map<std::string, long>& counts, long* total) {
  std::vector<std::pair<long, std::string>> sorted;
  *total = 0;
  for (const auto& c : counts) {
    sorted.emplace_back(c.second, c.first);
    *total += c.second;
  }
  // Equal counts fall back to name order, so {A:1, B:3, C:1} gives "B x3 A C" and total 5.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::string text;
  for (const auto& s : sorted) {
    if (!text.empty()) text += " ";
    text += s.second + (s.first > 1 ? " x" + std::to_string(s.first) : "");
  }
  return text;
}

}  // namespace bench
