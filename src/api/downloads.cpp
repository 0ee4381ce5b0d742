// Asynchronous downloads: starting one (and, when the service asks for it,
// the worker that awaits its outcome), and reading a download's file name.
#include <cstdlib>
#include <cstring>

#include "api/download_worker.h"
#include "api/exports.h"

namespace {

// Reply of function 10: accepted flag, mode, download number, text length,
// text offset; the text follows at its offset.
constexpr uint32_t kStartReplySize = 20;
constexpr uint32_t kModeAwaitOutcome = 1;
// Reply of function 14: found flag, name length, name offset; the name
// follows at its offset.
constexpr uint32_t kNameReplySize = 12;

// The reply's item of `length` bytes at `offset` copied into a new
// NUL-terminated string. Null when the item does not lie inside the reply
// (rsn 000C) or the copy cannot be allocated (rsn 0005); the line is written.
char* CopyReplyItem(uint32_t rtn, const ServiceReply& reply, uint32_t fixedSize,
                    uint32_t offset, uint32_t length) {
  const ReplyReader reader{reply.data, reply.length, fixedSize};
  const uint8_t* bytes = nullptr;
  if (!ReadReplyItem(reader, offset, length, &bytes)) {
    LogError(rtn, kRsnShortReply);
    return nullptr;
  }
  auto* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) {
    LogError(rtn, kRsnNoMemory);
    return nullptr;
  }
  if (length != 0) memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace

extern "C" DWORD WINAPI Tx_OleURLStartDownload(HWND window, UINT message, LPCSTR url,
                                               DWORD* downloadNumber, DWORD /*reserved*/) {
  if (url == nullptr || downloadNumber == nullptr) {
    LogError(kRtnStartDownload, kRsnNullArgument);
    return 0;
  }
  const auto urlLength = static_cast<uint32_t>(strlen(url));
  const uint32_t fields[] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)), message,
                             urlLength, 0};
  const RequestItem item{url, urlLength};
  uint32_t bodyLength = 0;
  const HeapBlock<uint8_t> body(NewRequestBody(fields, 4, &item, 1, &bodyLength));
  if (body.get() == nullptr) {
    LogError(kRtnStartDownload, kRsnNoMemory);
    return 0;
  }

  ServiceReply reply;
  if (!ExchangeWithService(kRtnStartDownload, kFnStartDownload, body.get(), bodyLength, &reply)) {
    return 0;
  }
  uint32_t accepted = 0;
  uint32_t mode = 0;
  uint32_t number = 0;
  uint32_t textLength = 0;
  uint32_t textOffset = 0;
  char* copied = nullptr;
  if (ReadReplyFieldOrLog(kRtnStartDownload, reply, kStartReplySize, 0, &accepted) &&
      ReadReplyFieldOrLog(kRtnStartDownload, reply, kStartReplySize, 4, &mode) &&
      ReadReplyFieldOrLog(kRtnStartDownload, reply, kStartReplySize, 8, &number) &&
      ReadReplyFieldOrLog(kRtnStartDownload, reply, kStartReplySize, 12, &textLength) &&
      ReadReplyFieldOrLog(kRtnStartDownload, reply, kStartReplySize, 16, &textOffset)) {
    copied = CopyReplyItem(kRtnStartDownload, reply, kStartReplySize, textOffset, textLength);
  }
  const HeapBlock<char> text(copied);
  if (text.get() == nullptr) return 0;

  if (accepted == 0) return 0;
  *downloadNumber = number;
  if (mode != kModeAwaitOutcome) return 1;

  HeapBlock<uint8_t> job(NewDownloadWaitJob(window, message, number, text.get(), textLength));
  if (job.get() == nullptr) {
    LogError(kRtnStartDownload, kRsnNoMemory);
    return 0;
  }
  if (!StartDownloadWaitThread(job.get())) {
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
  uint32_t found = 0;
  uint32_t nameLength = 0;
  uint32_t nameOffset = 0;
  char* copied = nullptr;
  if (ReadReplyFieldOrLog(kRtnGetDownloadFileName, reply, kNameReplySize, 0, &found) &&
      found != 0 &&
      ReadReplyFieldOrLog(kRtnGetDownloadFileName, reply, kNameReplySize, 4, &nameLength) &&
      ReadReplyFieldOrLog(kRtnGetDownloadFileName, reply, kNameReplySize, 8, &nameOffset)) {
    copied = CopyReplyItem(kRtnGetDownloadFileName, reply, kNameReplySize, nameOffset, nameLength);
  }
  const HeapBlock<char> name(copied);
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
