// Entry point of ZENDARIX.DLL.
#include <windows.h>

#include "lifecycle/library_state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      LibraryAttach();
      break;
    case DLL_PROCESS_DETACH:
      // A non-null `reserved` means the process is ending, not FreeLibrary.
      LibraryDetach(reserved != nullptr);
      break;
    default:
      break;
  }
  return TRUE;
}
