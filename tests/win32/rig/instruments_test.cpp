// The rig's own instruments must detect what they are for, or the leak and
// fault tests built on them prove nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "rig/exports.h"
#include "rig/host_fixture.h"
#include "rig/iat_patch.h"
#include "rig/leak_count.h"

namespace {

TEST(RigLeakCount, SeesOneHandle) {
  const long before = rig::CountProcessHandles();
  ASSERT_GT(before, 0);
  const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(rig::CountProcessHandles(), before + 1);
  CloseHandle(event);
  EXPECT_EQ(rig::CountProcessHandles(), before);
}

// Calls through this program's own import of malloc, as the DLL does.
__attribute__((noinline)) void* Allocate(size_t n) { return malloc(n); }

TEST(RigHeapWatch, CountsBlocksAndFailsTheNthAllocation) {
  rig::HeapWatch watch(GetModuleHandleA(nullptr));
  ASSERT_TRUE(watch.active());
  void* a = Allocate(16);
  EXPECT_EQ(watch.live(), 1);
  watch.FailAllocation(2);
  void* b = Allocate(16);
  void* c = Allocate(16);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  free(a);
  free(b);
  EXPECT_EQ(watch.live(), 0);
  EXPECT_EQ(watch.allocations(), 3);
}

HANDLE WINAPI RefuseCreateEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// The test program itself imports CreateEventA from KERNEL32.
__attribute__((noinline)) HANDLE MakeEvent() { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }

TEST(RigImportPatch, ReplacesAndRestores) {
  const HMODULE self = GetModuleHandleA(nullptr);
  {
    rig::ImportPatch patch(self, "KERNEL32.dll", "CreateEventA",
                           reinterpret_cast<void*>(&RefuseCreateEvent));
    ASSERT_TRUE(patch.active());
    EXPECT_EQ(MakeEvent(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  }
  const HANDLE event = MakeEvent();
  EXPECT_NE(event, nullptr);
  CloseHandle(event);
}

TEST(RigHostEnvironment, PublishesTheBlockThroughTheVariable) {
  rig::HostEnvironment env;
  char digits[16] = {};
  ASSERT_EQ(GetEnvironmentVariableA("VELDAWEB_SHARE", digits, sizeof(digits)), 8u);
  const auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(strtoul(digits, nullptr, 16)));
  void* view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ZendarixHostBlock));
  ASSERT_NE(view, nullptr);
  const auto* block = static_cast<const ZendarixHostBlock*>(view);
  EXPECT_EQ(std::string(block->logRoot), env.logRoot());
  EXPECT_EQ(std::string(block->pipeSuffix), "zxtest");
  UnmapViewOfFile(view);
  EXPECT_TRUE(rig::FileExists(env.logDirectory()));
}

// Each member bound to its own export: the list runs in ordinal order, and
// the ordinals are the export table's (checked in dll/export_table_test.cpp).
TEST(RigExports, BindsEachOfTheTwelveToItsExport) {
  rig::HostEnvironment env;
  const HMODULE dll = env.Load();
  ASSERT_NE(dll, nullptr);
  const rig::Exports x(env);
  EXPECT_TRUE(x.complete());
  int ordinal = 0;
#define ZX_CHECK_BOUND(member, name)                                                        \
  EXPECT_EQ(reinterpret_cast<void*>(x.member),                                              \
            reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(++ordinal)))) \
      << #name;
  ZX_RIG_EXPORTS(ZX_CHECK_BOUND)
#undef ZX_CHECK_BOUND
  EXPECT_EQ(ordinal, 12);
}

TEST(RigExports, AModuleWithoutThemIsIncomplete) {
  EXPECT_FALSE(rig::Exports(GetModuleHandleA("kernel32.dll")).complete());
  EXPECT_FALSE(rig::Exports(static_cast<HMODULE>(nullptr)).complete());
  EXPECT_EQ(rig::Exports().connect, nullptr);
}

}  // namespace
