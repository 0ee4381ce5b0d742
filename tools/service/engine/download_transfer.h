// One download's bytes: the attempts that fill its temporary file. A
// transient failure is tried again after a back-off; bytes already on disk
// are kept and the rest asked for with a Range, guarded by If-Range, where
// the server allows it. downloads.cpp owns the file, its name and the queue.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "service/http/http_get.h"

namespace zxservice {

struct TransferPlan {
  HttpGetter get;       // the HTTP GET
  uint32_t number = 0;  // the download's number, for its console lines
  std::string url;
  std::string stayOn;          // HttpLimits::stayOn
  HANDLE file = nullptr;       // the temporary file, open for reading and writing
  uint64_t have = 0;           // bytes at the start of the file that may be kept
  std::string validator;       // the ETag (else Last-Modified) those bytes came with;
                               // empty: they are not kept, the transfer starts from 0
  DWORD stallMs = 30000;       // --stall-timeout
  uint32_t retries = 0;        // --retries: attempts after the first
  DWORD retryTimeMs = 0;       // --retry-time: no new attempt starts later than this after the first
  DWORD retryDelayMs = 1000;   // --retry-delay: the back-off's base (retry_policy.h)
  // Each 2xx answer, before its first byte is written, with the validator
  // the file's bytes are then guarded by (ResumeValidator of a 200's ETag
  // and Last-Modified; a 206 keeps the one its range was asked with; empty:
  // none that a resume can use). The caller keeps it for a later resume.
  std::function<void(const std::string& validator)> onValidator;
};

struct TransferResult {
  HttpResult last;        // the last attempt's result; Ok: the whole body is in the file
  uint32_t attempts = 0;  // attempts made (1 when the first one ended it)
  uint64_t size = 0;      // bytes in the file
  std::string finalUrl;   // the URL of the last answer, after redirects
};

// Runs the attempts; returns at once with Cancelled when `cancel` is set,
// also during a back-off.
TransferResult RunTransfer(const TransferPlan& plan, HttpCancel* cancel);

}  // namespace zxservice
