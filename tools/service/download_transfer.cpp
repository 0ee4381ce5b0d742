#include "service/download_transfer.h"

#include <cstdint>

namespace zxservice {

TransferResult RunTransfer(const TransferPlan& plan, HttpCancel* cancel) {
  TransferResult t;
  LARGE_INTEGER zero{};
  SetFilePointerEx(plan.file, zero, nullptr, FILE_BEGIN);
  SetEndOfFile(plan.file);
  HttpLimits limits;
  limits.maxBytes = UINT64_MAX;
  limits.stallMs = plan.stallMs;
  limits.stayOn = plan.stayOn;
  t.last = HttpGet(
      plan.url, limits,
      [&](const HttpBody& body) {
        if (plan.onBody) plan.onBody(body);
        return true;
      },
      [&](const uint8_t* bytes, size_t length) {
        DWORD written = 0;
        if (!WriteFile(plan.file, bytes, static_cast<DWORD>(length), &written, nullptr) ||
            written != length) {
          return false;
        }
        t.size += length;
        return true;
      },
      cancel);
  t.attempts = 1;
  t.finalUrl = t.last.finalUrl;
  return t;
}

}  // namespace zxservice
