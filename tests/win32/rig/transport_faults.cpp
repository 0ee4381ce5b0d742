/*
 * Replaces eight of a DLL's imported system calls with stubs that count calls and fail chosen
 * ones. An Injector patches the imports and fills the global plan; each stub, apart from the one
 * for CancelIoEx, asks Due whether its current call is to fail, and otherwise forwards to the
 * original through Real. The plan outlives the Injector, so the counts can still be read
 * afterwards.
 */
#include "rig/transport_faults.h"

#include <cstring>

namespace rig::transport {

namespace {

// Kept in a global because the stubs are plain functions with the system calls' signatures and get
// no object passed to them.
struct Plan {
  std::vector<Injection> injections;
  int calls[kCallCount] = {};
  void* real[kCallCount] = {};
  int waitedResults = 0;
};
Plan g_faultPlan;

// Counts the call; the injection for it when it is one to fail.
const Injection* Due(Call fn) {
  // Counted before comparing, so nth starts at 1, and refused calls count too. With {kWriteFile,
  // 2} the first pipe write is forwarded, the second refused and the third forwarded. Of two
  // entries for the same call, the first wins.
  const int n = ++g_faultPlan.calls[fn];
  for (const Injection& i : g_faultPlan.injections) {
    if (i.fn == fn && i.nth == n) return &i;
  }
  return nullptr;
}

template <typename F>
F Real(Call fn) {
  return reinterpret_cast<F>(g_faultPlan.real[fn]);
}

bool IsPipe(HANDLE handle) {
  // GetFileType can change the last error. StubGetOverlappedResult calls this after the real
  // function, whose error the DLL may still need to read.
  const DWORD error = GetLastError();
  const bool pipe = GetFileType(handle) == FILE_TYPE_PIPE;
  SetLastError(error);
  return pipe;
}

// The FALSE suits the stubs that return BOOL; those returning a handle use only the error set here
// and return their own failure value.
BOOL Refuse(const Injection* i) {
  SetLastError(i->error);
  return FALSE;
}

BOOL WINAPI StubWaitNamedPipeA(LPCSTR name, DWORD timeout) {
  if (const Injection* i = Due(kWaitNamedPipe)) return Refuse(i);
  return Real<decltype(&WaitNamedPipeA)>(kWaitNamedPipe)(name, timeout);
}

HANDLE WINAPI StubCreateFileA(LPCSTR name, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                              HANDLE model) {
  // Other files opened by the DLL are forwarded uncounted, so they do not shift the nth pipe open.
  if (IsPipeName(name)) {
    if (const Injection* i = Due(kCreateFile)) {
      Refuse(i);
      return INVALID_HANDLE_VALUE;
    }
  }
  return Real<decltype(&CreateFileA)>(kCreateFile)(name, access, share, security, disposition,
                                                   flags, model);
}

HANDLE WINAPI StubCreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial,
                               LPCSTR name) {
  if (const Injection* i = Due(kCreateEvent)) {
    Refuse(i);
    return nullptr;
  }
  return Real<decltype(&CreateEventA)>(kCreateEvent)(security, manual, initial, name);
}

BOOL WINAPI StubWriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done,
                          LPOVERLAPPED overlapped) {
  if (IsPipe(file)) {
    // A refused write is never started, so no operation is left pending on the OVERLAPPED; the
    // same holds for reads.
    if (const Injection* i = Due(kWriteFile)) return Refuse(i);
  }
  return Real<decltype(&WriteFile)>(kWriteFile)(file, buffer, size, done, overlapped);
}

BOOL WINAPI StubReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done,
                         LPOVERLAPPED overlapped) {
  if (IsPipe(file)) {
    if (const Injection* i = Due(kReadFile)) return Refuse(i);
  }
  return Real<decltype(&ReadFile)>(kReadFile)(file, buffer, size, done, overlapped);
}

