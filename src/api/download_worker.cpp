#include "api/download_worker.h"

#include <process.h>

#include <cstdlib>

#include "api/exports.h"

namespace {

// The status of a function-11 reply that carries the download's value.
constexpr uint32_t kStatusValueValid = 1;
// What the host receives when the download has no value to report.
constexpr LPARAM kDownloadFailed = static_cast<LPARAM>(E_FAIL);

constexpr uint32_t kJobWindow = 0;
constexpr uint32_t kJobMessage = 4;
constexpr uint32_t kJobNumber = 8;
constexpr uint32_t kJobTextLength = 12;

// The module that holds the worker's code. With `flags` 0 the lookup also
// takes a reference to it.
bool WorkerModule(DWORD flags, HMODULE* module) {
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | flags,
                            reinterpret_cast<LPCSTR>(&DownloadWaitThread), module) != FALSE;
}

// The outcome of the function-11 exchange, as it is posted.
LPARAM AwaitDownload(const uint8_t* job) {
  const uint32_t jobLength = GetU32(job + kJobTextLength) + kDownloadWaitJobFixedSize + 4;
  ServiceReply reply;
  const uint32_t failed = CallService(kFnWaitDownload, job, jobLength, &reply);
  if (failed != 0) {
    LogError(kRtnDownloadWorker, failed & 0xFFFF);
    return kDownloadFailed;
  }
  WaitDownloadReply decoded;
  if (!DecodeWaitDownloadReply(reply.data, reply.length, &decoded)) {
    LogError(kRtnDownloadWorker, kRsnShortReply);
    return kDownloadFailed;
  }
  if (decoded.status != kStatusValueValid) return kDownloadFailed;
  return static_cast<LPARAM>(static_cast<LONG>(decoded.value));
}

}  // namespace

uint8_t* NewDownloadWaitJob(HWND window, UINT message, uint32_t number,
                            const char* text, uint32_t textLength) {
  const uint32_t fields[] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)), message,
                             number, textLength, 0};
  const RequestItem item{text, textLength};
  uint32_t size = 0;
  return NewRequestBody(fields, 5, &item, 1, &size);
}

bool StartDownloadWaitThread(uint8_t* job) {
  // The worker keeps this library loaded until its very end: a host may call
  // FreeLibrary while downloads are outstanding, and the worker still has to
  // run this code, log through g_logger and post its message. The reference
  // is taken here, before the thread exists, so there is no moment at which
  // the library can go away under it.
  HMODULE self = nullptr;
  if (!WorkerModule(0, &self)) return false;
  const uintptr_t thread = _beginthreadex(nullptr, 0, &DownloadWaitThread, job, 0, nullptr);
  if (thread == 0) {
    const DWORD error = GetLastError();
    FreeLibrary(self);
    SetLastError(error);
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

unsigned __stdcall DownloadWaitThread(void* parameter) {
  auto* job = static_cast<uint8_t*>(parameter);
  const LPARAM outcome = AwaitDownload(job);
  PostMessageA(reinterpret_cast<HWND>(static_cast<uintptr_t>(GetU32(job + kJobWindow))),
               GetU32(job + kJobMessage), GetU32(job + kJobNumber), outcome);
  free(job);

  // Giving the reference back may unload the library, so it must be the
  // thread's last act and nothing may return into this code afterwards:
  // FreeLibraryAndExitThread does both from the system's code. The thread
  // then never reaches _endthreadex, which is safe with msvcrt.dll: the
  // per-thread data _beginthreadex set up is freed when the exiting thread
  // detaches from msvcrt.dll (_endthreadex only frees it sooner).
  HMODULE self = nullptr;
  WorkerModule(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, &self);
  FreeLibraryAndExitThread(self, 0);
}
