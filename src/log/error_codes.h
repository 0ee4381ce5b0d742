// Every operation (rtn) and reason (rsn) the library writes to its error log,
// with a short name and its meaning in words: the library takes its
// constants from here, and the log reader (tools/zxlog) its names. Pure code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/functions.h"

// Operation numbers (rtn of the error line). For the first ten exports the
// number equals the export's ordinal.
constexpr uint32_t kRtnConnect = 1;
constexpr uint32_t kRtnFinal = 2;
constexpr uint32_t kRtnCancelDownload = 3;
constexpr uint32_t kRtnCancelAll = 4;
constexpr uint32_t kRtnGetDownloadFileName = 5;
constexpr uint32_t kRtnStartDownload = 6;
constexpr uint32_t kRtnSetUrlPath = 7;
constexpr uint32_t kRtnGetEtcFile = 8;
constexpr uint32_t kRtnGetDataFile = 9;
constexpr uint32_t kRtnDeleteFileImage = 10;
constexpr uint32_t kRtnDownloadWorker = 13;
constexpr uint32_t kRtnConnectIo = 14;
// The pipe exchange.
constexpr uint32_t kRtnServiceCall = 0x201;
constexpr uint32_t kRtnWriteRequest = 0x202;
constexpr uint32_t kRtnReadReply = 0x203;

// Reason numbers (rsn) written by the exports and the download worker.
constexpr uint32_t kRsnNullArgument = 1;
constexpr uint32_t kRsnNoMemory = 5;
constexpr uint32_t kRsnTooLong = 6;
constexpr uint32_t kRsnBufferTooSmall = 7;
// The service call failed: the value CallService returned (TRANSPORT_FAILED),
// shown as 000B.
constexpr uint32_t kRsnServiceFailed = 0x000B;
constexpr uint32_t kRsnShortReply = 0x000C;  // reply too short for its fields
constexpr uint32_t kRsnThreadStart = 0x1000;

// Reasons of the service call (kRtnServiceCall).
constexpr uint32_t kRsnFirstWait = 1;
constexpr uint32_t kRsnOpen = 2;
constexpr uint32_t kRsnBusyWait = 3;
constexpr uint32_t kRsnWrite = 4;
constexpr uint32_t kRsnRead = 5;
constexpr uint32_t kRsnNoPipeName = 6;  // host block unusable, or its suffix no plain name
constexpr uint32_t kRsnUntrustedServer = 7;  // the pipe's server runs as another user

// Reasons of the request write (kRtnWriteRequest) and the reply read
// (kRtnReadReply); the two directions number their body chunk failures apart.
constexpr uint32_t kRsnEvent = 1;
constexpr uint32_t kRsnHeaderRefused = 2;
constexpr uint32_t kRsnHeaderIncomplete = 4;  // also: fewer than 8 header bytes moved
constexpr uint32_t kRsnNoReplyMemory = 5;     // read only
constexpr uint32_t kRsnBodyWriteRefused = 5;
constexpr uint32_t kRsnBodyWriteIncomplete = 7;
constexpr uint32_t kRsnBodyWrittenShort = 8;
constexpr uint32_t kRsnBodyReadRefused = 6;
constexpr uint32_t kRsnBodyReadIncomplete = 8;
constexpr uint32_t kRsnBodyReadShort = 9;

// One operation: its rtn, its name (the export's, or what the step is), what
// it is in words, and the service function it sends (0: none, or several).
struct OperationInfo {
  uint32_t rtn;
  const char* name;
  const char* meaning;
  int32_t function;
};

// One reason. `scope` is the rtn it belongs to, or 0 for the reasons every
// export (and the download worker) shares.
struct ReasonInfo {
  uint32_t scope;
  uint32_t rsn;
  const char* name;
  const char* meaning;
};

// The whole tables, in the order docs/logs.md lists them.
const OperationInfo* Operations(size_t* count);
const ReasonInfo* Reasons(size_t* count);

// Null when the library writes no such operation, or no such reason for it.
const OperationInfo* FindOperation(uint32_t rtn);
const ReasonInfo* FindReason(uint32_t rtn, uint32_t rsn);

// True for the transport's three operations (0x201-0x203).
bool IsTransportOperation(uint32_t rtn);

// The sender of a service function number (the request header's first
// field), e.g. "Tx_URLGetDataFile" for 2; null for a number the library
// does not send.
const char* FunctionName(int32_t function);