// The operation itself really ends; only what is reported of it changes.
BOOL WINAPI StubGetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD moved,
                                    BOOL wait) {
  // Counted before the pipe check, so waits on other files are included, unlike in calls.
  if (wait) ++g_faultPlan.waitedResults;
  const BOOL ok = Real<decltype(&GetOverlappedResult)>(kOverlappedResult)(file, overlapped, moved,
                                                                          wait);
  if (!IsPipe(file)) return ok;
  const Injection* i = Due(kOverlappedResult);
  if (i == nullptr) return ok;
  if (i->mode == Mode::Short) {
    // 8 bytes are reported as 7. The count must be at least 1, as 0 would wrap to 0xFFFFFFFF. The
    // entry's error is not used in this mode.
    --*moved;
    return ok;
  }
  return Refuse(i);
}

// Fails before waiting, so the operation waited for may still be running.
DWORD WINAPI StubWaitForSingleObject(HANDLE handle, DWORD timeout) {
  // Counts waits on handles of every kind, not just those for pipe operations.
  if (const Injection* i = Due(kWaitForObject)) {
    SetLastError(i->error);
    return WAIT_FAILED;
  }
  return Real<decltype(&WaitForSingleObject)>(kWaitForObject)(handle, timeout);
}

BOOL WINAPI StubCancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  // Does not ask Due, so an injection for kCancelIo has no effect.
  ++g_faultPlan.calls[kCancelIo];
  return Real<decltype(&CancelIoEx)>(kCancelIo)(file, overlapped);
}

}  // namespace

Injector::Injector(HMODULE dll, const std::vector<Injection>& injections)
    : wait_(dll, "KERNEL32.dll", "WaitNamedPipeA", reinterpret_cast<void*>(&StubWaitNamedPipeA)),
      open_(dll, "KERNEL32.dll", "CreateFileA", reinterpret_cast<void*>(&StubCreateFileA)),
      event_(dll, "KERNEL32.dll", "CreateEventA", reinterpret_cast<void*>(&StubCreateEventA)),
      write_(dll, "KERNEL32.dll", "WriteFile", reinterpret_cast<void*>(&StubWriteFile)),
      read_(dll, "KERNEL32.dll", "ReadFile", reinterpret_cast<void*>(&StubReadFile)),
      result_(dll, "KERNEL32.dll", "GetOverlappedResult",
              reinterpret_cast<void*>(&StubGetOverlappedResult)),
      waitObject_(dll, "KERNEL32.dll", "WaitForSingleObject",
                  reinterpret_cast<void*>(&StubWaitForSingleObject)),
      cancel_(dll, "KERNEL32.dll", "CancelIoEx", reinterpret_cast<void*>(&StubCancelIoEx)) {
  // Must stand in the order of enum Call, as the index is used as the Call value below; a swap
  // would make a stub forward to the wrong function.
  const ImportPatch* patches[kCallCount] = {&wait_,   &open_,   &event_,      &write_,
                                            &read_,   &result_, &waitObject_, &cancel_};
  // Clears the counts of the Injector before. The stubs need the pointers filled in below, so the
  // DLL must make none of these calls while an Injector is being constructed.
  g_faultPlan = Plan();
  g_faultPlan.injections = injections;
  for (int i = 0; i < kCallCount; ++i) g_faultPlan.real[i] = patches[i]->original();
}

bool Injector::active() const {
  // Tests should check this first: with one import unpatched, its injections would not happen and
  // its count would stay 0.
  return wait_.active() && open_.active() && event_.active() && write_.active() &&
         read_.active() && result_.active() && waitObject_.active() && cancel_.active();
}

int Injector::Calls(Call fn) { return g_faultPlan.calls[fn]; }

int Injector::WaitedResults() { return g_faultPlan.waitedResults; }

// The prefix is 9 characters long and compared with case, so \\.\PIPE\x does not match.
bool IsPipeName(LPCSTR name) { return name != nullptr && strncmp(name, "\\\\.\\pipe\\", 9) == 0; }

}  // namespace rig::transport
