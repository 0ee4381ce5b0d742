// ReadHostBlock: the platform half of the host block.
#include <windows.h>

#include <cstring>

#include "transport/host_block_map.h"
#include "wire/host_block.h"

int ReadHostBlock(const char* variableName, void* destination, uint32_t size) {
  // One byte more than the 8 digits, so that a longer value is seen as such:
  // GetEnvironmentVariableA then reports the size it would need instead.
  char digits[9];
  if (GetEnvironmentVariableA(variableName, digits, sizeof(digits)) != 8) return -1;

  const HANDLE mapping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(ParseHandleDigits(digits)));
  const void* view = MapHostBlockView(mapping, size);
  if (view == nullptr) return -1;
  memcpy(destination, view, size);
  UnmapViewOfFile(view);
  return 0;
}

const void* MapHostBlockView(HANDLE mapping, uint32_t size) {
  const void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view != nullptr || GetLastError() != ERROR_ACCESS_DENIED) return view;
  return MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
}
