// The demo download service: a stand-alone pipe server that answers every
// function of the library with plausible behaviour, for demonstrations and
// manual testing. One request frame in, one reply frame out per connection.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>

struct ServiceOptions {
  uint32_t pipeId;
  char suffix[64];
  char folder[MAX_PATH];  // files served by functions 2 and 3, ends in "\"
  uint32_t gap;           // filler bytes in front of the first item of a reply
  uint32_t waitMs;        // how long a download "takes" (function 11)
};

// A reply frame on the heap: 8 header bytes, then `bodyLength` body bytes.
struct ReplyFrame {
  uint8_t* frame;
  uint32_t bodyLength;
};

void InitService(const ServiceOptions& options);

// Builds the reply to one request and prints one line about it. False when
// the reply cannot be allocated (the connection is then closed unanswered).
bool HandleRequest(uint32_t connection, int32_t function, const uint8_t* body,
                   uint32_t length, ReplyFrame* reply);

// One line to standard output, serialised between connection threads and
// flushed at once (the output is usually a file or a pipe).
void PrintLine(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
