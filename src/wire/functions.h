// The service's function numbers: the first field of a request frame's
// header. Each function's request and reply bodies are in wire/layouts.h.
#pragma once

#include <cstdint>

enum ServiceFunction : int32_t {
  kFnSetUrlPath = 1,
  kFnGetDataFile = 2,
  kFnGetEtcFile = 3,
  kFnConnectIo = 6,
  kFnConnect = 8,
  kFnFinal = 9,
  kFnStartDownload = 10,
  kFnWaitDownload = 11,
  kFnCancelDownload = 12,
  kFnCancelAll = 13,
  kFnGetDownloadFileName = 14,
};
// Numbers 4, 5 and 7 are not sent by the library.
