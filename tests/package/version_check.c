/*
 * version_check FILE DESCRIPTION
 * Reads FILE's version resource with the version API and compares it with
 * zendarix.h's version macros: fixed file and product version, the
 * FileVersion and ProductVersion strings, OriginalFilename (FILE's own name)
 * and FileDescription. Prints what it read; exit code 0 when all agree, 1
 * when something differs, 2 when there is no version resource.
 */
#include <stdio.h>
#include <string.h>

#include <windows.h>

#include "zendarix.h"

static int g_differences;

static void Expect(const char *what, const char *got, const char *expected) {
  printf("%-16s %s\n", what, got != NULL ? got : "(missing)");
  if (got == NULL || strcmp(got, expected) != 0) {
    printf("  DIFFERS: expected %s\n", expected);
    ++g_differences;
  }
}

static const char *Text(const void *info, const char *name) {
  char path[64];
  char *value = NULL;
  UINT length = 0;
  sprintf(path, "\\StringFileInfo\\040904B0\\%s", name);
  if (!VerQueryValueA(info, path, (void **)&value, &length) || length == 0) return NULL;
  return value;
}

int main(int argc, char **argv) {
  static char info[64 * 1024];
  VS_FIXEDFILEINFO *fixed = NULL;
  UINT length = 0;
  DWORD size;
  const char *base;
  char version[32], numbers[32];
  if (argc != 3) {
    fprintf(stderr, "usage: version_check FILE DESCRIPTION\n");
    return 2;
  }
  size = GetFileVersionInfoSizeA(argv[1], NULL);
  if (size == 0 || size > sizeof(info) || !GetFileVersionInfoA(argv[1], 0, sizeof(info), info) ||
      !VerQueryValueA(info, "\\", (void **)&fixed, &length) || length < sizeof(*fixed)) {
    printf("%s: no version resource (error %lu)\n", argv[1], GetLastError());
    return 2;
  }
  sprintf(numbers, "%d.%d.%d.0", ZENDARIX_VERSION_MAJOR, ZENDARIX_VERSION_MINOR,
          ZENDARIX_VERSION_PATCH);
  sprintf(version, "%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
          HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  Expect("file version", version, numbers);
  sprintf(version, "%u.%u.%u.%u", HIWORD(fixed->dwProductVersionMS),
          LOWORD(fixed->dwProductVersionMS), HIWORD(fixed->dwProductVersionLS),
          LOWORD(fixed->dwProductVersionLS));
  Expect("product version", version, numbers);
  Expect("FileVersion", Text(info, "FileVersion"), ZENDARIX_VERSION_STRING);
  Expect("ProductVersion", Text(info, "ProductVersion"), ZENDARIX_VERSION_STRING);
  base = argv[1] + strlen(argv[1]);
  while (base > argv[1] && base[-1] != '\\' && base[-1] != '/') --base;
  Expect("OriginalFilename", Text(info, "OriginalFilename"), base);
  Expect("FileDescription", Text(info, "FileDescription"), argv[2]);
  return g_differences == 0 ? 0 : 1;
}
