/*
 * Builds reply frames as byte vectors, both well-formed ones and two deliberately damaged forms.
 * The builders for the single functions list their fixed fields in order and hand variable-length
 * data to Encode, which fills in the offset fields and writes header, fields and items.
 * RefusalReply goes through those same builders, so a refusal keeps its function's layout.
 * ShortenedReply relies on ReplyFixedSize agreeing with the builders' field lists.
 */
#include "service/reply_build.h"

#include <cstring>

#include "service/request_parse.h"
#include "service/service_values.h"
#include "transport/frame.h"

namespace zxservice {
namespace {

struct Item {
  // Borrowed, so the caller's buffer must live until Encode has copied it.
  std::string_view bytes;
  uint32_t offsetSlot;  // index of the fixed field that receives its offset
};

// Offsets count from the end of the fixed fields, and items follow in array order without padding.
// With 8 fields and items of 3 and 5 bytes, the offsets are 0 and 3 and the body is 32 + 8 = 40
// bytes. Each offsetSlot must be below fields.size().
Frame Encode(int32_t function, std::vector<uint32_t> fields, const Item* items, size_t count) {
  uint32_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    fields[items[i].offsetSlot] = at;
    at += static_cast<uint32_t>(items[i].bytes.size());
  }
  const uint32_t bodyLength = static_cast<uint32_t>(fields.size() * 4) + at;
  Frame frame(kFrameHeaderSize + bodyLength);
  EncodeFrameHeader(FrameHeader{function, bodyLength}, frame.data());
  uint8_t* out = frame.data() + kFrameHeaderSize;
  for (const uint32_t f : fields) {
    PutU32(out, f);
    out += 4;
  }
  for (size_t i = 0; i < count; ++i) {
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (!items[i].bytes.empty()) memcpy(out, items[i].bytes.data(), items[i].bytes.size());
    out += items[i].bytes.size();
  }
  return frame;
}

uint32_t Size(std::string_view s) {
  return static_cast<uint32_t>(s.size());
}

}  // namespace

// Each size is 4 times the number of values the matching builder lists, offsets included:
// ConnectIoReply passes 8, hence 32. A field added there needs a change here too.
uint32_t ReplyFixedSize(int32_t function) {
  switch (function) {
    case kFnGetDataFile:
    case kFnGetEtcFile:
    case kFnGetDownloadFileName:
      return 12;
    case kFnConnectIo:
      return 32;
    case kFnStartDownload:
      return 20;
    case kFnWaitDownload:
      return 8;
    default:
      return 4;
  }
}

Frame ResultReply(int32_t function, uint32_t result) {
  return Encode(function, {result}, nullptr, 0);
}

Frame FileReply(int32_t function, uint32_t result, const std::string& image) {
  const Item item{image, 2};
  return Encode(function, {result, Size(image), 0}, &item, 1);
}

Frame ConnectIoReply(uint32_t result, uint32_t word, std::string_view data1,
                     std::string_view data2) {
  // Slots 5 and 6 are zero placeholders below until Encode fills them; the second offset equals
  // the size of data1.
  const Item items[2] = {{data1, 5}, {data2, 6}};
  return Encode(kFnConnectIo, {result, Size(data1), Size(data2), word, 0, 0, 0, 0}, items, 2);
}

Frame StartDownloadReply(uint32_t accepted, uint32_t mode, uint32_t number,
                         const std::string& text) {
  const Item item{text, 4};
  return Encode(kFnStartDownload, {accepted, mode, number, Size(text), 0}, &item, 1);
}

Frame WaitReply(uint32_t status, uint32_t value) {
  return Encode(kFnWaitDownload, {status, value}, nullptr, 0);
}

Frame FileNameReply(uint32_t found, const std::string& name) {
  const Item item{name, 2};
  return Encode(kFnGetDownloadFileName, {found, Size(name), 0}, &item, 1);
}

Frame RefusalReply(int32_t function, Refusal why) {
  const bool busy = why == Refusal::OverBudget;
  const uint32_t result = busy ? kResultBusy : kResultBadRequest;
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
      return ResultReply(function, kOleFailed);
    case kFnStartDownload:
      return StartDownloadReply(kRefused, 0, 0,
                                busy ? "the service is at its memory budget"
                                     : "URL longer than " + std::to_string(kMaxUrlLength) +
                                           " bytes");
    case kFnWaitDownload:
      return WaitReply(busy ? kStatusBusy : kStatusBadRequest, 0);
    case kFnGetDownloadFileName:
      return FileNameReply(kNotFound, std::string());
    default:
      return ResultReply(function, kResultUnknownFunction);
  }
}

Frame ShortenedReply(const Frame& reply) {
  const FrameHeader header = DecodeFrameHeader(reply.data());
  const uint32_t fixed = ReplyFixedSize(header.function);
  // A body already below its fixed size keeps its length. Otherwise the items go as well: a file
  // reply with a 100-byte image shrinks from 112 body bytes to 11. The smallest fixed size is 4,
  // so the subtraction cannot wrap.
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
