// Placeholder until the log lands.
#include "log/log_writer.h"

ClientLogger* g_logger = nullptr;

ClientLogger::ClientLogger() : headerDone_(0) { InitializeCriticalSection(&lock_); }
ClientLogger::~ClientLogger() { DeleteCriticalSection(&lock_); }
int ClientLogger::Trace(const char*, const char*, const char*, int32_t) { return 0; }
int ClientLogger::TraceAtDetach(const char*, bool) { return 0; }
void ClientLogger::WriteHeader(bool) {}

void LogError(uint32_t rtn, uint32_t rsn) {
  const DWORD error = GetLastError();
  if (g_logger != nullptr) g_logger->WriteError(rtn, rsn, error);
}

void LogTrace(const char* head, const char* key, const char* value, int32_t length) {
  if (g_logger != nullptr) g_logger->Trace(head, key, value, length);
}
