// Asynchronous downloads: starting one (and, when the service asks for it,
// the worker that awaits its outcome), and reading a download's file name.
#include <cstdlib>
#include <cstring>

#include "api/download_worker.h"
#include "api/exports.h"

namespace {

// A reply item copied into a new NUL-terminated string; null when the copy
// cannot be allocated (the line (rtn, 0005) is written).
char* CopyReplyItem(uint32_t rtn, const wire::Item& item) {
  auto* copy = static_cast<char*>(malloc(static_cast<size_t>(item.length) + 1));
  if (copy == nullptr) {
    LogError(rtn, kRsnNoMemory);
    return nullptr;
  }
  if (item.length != 0) memcpy(copy, item.bytes, item.length);
  copy[item.length] = '\0';
  return copy;
}

}  // namespace

extern "C" DWORD WINAPI Tx_OleURLStartDownload(HWND window, UINT message, LPCSTR url,
                                               DWORD* downloadNumber, DWORD /*reserved*/) {
  if (url == nullptr || downloadNumber == nullptr) {
    LogError(kRtnStartDownload, kRsnNullArgument);
    return 0;
  }
  wire::RequestOf<kFnStartDownload> request;
  request.window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
  request.message = message;
  request.url = wire::TextItem(url, static_cast<uint32_t>(strlen(url)));
  uint32_t bodyLength = 0;
  const HeapBlock<uint8_t> body(wire::NewBody(request, &bodyLength));
  if (body.get() == nullptr) {
    LogError(kRtnStartDownload, kRsnNoMemory);
    return 0;
  }

  ServiceReply reply;
  if (!ExchangeWithService(kRtnStartDownload, kFnStartDownload, body.get(), bodyLength, &reply)) {
    return 0;
  }
  wire::ReplyOf<kFnStartDownload> decoded;
  if (!DecodeReply(kRtnStartDownload, reply, &decoded)) return 0;
  const HeapBlock<char> text(CopyReplyItem(kRtnStartDownload, decoded.text));
  if (text.get() == nullptr) return 0;

  if (decoded.accepted == wire::kRefused) return 0;
  *downloadNumber = decoded.number;
  if (decoded.mode != wire::kModeAwait) return 1;

  HeapBlock<uint8_t> job(NewDownloadWaitJob(window, message, decoded.number, text.get(),
                                            decoded.text.length));
  if (job.get() == nullptr) {
    LogError(kRtnStartDownload, kRsnNoMemory);
    return 0;
  }
  if (!StartDownloadWorker(job.get())) {
    LogError(kRtnStartDownload, kRsnThreadStart);
    return 0;
  }
  job.Take();  // the worker's now
  return 1;
}

extern "C" DWORD WINAPI Tx_OleURLGetDownloadFileName(DWORD downloadNumber, LPSTR buffer,
                                                     DWORD bufferSize) {
  if (buffer == nullptr && bufferSize != 0) {
    LogError(kRtnGetDownloadFileName, kRsnNullArgument);
    return 0;
  }
  ServiceReply reply;
  if (!ExchangeDownloadNumber(kRtnGetDownloadFileName, kFnGetDownloadFileName, downloadNumber,
                              &reply)) {
    return 0;
  }
  wire::ReplyOf<kFnGetDownloadFileName> decoded;
  if (!DecodeReply(kRtnGetDownloadFileName, reply, &decoded)) return 0;
  if (decoded.found == wire::kNotFound) return 0;
  const HeapBlock<char> name(CopyReplyItem(kRtnGetDownloadFileName, decoded.name));
  if (name.get() == nullptr) return 0;

  // Counted up to the first NUL: a name holding one is cut there.
  const size_t needed = strlen(name.get()) + 1;
  if (bufferSize < needed) {
    LogError(kRtnGetDownloadFileName, kRsnBufferTooSmall);
    return 0;
  }
  memcpy(buffer, name.get(), needed);
  return 1;
}
