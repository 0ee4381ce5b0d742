// Placeholder until the log lands.
#include "log/log_writer.h"

LogWriter::LogWriter() : directory_{}, mode_(LogMode::Off), prefix_{}, errorLimit_(0), traceLimit_(0), errorReserve_(0), traceReserve_(0) {}
LogWriter::~LogWriter() {}
int LogWriter::Configure(const char*, const char*, int32_t, int32_t, int32_t, int32_t) { return -1; }
int LogWriter::WriteError(uint32_t, uint32_t, uint32_t) { return -1; }
int LogWriter::WriteTrace(const char*, const char*, const char*, int32_t) { return -1; }
HANDLE LogWriter::OpenLogFile(int) { return INVALID_HANDLE_VALUE; }
