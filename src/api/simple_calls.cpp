// The four exports that carry no variable data.
#include "api/exports.h"

namespace {

// Replies of functions 8, 12 and 13: one result field.
constexpr uint32_t kResultReplySize = 4;

// Header-only exchange that returns the reply's result field, or 0.
DWORD ResultOfEmptyRequest(uint32_t rtn, int32_t function) {
  ServiceReply reply;
  if (!ExchangeWithService(rtn, function, nullptr, 0, &reply)) return 0;
  uint32_t result = 0;
  if (!ReadReplyFieldOrLog(rtn, reply, kResultReplySize, 0, &result)) result = 0;
  return result;
}

}  // namespace

extern "C" DWORD WINAPI Tx_OleURLConnect(void) {
  return ResultOfEmptyRequest(kRtnConnect, kFnConnect);
}

extern "C" void WINAPI Tx_OleURLFinal(void) {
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
  uint32_t result = 0;
  if (!ReadReplyFieldOrLog(kRtnCancelDownload, reply, kResultReplySize, 0, &result)) {
    result = 0;
  }
  return result;
}
