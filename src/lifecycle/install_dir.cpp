/*
 * Reads the install directory from the registry into the caller's buffer, leaving termination and
 * the trailing separator to FinishSetupPath, to which it lends the Windows test for lead bytes.
 */
#include "lifecycle/install_dir.h"

#include "zendarix.h"

SetupPath g_setupPath;

namespace {

bool IsSystemLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; }

}  // namespace

int ReadSetupPath(char* buffer, DWORD* sizeInOut) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, ZENDARIX_SETUP_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return 0;
  }
  const DWORD capacity = *sizeInOut;
  DWORD type = REG_NONE;
  DWORD stored = capacity;
  const LONG status = RegQueryValueExA(key, ZENDARIX_SETUP_VALUE, nullptr, &type,
                                       reinterpret_cast<BYTE*>(buffer), &stored);
  RegCloseKey(key);
  // A value too large for the buffer makes the query fail with ERROR_MORE_DATA, so it is refused,
  // not cut.
  if (status != ERROR_SUCCESS || type != REG_SZ || stored == 0) return 0;

  // The registry does not promise a terminator; FinishSetupPath adds one.
  const size_t finished = FinishSetupPath(buffer, capacity, stored, IsSystemLeadByte);
  if (finished == 0) return 0;
  *sizeInOut = static_cast<DWORD>(finished);
  return 1;
}
