#include "service/engine/log_sink.h"

#include <cstdarg>
#include <cstdio>

namespace zxservice {

void LogTo(const LogSink& sink, const char* format, ...) {
  char line[kMaxLogLine];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  sink(line);
}

}  // namespace zxservice
