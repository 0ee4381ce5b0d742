#include "api/download_worker.h"

#include <cstdlib>

#include "api/exports.h"

namespace {

// What the host receives when the download has no value to report.
constexpr LPARAM kDownloadFailed = static_cast<LPARAM>(E_FAIL);

// The job is the function-11 request body: its fields are read where the
// table puts them.
using Job = wire::RequestOf<kFnWaitDownload>;
constexpr uint32_t kJobWindow = wire::FieldAt(Job::Field::window);
constexpr uint32_t kJobMessage = wire::FieldAt(Job::Field::message);
constexpr uint32_t kJobNumber = wire::FieldAt(Job::Field::number);
constexpr uint32_t kJobTextLength = wire::FieldAt(Job::Field::textLength);

// Its size: the fixed fields, the text, the trailer.
uint32_t JobLength(const uint8_t* job) {
  static_assert(Job::layout.trailer, "the function-11 request ends in 4 zero bytes");
  return Job::layout.fixedSize() + GetU32(job + kJobTextLength) + 4;
}

// The module that holds the worker's code. With `flags` 0 the lookup also
// takes a reference to it.
bool WorkerModule(DWORD flags, HMODULE* module) {
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | flags,
                            reinterpret_cast<LPCSTR>(&StartDownloadWorker), module) != FALSE;
}

// One outstanding download: its job, its pending exchange, and the callback
// environment that names this library to the pool. One heap block, released
// with the job once the message has been posted.
struct DownloadWorker {
  uint8_t* job;
  TP_CALLBACK_ENVIRON environment;
  PendingCall call;
};

// The outcome of the function-11 exchange, as it is posted.
LPARAM DownloadOutcome(uint32_t failed, const ServiceReply& reply) {
  if (failed != 0) {
    LogError(kRtnDownloadWorker, failed & 0xFFFF);
    return kDownloadFailed;
  }
  wire::ReplyOf<kFnWaitDownload> decoded;
  if (!DecodeReply(kRtnDownloadWorker, reply, &decoded)) return kDownloadFailed;
  if (decoded.status != wire::kStatusEnded) return kDownloadFailed;
  return static_cast<LPARAM>(static_cast<LONG>(decoded.value));
}

// The worker's end: the message posted, the job and the worker released.
void FinishDownload(DownloadWorker* worker, LPARAM outcome) {
  const uint8_t* job = worker->job;
  PostMessageA(reinterpret_cast<HWND>(static_cast<WindowInt>(GetU32(job + kJobWindow))),
               GetU32(job + kJobMessage), GetU32(job + kJobNumber), outcome);
  free(worker->job);
  DestroyThreadpoolEnvironment(&worker->environment);
  free(worker);
}

// On the reply thread, which holds the library loaded until it ends.
void ReplyArrived(void* context, uint32_t status, ServiceReply* reply) {
  FinishDownload(static_cast<DownloadWorker*>(context), DownloadOutcome(status, *reply));
}

// The worker's start, on a pool thread: the exchange up to its request; the
// reply is then awaited on the library's reply thread.
VOID CALLBACK DownloadWorkerStarts(PTP_CALLBACK_INSTANCE instance, PVOID context) {
  auto* worker = static_cast<DownloadWorker*>(context);
  const uint8_t* job = worker->job;
  const uint32_t failed =
      StartServiceCall(kFnWaitDownload, job, JobLength(job), &ReplyArrived, worker, &worker->call);
  if (failed != 0) FinishDownload(worker, DownloadOutcome(failed, ServiceReply()));
  // The download's reference to the library goes once this callback has
  // returned: until then it keeps the library loaded under this code. A
  // reply still awaited is covered by the reply thread's own reference,
  // taken before the call was handed over; `worker` may be gone already.
  HMODULE self = nullptr;
  WorkerModule(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, &self);
  FreeLibraryWhenCallbackReturns(instance, self);
}

}  // namespace

uint8_t* NewDownloadWaitJob(HWND window, UINT message, uint32_t number,
                            const char* text, uint32_t textLength) {
  Job job;
  job.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
  job.message = message;
  job.number = number;
  job.text = wire::TextItem(text, textLength);
  uint32_t size = 0;
  return wire::NewBody(job, &size);
}

bool StartDownloadWorker(uint8_t* job) {
  // Every outstanding download keeps this library loaded until its very end:
  // a host may call FreeLibrary while downloads are outstanding, and the
  // worker still has to run this code, log through g_logger and post its
  // message. The reference is taken here, before the pool can run anything
  // of the worker, so there is no moment at which the library can go away
  // under it, and held until the worker's start has handed its reply to the
  // reply thread, which holds the library until its last reply is done. The
  // pool also holds the library for the length of each callback
  // (SetThreadpoolCallbackLibrary).
  HMODULE self = nullptr;
  if (!WorkerModule(0, &self)) return false;
  auto* worker = static_cast<DownloadWorker*>(malloc(sizeof(DownloadWorker)));
  if (worker == nullptr) {
    FreeLibrary(self);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  worker->job = job;
  InitializeThreadpoolEnvironment(&worker->environment);
  SetThreadpoolCallbackLibrary(&worker->environment, self);
  if (!TrySubmitThreadpoolCallback(&DownloadWorkerStarts, worker, &worker->environment)) {
    const DWORD error = GetLastError();
    DestroyThreadpoolEnvironment(&worker->environment);
    free(worker);
    FreeLibrary(self);
    SetLastError(error);
    return false;
  }
  return true;
}
