#include "transport/reply_thread.h"

#include <cstring>

namespace {

// Completion keys: a queued first step, a completed read, or the end of a
// thread that was started for an item it could not take.
constexpr ULONG_PTR kKeyFirstStep = 1;
constexpr ULONG_PTR kKeyRead = 2;
constexpr ULONG_PTR kKeyStop = 3;

// Shared between the reply thread and the threads that hand items to it,
// under g_replyThreadLock; constant-initialised, so nothing runs at load.
// g_replyThreadPort is the port of the thread now running, null when none
// runs; g_replyThreadItems counts the items in its care.
SRWLOCK g_replyThreadLock = SRWLOCK_INIT;
HANDLE g_replyThreadPort = nullptr;
unsigned long g_replyThreadItems = 0;

DWORD WINAPI ReplyThreadMain(void* parameter) {
  const HANDLE port = static_cast<HANDLE>(parameter);
  for (;;) {
    DWORD moved = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &moved, &key, &overlapped, INFINITE);
    if (overlapped == nullptr) {
      // Without a packet the port itself would have failed; it is never
      // closed while this thread runs.
      if (ok && key == kKeyStop) break;
      continue;
    }
    const DWORD error = ok ? 0 : GetLastError();
    ReplyThreadItem* const item = reinterpret_cast<ReplyThreadItem*>(overlapped);
    if (item->step(item, key == kKeyFirstStep, error, moved)) continue;

    // An item finished: the thread ends with the last one. A new item taken
    // after this starts a new thread with a new port.
    AcquireSRWLockExclusive(&g_replyThreadLock);
    const bool last = --g_replyThreadItems == 0;
    if (last) g_replyThreadPort = nullptr;
    ReleaseSRWLockExclusive(&g_replyThreadLock);
    if (last) break;
  }
  CloseHandle(port);
  // The thread's reference goes with it: the library may be unloaded now,
  // with nothing of it running any more.
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&ReplyThreadMain), &self);
  FreeLibraryAndExitThread(self, 0);
}

// A new port and the thread that serves it, which holds a reference to the
// library until it ends. Null on failure (last error kept).
HANDLE StartReplyThread() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&ReplyThreadMain), &self)) {
    return nullptr;
  }
  const HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port != nullptr) {
    const HANDLE thread = CreateThread(nullptr, 0, &ReplyThreadMain, port, 0, nullptr);
    if (thread != nullptr) {
      CloseHandle(thread);
      return port;
    }
  }
  const DWORD error = GetLastError();
  if (port != nullptr) CloseHandle(port);
  FreeLibrary(self);
  SetLastError(error);
  return nullptr;
}

}  // namespace

bool ReplyThreadTake(ReplyThreadItem* item) {
  AcquireSRWLockExclusive(&g_replyThreadLock);
  const bool startedHere = g_replyThreadPort == nullptr;
  if (startedHere) g_replyThreadPort = StartReplyThread();
  bool taken = false;
  if (g_replyThreadPort != nullptr &&
      CreateIoCompletionPort(item->handle, g_replyThreadPort, kKeyRead, 0) != nullptr) {
    memset(&item->overlapped, 0, sizeof(item->overlapped));
    taken = PostQueuedCompletionStatus(g_replyThreadPort, 0, kKeyFirstStep, &item->overlapped) !=
            FALSE;
  }
  if (taken) {
    ++g_replyThreadItems;
  } else if (startedHere && g_replyThreadPort != nullptr) {
    // The thread started for this item has nothing to serve: it is told to
    // end (should even that fail, it stays to serve the next item).
    const DWORD error = GetLastError();
    if (PostQueuedCompletionStatus(g_replyThreadPort, 0, kKeyStop, nullptr)) {
      g_replyThreadPort = nullptr;
    }
    SetLastError(error);
  }
  ReleaseSRWLockExclusive(&g_replyThreadLock);
  return taken;
}
