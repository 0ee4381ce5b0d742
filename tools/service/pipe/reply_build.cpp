#include "service/pipe/reply_build.h"

#include <cstdlib>

#include "service/pipe/request_parse.h"
#include "wire/body.h"
#include "wire/frame.h"
#include "wire/functions.h"
#include "wire/values.h"

namespace zxservice {
namespace {

// The frame of a reply body, written by the protocol's table.
template <typename Body>
Frame Encode(int32_t function, const Body& body) {
  uint32_t length = 0;
  // Items held by one process of 32-bit lengths: their sum cannot pass 32 bits.
  if (!wire::BodySize(body, &length)) abort();
  Frame frame(kFrameHeaderSize + length);
  EncodeFrameHeader(FrameHeader{function, length}, frame.data());
  wire::FillBody(body, frame.data() + kFrameHeaderSize);
  return frame;
}

wire::Item ItemOf(std::string_view s) {
  return wire::TextItem(s.data(), static_cast<uint32_t>(s.size()));
}

}  // namespace

uint32_t ReplyFixedSize(int32_t function) {
  const wire::BodyLayout* layout = wire::ReplyLayout(function);
  return layout != nullptr ? layout->fixedSize() : 4;
}

Frame ResultReply(int32_t function, uint32_t result) {
  wire::ResultReplyBody body;  // also for numbers the library does not send
  body.result = result;
  return Encode(function, body);
}

Frame FileReply(int32_t function, uint32_t result, const std::string& image) {
  wire::ReplyOf<kFnGetDataFile> body;  // functions 2 and 3 answer the same body
  body.result = result;
  body.image = ItemOf(image);
  return Encode(function, body);
}

Frame ConnectIoReply(uint32_t result, uint32_t word, std::string_view data1,
                     std::string_view data2) {
  wire::ReplyOf<kFnConnectIo> body;
  body.result = result;
  body.word = word;
  body.data1 = ItemOf(data1);
  body.data2 = ItemOf(data2);
  return Encode(kFnConnectIo, body);
}

Frame StartDownloadReply(uint32_t accepted, uint32_t mode, uint32_t number,
                         const std::string& text) {
  wire::ReplyOf<kFnStartDownload> body;
  body.accepted = accepted;
  body.mode = mode;
  body.number = number;
  body.text = ItemOf(text);
  return Encode(kFnStartDownload, body);
}

Frame WaitReply(uint32_t status, uint32_t value) {
  wire::ReplyOf<kFnWaitDownload> body;
  body.status = status;
  body.value = value;
  return Encode(kFnWaitDownload, body);
}

Frame FileNameReply(uint32_t found, const std::string& name) {
  wire::ReplyOf<kFnGetDownloadFileName> body;
  body.found = found;
  body.name = ItemOf(name);
  return Encode(kFnGetDownloadFileName, body);
}

Frame RefusalReply(int32_t function, Refusal why) {
  const bool busy = why == Refusal::OverBudget;
  const uint32_t result = busy ? wire::kResultBusy : wire::kResultBadRequest;
  switch (function) {
    case kFnSetUrlPath:
    case kFnFinal:
      return ResultReply(function, result);
    case kFnGetDataFile:
    case kFnGetEtcFile:
      return FileReply(function, result, std::string());
    case kFnConnectIo:
      return ConnectIoReply(result, 0, std::string(), std::string());
    case kFnConnect:
    case kFnCancelDownload:
    case kFnCancelAll:
      return ResultReply(function, wire::kOleFailed);
    case kFnStartDownload:
      return StartDownloadReply(wire::kRefused, 0, 0,
                                busy ? "the service is at its memory budget"
                                     : "URL longer than " + std::to_string(kMaxUrlLength) +
                                           " bytes");
    case kFnWaitDownload:
      return WaitReply(busy ? wire::kStatusBusy : wire::kStatusBadRequest, 0);
    case kFnGetDownloadFileName:
      return FileNameReply(wire::kNotFound, std::string());
    default:
      return ResultReply(function, wire::kResultUnknownFunction);
  }
}

Frame ShortenedReply(const Frame& reply) {
  const FrameHeader header = DecodeFrameHeader(reply.data());
  const uint32_t fixed = ReplyFixedSize(header.function);
  const uint32_t length = header.length < fixed ? header.length : fixed - 1;
  Frame out(reply.begin(), reply.begin() + kFrameHeaderSize + length);
  EncodeFrameHeader(FrameHeader{header.function, length}, out.data());
  return out;
}

Frame OverlongReply(const Frame& reply, uint32_t extra) {
  Frame out = reply;
  const FrameHeader header = DecodeFrameHeader(reply.data());
  EncodeFrameHeader(FrameHeader{header.function, header.length + extra}, out.data());
  return out;
}

}  // namespace zxservice
