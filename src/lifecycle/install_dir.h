// The install directory, from the current user's registry.
#pragma once

#include <windows.h>

#include "lifecycle/setup_path.h"

// The install directory with its trailing separator; written only during
// attach, read-only afterwards.
struct SetupPath {
  char path[kSetupPathSize];
  bool present;
};
extern SetupPath g_setupPath;

// Reads "SetupPath" (REG_SZ only) from
// HKCU\Software\dornvik\VELDA\Localinformation\Web into `buffer`, which holds
// *sizeInOut bytes, and makes it end in a separator. Returns 1 with
// *sizeInOut = bytes stored (terminator included), or 0 when there is no
// usable value.
int ReadSetupPath(char* buffer, DWORD* sizeInOut);
