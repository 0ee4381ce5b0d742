/*
 * Walks a loaded module's import directory in memory and swaps the pointer in one slot, so that
 * calls through that import land elsewhere. ForEachImportSlot does the walk, FindImportSlot ends
 * it at the first matching name, and ImportPatch keeps the slot's old pointer before writing its
 * own. Because each patch puts back what it found, two patches on one slot must be destroyed in
 * reverse order of creation.
 */
#include "rig/iat_patch.h"

#include <cstring>
#include <functional>

namespace rig {

namespace {

template <typename T>
T* At(HMODULE module, DWORD rva) {
  return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + rva);
}

}  // namespace

void ForEachImportSlot(HMODULE module, const char* dll,
                       const std::function<bool(const char* function, void** slot)>& visit) {
  if (module == nullptr) return;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const auto* nt = At<const IMAGE_NT_HEADERS>(module, static_cast<DWORD>(dos->e_lfanew));
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return;
  for (auto* desc = At<IMAGE_IMPORT_DESCRIPTOR>(module, dir.VirtualAddress); desc->Name != 0; ++desc) {
    // DLL names are compared without regard to case. The walk goes on after a match, as a module
    // may hold several descriptors for one DLL.
    if (_stricmp(At<const char>(module, desc->Name), dll) != 0) continue;
    // The name table (OriginalFirstThunk) still names each import after
    // binding; the address table (FirstThunk) holds what is called.
    auto* names = At<IMAGE_THUNK_DATA>(module, desc->OriginalFirstThunk ? desc->OriginalFirstThunk
                                                                         : desc->FirstThunk);
    auto* slots = At<IMAGE_THUNK_DATA>(module, desc->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name to pass on. Both pointers advance in the loop header, so
      // skipping one keeps names and slots in step.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = At<const IMAGE_IMPORT_BY_NAME>(module, static_cast<DWORD>(names->u1.AddressOfData));
      if (!visit(reinterpret_cast<const char*>(byName->Name), reinterpret_cast<void**>(&slots->u1.Function))) {
        return;
      }
    }
  }
}

void** FindImportSlot(HMODULE module, const char* dll, const char* function) {
  void** found = nullptr;
  ForEachImportSlot(module, dll, [&](const char* name, void** slot) {
    if (strcmp(name, function) != 0) return true;
    found = slot;
    return false;
  });
  return found;
}

namespace {

void WriteSlot(void** slot, void* value) {
  DWORD old;
  VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
  *slot = value;
  // VirtualProtect fails without a place to store the previous protection, so old serves again.
  VirtualProtect(slot, sizeof(void*), old, &old);
  FlushInstructionCache(GetCurrentProcess(), slot, sizeof(void*));
}

}  // namespace

ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement)
    : slot_(FindImportSlot(module, dll, function)), original_(nullptr) {
  if (slot_ == nullptr) return;
  original_ = *slot_;
  WriteSlot(slot_, replacement);
}

ImportPatch::~ImportPatch() {
  if (slot_ != nullptr) WriteSlot(slot_, original_);
}

}  // namespace rig
