// The four exports that carry no variable data.
#include <type_traits>

#include "api/exports.h"

namespace {

// Each of them is answered with a result field alone.
static_assert(std::is_same<wire::ReplyOf<kFnConnect>, wire::ResultReplyBody>::value &&
                  std::is_same<wire::ReplyOf<kFnCancelAll>, wire::ResultReplyBody>::value &&
                  std::is_same<wire::ReplyOf<kFnCancelDownload>, wire::ResultReplyBody>::value,
              "functions 8, 12 and 13 answer with a result");

// The reply's result field, or 0 with (rtn, 000C) when it has none.
DWORD ResultOf(uint32_t rtn, const ServiceReply& reply) {
  wire::ResultReplyBody decoded;
  if (!DecodeReply(rtn, reply, &decoded)) return 0;
  return decoded.result;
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
