// The reference service's reply frames, and the faulty forms of them that its
// fault modes send. Pure code. Every frame is the 8-byte header {function,
// body length} and the body, written by the protocol's table
// (wire/layouts.h): items back to back after the fixed fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zxservice {

using Frame = std::vector<uint8_t>;

// Size of the fixed fields of a function's reply, from the table (4 for
// unknown functions).
uint32_t ReplyFixedSize(int32_t function);

// A reply of one result field (functions 1, 8, 9, 12, 13 and unknown ones).
Frame ResultReply(int32_t function, uint32_t result);
// Functions 2 and 3: result, image length, image offset, image.
Frame FileReply(int32_t function, uint32_t result, const std::string& image);
// Function 6: result, len1, len2, word, 0, offset 1, offset 2, 0, items.
Frame ConnectIoReply(uint32_t result, uint32_t word, std::string_view data1,
                     std::string_view data2);
// Function 10: accepted, mode, download number, text length, text offset, text.
Frame StartDownloadReply(uint32_t accepted, uint32_t mode, uint32_t number,
                         const std::string& text);
// Function 11: status, value.
Frame WaitReply(uint32_t status, uint32_t value);
// Function 14: found, name length, name offset, name.
Frame FileNameReply(uint32_t found, const std::string& name);

// Why the pipe server answers a request without handing it on.
enum class Refusal {
  TooLong,     // the body is longer than its function takes (RequestBodyLimit)
  OverBudget,  // holding the body would take the service past its memory budget
};
// The function's refusal, in its reply layout: result bad-request or busy
// (1, 2, 3, 6, 9), 0 (8, 12, 13), accepted 0 with the reason as text (10),
// status bad-request or busy (11), found 0 (14), unknown-function (others).
Frame RefusalReply(int32_t function, Refusal why);

// The reply cut one byte short of its fixed fields, the header saying so.
Frame ShortenedReply(const Frame& reply);
// The header's length field raised by `extra`, the bytes left as they are.
Frame OverlongReply(const Frame& reply, uint32_t extra);

}  // namespace zxservice
