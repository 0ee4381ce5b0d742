// One download's bytes: the attempts that fill its partial file. A
// transient failure is tried again after a back-off; bytes already on disk
// are kept and the rest asked for with a Range, guarded by If-Range, where
// the server allows it. A 200 to a Range starts the file again from 0; a
// 416 ends it whole when the bytes on disk are the whole file, else starts
// it again. Pure code over the engine's ports (engine_ports.h); the
// download engine (download_engine.h) owns the file, its name and the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/engine/engine_ports.h"
#include "service/engine/log_sink.h"
#include "service/http/http_get.h"

namespace zxservice {

// Where a transfer stands, as it tells its caller (TransferPlan::onProgress).
struct TransferProgress {
  enum class Step {
    kAttempt,  // an attempt begins: asking, until an answer's head comes
    kHead,     // a 2xx head came: the body goes into the file from `bytes`
    kBytes,    // bytes went into the file: `bytes` are there now
    kRetryIn,  // an attempt failed and the next begins in `retryInMs`
  };
  Step step = Step::kAttempt;
  uint32_t attempt = 0;     // from 1
  uint64_t bytes = 0;       // in the file (kHead: where the body begins)
  bool totalKnown = false;  // kHead: the server said the whole file's size
  uint64_t total = 0;
  uint32_t retryInMs = 0;   // kRetryIn
};

struct TransferPlan {
  uint32_t number = 0;  // the download's number, for its console lines
  std::string url;
  std::string stayOn;          // HttpLimits::stayOn
  PartialFile* file = nullptr;  // the partial file, open for reading and writing
  uint64_t have = 0;           // bytes at the start of the file that may be kept
  std::string validator;       // the ETag (else Last-Modified) those bytes came with;
                               // empty: they are not kept, the transfer starts from 0
  uint32_t stallMs = 30000;    // --stall-timeout
  uint32_t retries = 0;        // --retries: attempts after the first
  uint32_t retryTimeMs = 0;    // --retry-time: no new attempt starts later than this after the first
  uint32_t retryDelayMs = 1000;  // --retry-delay: the back-off's base (retry_policy.h)
  uint32_t jitterSalt = 0;     // mixed into the back-off's seed (the thread's id)
  // Each 2xx answer, before its first byte is written, with the validator
  // the file's bytes are then guarded by (ResumeValidator of a 200's ETag
  // and Last-Modified; a 206 keeps the one its range was asked with; empty:
  // none that a resume can use). The caller keeps it for a later resume.
  std::function<void(const std::string& validator)> onValidator;
  // Each step of the transfer, on its thread (unset: none told).
  std::function<void(const TransferProgress& progress)> onProgress;
};

// What a transfer uses of the engine's ports.
struct TransferPorts {
  const HttpGetter& get;
  EngineClock& clock;
  const LogSink& log;
};

struct TransferResult {
  HttpResult last;        // the last attempt's result; Ok: the whole body is in the file
  uint32_t attempts = 0;  // attempts made (1 when the first one ended it)
  uint64_t size = 0;      // bytes in the file
  std::string finalUrl;   // the URL of the last answer, after redirects
};

// Runs the attempts; returns at once with Cancelled when `cancel` is set,
// also during a back-off.
TransferResult RunTransfer(const TransferPlan& plan, const TransferPorts& ports, HttpCancel* cancel);

}  // namespace zxservice
