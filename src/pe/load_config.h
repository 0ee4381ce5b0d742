/*
 * The load-config directory as the loader reads it: the layout of
 * src/pe/load_config.c's directory and of the tests that read a loaded
 * binary's directory back. C and C++.
 */
#ifndef ZX_PE_LOAD_CONFIG_H
#define ZX_PE_LOAD_CONFIG_H

#include <stdint.h>

/* IMAGE_LOAD_CONFIG_DIRECTORY32 up to the long-jump table: every field the
 * loader reads for the control-flow guard. Addresses are virtual addresses
 * (relocated with the image). */
typedef struct LoadConfig32 {
  uint32_t size;
  uint32_t timeDateStamp;
  uint16_t majorVersion, minorVersion;
  uint32_t globalFlagsClear, globalFlagsSet, criticalSectionDefaultTimeout;
  uint32_t deCommitFreeBlockThreshold, deCommitTotalFreeThreshold;
  uint32_t lockPrefixTable, maximumAllocationSize, virtualMemoryThreshold;
  uint32_t processHeapFlags, processAffinityMask;
  uint16_t csdVersion, dependentLoadFlags;
  uint32_t editList, securityCookie;
  uint32_t seHandlerTable, seHandlerCount;
  uint32_t guardCFCheckFunctionPointer, guardCFDispatchFunctionPointer;
  uint32_t guardCFFunctionTable, guardCFFunctionCount, guardFlags;
  uint16_t codeIntegrityFlags, codeIntegrityCatalog;
  uint32_t codeIntegrityCatalogOffset, codeIntegrityReserved;
  uint32_t guardAddressTakenIatEntryTable, guardAddressTakenIatEntryCount;
  uint32_t guardLongJumpTargetTable, guardLongJumpTargetCount;
} LoadConfig32;

/* IMAGE_LOAD_CONFIG_DIRECTORY64 up to the long-jump table: the same fields,
 * addresses and counts 64-bit wide (the heap flags after the affinity mask). */
typedef struct LoadConfig64 {
  uint32_t size;
  uint32_t timeDateStamp;
  uint16_t majorVersion, minorVersion;
  uint32_t globalFlagsClear, globalFlagsSet, criticalSectionDefaultTimeout;
  uint64_t deCommitFreeBlockThreshold, deCommitTotalFreeThreshold;
  uint64_t lockPrefixTable, maximumAllocationSize, virtualMemoryThreshold;
  uint64_t processAffinityMask;
  uint32_t processHeapFlags;
  uint16_t csdVersion, dependentLoadFlags;
  uint64_t editList, securityCookie;
  uint64_t seHandlerTable, seHandlerCount;
  uint64_t guardCFCheckFunctionPointer, guardCFDispatchFunctionPointer;
  uint64_t guardCFFunctionTable, guardCFFunctionCount;
  /* GuardFlags and the two words after it, also as one 64-bit field: a C
   * initializer puts a symbol's value only into a field of the pointer's
   * width (lld's absolute __guard_flags, under 2^32, leaves the words 0). */
  union {
    struct {
      uint32_t guardFlags;
      uint16_t codeIntegrityFlags, codeIntegrityCatalog;
    };
    uint64_t guardFlagsWord;
  };
  uint32_t codeIntegrityCatalogOffset, codeIntegrityReserved;
  uint64_t guardAddressTakenIatEntryTable, guardAddressTakenIatEntryCount;
  uint64_t guardLongJumpTargetTable, guardLongJumpTargetCount;
} LoadConfig64;

/* The directory of this build's binaries. */
#if defined(_WIN64)
typedef LoadConfig64 LoadConfig;
#else
typedef LoadConfig32 LoadConfig;
#endif

/* GuardFlags: the code is instrumented, and the table of call targets is
 * there; bits 28-31 give the bytes each entry carries after its RVA. */
#define ZX_GUARD_CF_INSTRUMENTED 0x00000100u
#define ZX_GUARD_CF_FUNCTION_TABLE_PRESENT 0x00000400u
#define ZX_GUARD_CF_ENTRY_EXTRA_SHIFT 28

#endif
