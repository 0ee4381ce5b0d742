// Where the service's parts write their lines: one line at a time, to the
// console and the --log file in the service (service_main.cpp), to a list
// in tests. Pure header and code.
#pragma once

#include <cstdio>
#include <functional>

#ifdef __MINGW_PRINTF_FORMAT
#define ZX_PRINTF_FORMAT(string, first) __attribute__((format(__MINGW_PRINTF_FORMAT, string, first)))
#else
#define ZX_PRINTF_FORMAT(string, first) __attribute__((format(printf, string, first)))
#endif

namespace zxservice {

// Takes one whole line, without its line end.
using LogSink = std::function<void(const char* line)>;

// The longest line, with its terminating zero: what is longer is cut.
constexpr size_t kMaxLogLine = 2048;

// Formats a line (printf's way, cut to kMaxLogLine - 1 bytes) and hands it
// to `sink`.
void LogTo(const LogSink& sink, const char* format, ...) ZX_PRINTF_FORMAT(2, 3);

}  // namespace zxservice
