/*
 * The load-config directory of every Windows binary of the project, with
 * the control-flow guard's pointers, as a later mingw-w64 run-time would
 * give them (Debian's, 10.0, has neither). Code built with clang's
 * -mguard=cf calls each function pointer through __guard_check_icall_fptr
 * (32-bit: the target in ECX) or __guard_dispatch_icall_fptr (x64: the target
 * in RAX; the dispatch makes the call). Here they hold a check that lets
 * every call pass and a dispatch that jumps to its target; in a process that
 * has the guard on, the loader writes the system's into them, which then stop
 * a call to any address outside the binary's table of call targets. lld,
 * linking with --guard-cf, fills that table (__guard_fids_table and the other
 * __guard_ symbols are its own) and sets IMAGE_DLLCHARACTERISTICS_GUARD_CF.
 * The pointers live in .00cfg, which lld merges into the read-only .rdata:
 * the loader unprotects them for its one write. tests/package/pe_facts.py
 * checks each field the loader reads. (The x64 parts stand last.)
 */
#include "pe/load_config.h"
#include <stddef.h>
/* Lets every call pass: the check of a process without the guard. */
static void __fastcall GuardCheckNothing(uintptr_t target) { (void)target; }

__attribute__((section(".00cfg"))) void(__fastcall *const __guard_check_icall_fptr)(uintptr_t) =
    GuardCheckNothing;

/* lld's: the tables' addresses, and the counts and flags as absolute
 * symbols (their "address" is the value). */
extern const char __guard_fids_table[], __guard_fids_count[], __guard_flags[];
extern const char __guard_iat_table[], __guard_iat_count[];
extern const char __guard_longjmp_table[], __guard_longjmp_count[];
#if !defined(_WIN64)
/* The linker finds the directory by this name; the fields not named are 0
 * (no stack cookie is checked by the project's code, and lld makes no
 * SafeSEH table for MinGW objects). */
const LoadConfig32 _load_config_used = {
    .size = sizeof(LoadConfig32),
    .guardCFCheckFunctionPointer = (uint32_t)(uintptr_t)&__guard_check_icall_fptr,
    .guardCFFunctionTable = (uint32_t)(uintptr_t)__guard_fids_table,
    .guardCFFunctionCount = (uint32_t)(uintptr_t)__guard_fids_count,
    .guardFlags = (uint32_t)(uintptr_t)__guard_flags,
    .guardAddressTakenIatEntryTable = (uint32_t)(uintptr_t)__guard_iat_table,
    .guardAddressTakenIatEntryCount = (uint32_t)(uintptr_t)__guard_iat_count,
    .guardLongJumpTargetTable = (uint32_t)(uintptr_t)__guard_longjmp_table,
    .guardLongJumpTargetCount = (uint32_t)(uintptr_t)__guard_longjmp_count,
};
#else
/* Jumps to the target in RAX, every argument register as the caller left it:
 * the dispatch of a process without the guard. */
void GuardDispatchNothing(void);
__asm__(".text\n"
        ".globl GuardDispatchNothing\n"
        "GuardDispatchNothing:\n"
        "  jmp *%rax\n");

__attribute__((section(".00cfg"))) void (*const __guard_dispatch_icall_fptr)(void) = GuardDispatchNothing;

typedef char LoadConfig64Size[sizeof(LoadConfig64) == 192 ? 1 : -1];
typedef char LoadConfig64Flags[offsetof(LoadConfig64, guardFlags) == 144 ? 1 : -1];

/* The linker finds the directory by this name (the fields not named: 0). */
const LoadConfig64 _load_config_used = {
    .size = sizeof(LoadConfig64),
    .guardCFCheckFunctionPointer = (uint64_t)&__guard_check_icall_fptr,
    .guardCFDispatchFunctionPointer = (uint64_t)&__guard_dispatch_icall_fptr,
    .guardCFFunctionTable = (uint64_t)__guard_fids_table,
    .guardCFFunctionCount = (uint64_t)__guard_fids_count,
    .guardFlagsWord = (uint64_t)__guard_flags,
    .guardAddressTakenIatEntryTable = (uint64_t)__guard_iat_table,
    .guardAddressTakenIatEntryCount = (uint64_t)__guard_iat_count,
    .guardLongJumpTargetTable = (uint64_t)__guard_longjmp_table,
    .guardLongJumpTargetCount = (uint64_t)__guard_longjmp_count,
};
#endif
