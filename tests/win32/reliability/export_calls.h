// One call of an export as a host makes it, compared with what the model
// says it must come to: the hostile and the load test both drive the
// library through this.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reliability/hostile_model.h"
#include "reliability/reliability_rig.h"
#include "rig/exports.h"
#include "rig/host_fixture.h"
#include "zendarix.h"

namespace reliability {

// The library's exports (all twelve, the message-box stub too).
using Exports = rig::Exports;
// Binds every export; false when one of them cannot be found.
bool ResolveExports(const rig::HostEnvironment& env, Exports* x);

enum class Op {
  SetUrlPath,
  GetDataFile,  // and the image released again
  GetEtcFile,   // (no install directory: from the service)
  DeleteNullImage,
  ConnectIo,
  Connect,
  Final,
  StartDownload,
  Cancel,
  CancelAll,
  FileName,
};
constexpr int kOpCount = 11;
const char* OpName(Op op);

// For a request, the exchanges it may meet. The call matches what the host
// saw against the outcome of each, in order.
using Planner =
    std::function<std::vector<hostile::Exchange>(int32_t function, const hostile::Bytes& body)>;

struct CallResult {
  int32_t function = 0;     // of the request sent; 0: none (a null image)
  hostile::Bytes request;   // the body the library must have sent
  int matched = -1;         // the candidate whose outcome the host saw; -1: none
  hostile::Chain chain;     // the error lines of that outcome
  std::string wrong;        // what the host saw, when it matched no candidate
  bool worker = false;      // a download worker now awaits the outcome (function 11)
  uint32_t number = 0;      // its download number
  hostile::Bytes job;       // and the body it sends
};

// Calls the export for `op` with inputs drawn from `rng`, then compares the
// result and everything the host can see (out-parameters, buffers, the
// record, images, which it releases) with each candidate's outcome. With
// `roomy` the file-name buffer is always large enough for any name, so that
// only a failed exchange makes that call return 0.
CallResult CallExport(const Exports& x, Op op, HWND window, hostile::Rng* rng,
                      const Planner& plan, bool roomy = false);

}  // namespace reliability
