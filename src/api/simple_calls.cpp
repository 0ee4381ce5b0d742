// The four exports that carry no variable data.
#include "api/exports.h"

namespace {

// The reply's result field, or 0 with (rtn, 000C) when it has none.
DWORD ResultOf(uint32_t rtn, const ServiceReply& reply) {
  uint32_t result = 0;
  if (!DecodeResultReply(reply.data, reply.length, &result)) {
    LogError(rtn, kRsnShortReply);
    return 0;
  }
  return result;
}

// Header-only exchange that returns the reply's result field, or 0.
DWORD ResultOfEmptyRequest(uint32_t rtn, int32_t function) {
  ServiceReply reply;
  if (!ExchangeWithService(rtn, function, nullptr, 0, &reply)) return 0;
  return ResultOf(rtn, reply);
}

}  // namespace

extern "C" DWORD WINAPI Tx_OleURLConnect(void) {
  return ResultOfEmptyRequest(kRtnConnect, kFnConnect);
}

extern "C" void WINAPI Tx_OleURLFinal(void) {
  // The reply is released unread.
  ServiceReply reply;
  ExchangeWithService(kRtnFinal, kFnFinal, nullptr, 0, &reply);
}

extern "C" DWORD WINAPI Tx_OleURLCanselDownloadAll(void) {
  return ResultOfEmptyRequest(kRtnCancelAll, kFnCancelAll);
}

extern "C" DWORD WINAPI Tx_OleURLCanselDownload(DWORD downloadNumber) {
  ServiceReply reply;
  if (!ExchangeDownloadNumber(kRtnCancelDownload, kFnCancelDownload, downloadNumber, &reply)) {
    return 0;
  }
  return ResultOf(kRtnCancelDownload, reply);
}
