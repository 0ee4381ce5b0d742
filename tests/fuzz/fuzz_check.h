// For the fuzz targets: a broken property ends the run with the condition
// that showed it and its place, so the report of a failing input says what
// went wrong, not only that the target aborted.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ZX_FUZZ_FAIL_IF(condition)                                                    \
  do {                                                                                \
    if (condition) {                                                                  \
      fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                        \
    }                                                                                 \
  } while (0)
