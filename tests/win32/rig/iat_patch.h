// Fault injection through a module's import table: for the life of the
// object, calls that `module` makes to `dll!function` go to `replacement`.
// Restores the slot when it goes out of scope.
//
//   rig::ImportPatch fail(dll, "KERNEL32.dll", "CreateEventA",
//                         reinterpret_cast<void*>(&FailingCreateEvent));
//
// The stub must have the function's exact type and calling convention.
// `original()` is the address the slot held, for stubs that forward.
#pragma once

#include <windows.h>

#include <functional>

namespace rig {

class ImportPatch {
 public:
  ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  bool active() const { return slot_ != nullptr; }
  void* original() const { return original_; }

 private:
  void** slot_;
  void* original_;
};

// Calls `visit` with the name and import-table slot of every function
// `module` imports by name from `dll`, until it returns false.
void ForEachImportSlot(HMODULE module, const char* dll,
                       const std::function<bool(const char* function, void** slot)>& visit);

// Looks up the slot without patching; null when the module does not import
// that function.
void** FindImportSlot(HMODULE module, const char* dll, const char* function);

}  // namespace rig
