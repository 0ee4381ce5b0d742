// The control-flow guard as a guarded host sets it up for the library: the
// loader of a process with the guard on writes the system's check (32-bit)
// or dispatch (x64) into the pointer the DLL's load-config directory names,
// and that stops a call through a function pointer to any address the DLL's
// table of call targets does not list. Wine has none, so the test writes one
// of its own into the pointer, as the loader would: it records every target
// the DLL's calls ask about, and each must be in the table. (Whether the
// table and flags are there at all: tests/package/pe_facts.py.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <set>
#include <vector>

#include "pe/load_config.h"
#include "rig/exports.h"
#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/log_files.h"
#include "rig/message_window.h"
#include "zendarix.h"

namespace {

// What the checks asked about, from every thread of the library (C names:
// the x64 dispatch below reads and writes them).
constexpr LONG kMostTargets = 4096;
extern "C" {
uintptr_t zx_guard_targets[kMostTargets];
volatile LONG zx_guard_asked = 0;
}

#if defined(_WIN64)
// The x64 guard's dispatch: the target in RAX, every argument register and
// the stack as the caller left them; it records the target, then jumps there
// (R10 and R11 are free, as they are for the system's dispatch).
extern "C" void RecordingDispatch();
__asm__(".text\n"
        ".globl RecordingDispatch\n"
        "RecordingDispatch:\n"
        "  movl $1, %r10d\n"
        "  lock xaddl %r10d, zx_guard_asked(%rip)\n"
        "  cmpl $4096, %r10d\n"
        "  jae 1f\n"
        "  leaq zx_guard_targets(%rip), %r11\n"
        "  movq %rax, (%r11,%r10,8)\n"
        "1:\n"
        "  jmp *%rax\n");
using GuardFunction = void (*)();
GuardFunction Recording() { return &RecordingDispatch; }
uintptr_t GuardPointerOf(const LoadConfig& config) {
  return static_cast<uintptr_t>(config.guardCFDispatchFunctionPointer);
}
#else
// The 32-bit guard's check: the target in ECX; the caller makes the call.
void __fastcall RecordingCheck(uintptr_t target) {
  const LONG at = InterlockedIncrement(&zx_guard_asked) - 1;
  if (at < kMostTargets) zx_guard_targets[at] = target;
}
using GuardFunction = void(__fastcall*)(uintptr_t);
GuardFunction Recording() { return &RecordingCheck; }
uintptr_t GuardPointerOf(const LoadConfig& config) {
  return static_cast<uintptr_t>(config.guardCFCheckFunctionPointer);
}
#endif

const LoadConfig* LoadConfigOf(HMODULE module) {
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
  if (dir.VirtualAddress == 0 || dir.Size < sizeof(LoadConfig)) return nullptr;
  return reinterpret_cast<const LoadConfig*>(base + dir.VirtualAddress);
}

// The table of call targets, as RVAs.
std::set<uint32_t> CallTargets(const LoadConfig& config) {
  const size_t stride = 4 + (config.guardFlags >> ZX_GUARD_CF_ENTRY_EXTRA_SHIFT);
  const auto* table = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(config.guardCFFunctionTable));
  std::set<uint32_t> rvas;
  for (uint32_t i = 0; i < config.guardCFFunctionCount; ++i) {
    uint32_t rva;
    memcpy(&rva, table + i * stride, sizeof(rva));
    rvas.insert(rva);
  }
  return rvas;
}

// Writes `guard` into the guard's pointer as the loader does (the pointer is
// in read-only data); returns the one it replaced.
GuardFunction SetGuard(const LoadConfig& config, GuardFunction guard) {
  auto* pointer = reinterpret_cast<GuardFunction*>(GuardPointerOf(config));
  DWORD was = 0;
  if (!VirtualProtect(pointer, sizeof(*pointer), PAGE_READWRITE, &was)) return nullptr;
  const GuardFunction before = *pointer;
  *pointer = guard;
  VirtualProtect(pointer, sizeof(*pointer), was, &was);
  return before;
}

// Where a loaded image lies, kept for after it is unloaded.
struct ImageRange {
  explicit ImageRange(HMODULE module) : base(reinterpret_cast<uintptr_t>(module)) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(module);
    size = reinterpret_cast<const IMAGE_NT_HEADERS*>(
               bytes + reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes)->e_lfanew)
               ->OptionalHeader.SizeOfImage;
  }
  bool Holds(uintptr_t address) const { return address >= base && address - base < size; }
  uintptr_t base;
  size_t size;
};

constexpr UINT kDoneMessage = WM_APP + 0x47;

TEST(ControlFlowGuard, EveryIndirectCallOfTheLibraryAsksTheCheckAboutATargetOfItsTable) {
  rig::MessageWindow window(kDoneMessage);
  ASSERT_NE(window.hwnd(), nullptr);
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr) << GetLastError();
  const LoadConfig* config = LoadConfigOf(env.module());
  ASSERT_NE(config, nullptr) << "ZENDARIX.DLL has no load-config directory";
  ASSERT_TRUE(config->guardFlags & ZX_GUARD_CF_INSTRUMENTED);
  const ImageRange image(env.module());
  const std::set<uint32_t> targets = CallTargets(*config);
  ASSERT_FALSE(targets.empty());
  // Before the loader's write: the library's own, which lets all pass.
  const auto* pointer = reinterpret_cast<const GuardFunction*>(GuardPointerOf(*config));
  ASSERT_TRUE(image.Holds(reinterpret_cast<uintptr_t>(*pointer)));

  zx_guard_asked = 0;
  const GuardFunction before = SetGuard(*config, Recording());
  ASSERT_NE(before, nullptr) << GetLastError();
  rig::Exports x(env);
  // An error line (the log's rotation calls through its file system's
  // pointers), and a download whose reply the library's reply thread
  // completes (a call through the pending call's completion).
  EXPECT_EQ(x.deleteImage(nullptr), TX_ERR_PARAM);
  {
    rig::FakeService service(env.pipeName(), [](const rig::Request& r) {
      if (r.function == 10) return rig::Reply::Normal(rig::Le32s({1, 1, 42, 0, 0}));
      return rig::Reply::Normal(rig::Le32s({1, 7}));
    });
    ASSERT_TRUE(service.listening());
    DWORD number = 0;
    ASSERT_EQ(x.start(window.hwnd(), kDoneMessage, "http://127.0.0.1/a", &number, 0), 1u);
    EXPECT_EQ(window.Await(1).size(), 1u);
  }
  ASSERT_TRUE(env.UnloadAndWait(20000));
  // (Unloaded: the pointer went with the image; nothing to restore.)

  const LONG asked = std::min(static_cast<LONG>(zx_guard_asked), kMostTargets);
  EXPECT_GT(asked, 0) << "no indirect call of the library went through the guard's pointer";
  EXPECT_EQ(rig::ReadErrorCodes(env.logFile("zendarix.1")), (std::vector<rig::ErrorCode>{{10, 1}}));
  for (LONG i = 0; i < asked; ++i) {
    // A target in another module is that module's table's business.
    if (!image.Holds(zx_guard_targets[i])) continue;
    const uint32_t rva = static_cast<uint32_t>(zx_guard_targets[i] - image.base);
    EXPECT_TRUE(targets.count(rva)) << "a call to RVA " << std::hex << rva
                                    << ", which the table of call targets does not list";
  }
}

}  // namespace
