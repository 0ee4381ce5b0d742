#include "log/error_codes.h"

namespace {

// The searches return the first match, so an rtn or a non-zero function must not appear in two
// rows. A 0 in the last column keeps a row out of FunctionName.
const OperationInfo kOperations[] = {
    {kRtnConnect, "Tx_OleURLConnect", "greets the service", kFnConnect},
    {kRtnFinal, "Tx_OleURLFinal", "takes leave of the service", kFnFinal},
    {kRtnCancelDownload, "Tx_OleURLCanselDownload", "cancels one download", kFnCancelDownload},
    {kRtnCancelAll, "Tx_OleURLCanselDownloadAll", "cancels every download", kFnCancelAll},
    {kRtnGetDownloadFileName, "Tx_OleURLGetDownloadFileName", "asks for a download's file name", kFnGetDownloadFileName},
    {kRtnStartDownload, "Tx_OleURLStartDownload", "starts a download", kFnStartDownload},
    {kRtnSetUrlPath, "Tx_URLSetURLPath", "passes a URL path", kFnSetUrlPath},
    {kRtnGetEtcFile, "Tx_URLGetEtcFile", "fetches a file, from the install directory when it is there",
     kFnGetEtcFile},
    {kRtnGetDataFile, "Tx_URLGetDataFile", "fetches a file from the service", kFnGetDataFile},
    {kRtnDeleteFileImage, "Tx_URLDeleteFileImage", "releases a file image", 0},
    {kRtnDownloadWorker, "download worker", "waits for a download's outcome and posts it",
     kFnWaitDownload},
    {kRtnConnectIo, "wti_connect_io", "the raw two-buffer exchange", kFnConnectIo},
    {kRtnServiceCall, "service call", "one exchange over the service's pipe", 0},
    {kRtnWriteRequest, "request write", "sends the request frame", 0},
    {kRtnReadReply, "reply read", "receives the reply frame", 0},
};

const ReasonInfo kReasons[] = {
    {0, kRsnNullArgument, "null argument", "a required pointer argument is null"},
    {0, kRsnNoMemory, "no memory", "a heap allocation failed"},
    {0, kRsnTooLong, "too long", "a string is too long"},
    {0, kRsnBufferTooSmall, "buffer too small", "the caller's buffer is too small"},
    {0, kRsnServiceFailed, "service call failed", "the service call failed"},
    {0, kRsnShortReply, "short reply", "the service's reply is too short for its fields or items"},
    {0, kRsnThreadStart, "no worker", "the download's worker could not be started"},

    {kRtnServiceCall, kRsnFirstWait, "wait failed", "waiting for the pipe failed"},
    {kRtnServiceCall, kRsnOpen, "open failed", "the pipe could not be opened"},
    {kRtnServiceCall, kRsnBusyWait, "busy wait failed", "waiting again for a busy pipe failed"},
    {kRtnServiceCall, kRsnWrite, "write failed", "writing the request failed"},
    {kRtnServiceCall, kRsnRead, "read failed", "reading the reply failed"},
    {kRtnServiceCall, kRsnNoPipeName, "no pipe name",
     "the host block is unusable or its pipe suffix is no plain name"},
    {kRtnServiceCall, kRsnUntrustedServer, "untrusted server",
     "the pipe's server runs as another user"},

    {kRtnWriteRequest, kRsnEvent, "no event", "the event could not be created"},
    {kRtnWriteRequest, kRsnHeaderRefused, "header refused", "the request header write was refused"},
    {kRtnWriteRequest, kRsnHeaderIncomplete, "header incomplete",
     "the request header write did not complete"},
    {kRtnWriteRequest, kRsnBodyWriteRefused, "chunk refused", "a request body chunk write was refused"},
    {kRtnWriteRequest, kRsnBodyWriteIncomplete, "chunk incomplete",
     "a request body chunk write did not complete"},
    {kRtnWriteRequest, kRsnBodyWrittenShort, "chunk short", "a request body chunk was written short"},

    {kRtnReadReply, kRsnEvent, "no event", "the event could not be created"},
    {kRtnReadReply, kRsnHeaderRefused, "header refused", "the reply header read was refused"},
    {kRtnReadReply, kRsnHeaderIncomplete, "header incomplete",
     "the reply header read did not complete"},
    {kRtnReadReply, kRsnNoReplyMemory, "no memory", "no memory for the reply body"},
    {kRtnReadReply, kRsnBodyReadRefused, "chunk refused", "a reply body chunk read was refused"},
    {kRtnReadReply, kRsnBodyReadIncomplete, "chunk incomplete",
     "a reply body chunk read did not complete"},
    {kRtnReadReply, kRsnBodyReadShort, "chunk short", "a reply body chunk was read short"},
};

}  // namespace

const OperationInfo* Operations(size_t* count) {
  *count = sizeof(kOperations) / sizeof(kOperations[0]);
  return kOperations;
}

const ReasonInfo* Reasons(size_t* count) {
  *count = sizeof(kReasons) / sizeof(kReasons[0]);
  return kReasons;
}

const OperationInfo* FindOperation(uint32_t rtn) {
  for (const OperationInfo& o : kOperations) {
    if (o.rtn == rtn) return &o;
  }
  return nullptr;
}

bool IsTransportOperation(uint32_t rtn) {
  return rtn == kRtnServiceCall || rtn == kRtnWriteRequest || rtn == kRtnReadReply;
}

// The transport operations see only their own rows and the others only the shared ones. Reason 5
// of 0x202 gives "chunk refused" and reason 5 of operation 8 gives "no memory", while reason 7 of
// 0x201 gives null although scope 0 has a 7.
const ReasonInfo* FindReason(uint32_t rtn, uint32_t rsn) {
  // Without this check an unknown rtn would fall to scope 0 below and borrow a shared reason.
  if (FindOperation(rtn) == nullptr) return nullptr;
  const uint32_t scope = IsTransportOperation(rtn) ? rtn : 0;
  for (const ReasonInfo& r : kReasons) {
    if (r.scope == scope && r.rsn == rsn) return &r;
  }
  return nullptr;
}

const char* FunctionName(int32_t function) {
  // Every function the library sends has exactly one sender.
  for (const OperationInfo& o : kOperations) {
    // Zero marks a row without a single function of its own, so a lookup of 0 must not match it.
    if (o.function != 0 && o.function == function) return o.name;
  }
  return nullptr;
}
