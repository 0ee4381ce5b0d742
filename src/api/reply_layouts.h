// The reply body of every service function, decoded into a plain record.
// Pure code, built on ReplyReader, so every export's reply reading is tested
// and fuzzed natively. Each decoder returns false when the body is too short
// for what it must hold (a field, or an item that does not lie wholly inside
// the body); the export then writes its (rtn, 000C) line. An item returned
// always lies inside the body; a zero-length one has no bytes to read.
#pragma once

#include <cstdint>

// A variable item of a reply: `length` bytes at `bytes`, inside the body.
struct ReplyItem {
  const uint8_t* bytes;
  uint32_t length;
};

// Functions 1, 8, 9, 12 and 13: the result field at offset 0 (further bytes
// ignored).
bool DecodeResultReply(const uint8_t* body, uint32_t length, uint32_t* result);

// Functions 2 and 3: result, image length, image offset; the image at
// 12 + offset. An image of length 0 is empty whatever its offset.
struct ImageReply {
  uint32_t result;
  ReplyItem image;
};
bool DecodeImageReply(const uint8_t* body, uint32_t length, ImageReply* out);

// Function 6: result, length 1, length 2, word, -, offset 1, offset 2, -;
// the items at 32 + their offsets.
struct ConnectIoReply {
  uint32_t result;
  uint32_t word;
  ReplyItem data1;
  ReplyItem data2;
};
bool DecodeConnectIoReply(const uint8_t* body, uint32_t length, ConnectIoReply* out);

// Function 10: accepted flag, mode, download number, text length, text
// offset; the text at 20 + offset.
struct StartDownloadReply {
  uint32_t accepted;
  uint32_t mode;
  uint32_t number;
  ReplyItem text;
};
bool DecodeStartDownloadReply(const uint8_t* body, uint32_t length, StartDownloadReply* out);

// Function 11: status, value.
struct WaitDownloadReply {
  uint32_t status;
  uint32_t value;
};
bool DecodeWaitDownloadReply(const uint8_t* body, uint32_t length, WaitDownloadReply* out);

// Function 14: found flag, name length, name offset; the name at
// 12 + offset. With the flag 0 nothing else is read: found is 0 and the
// name empty.
struct FileNameReply {
  uint32_t found;
  ReplyItem name;
};
bool DecodeFileNameReply(const uint8_t* body, uint32_t length, FileNameReply* out);
