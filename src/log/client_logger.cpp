// ClientLogger: the trace header in front of the first trace record, the
// unload path, and the library's entries LogError and LogTrace.
#include <winsock2.h>

#include "log/log_format.h"
#include "log/log_writer.h"
#include "win32/guards.h"

ClientLogger* g_logger = nullptr;

namespace {

// The first address of this host, through the socket library version 1.1.
bool ResolveOwnAddress(char out[kAddressTextSize]) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  bool found = false;
  char host[kHostNameSize];
  if (gethostname(host, sizeof(host)) == 0) {
    const hostent* entry = gethostbyname(host);
    if (entry != nullptr && entry->h_length >= 4 && entry->h_addr_list != nullptr &&
        entry->h_addr_list[0] != nullptr) {
      FormatAddress(reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]), out);
      found = true;
    }
  }
  WSACleanup();
  return found;
}

}  // namespace

ClientLogger::ClientLogger() : headerDone_(0) { InitializeCriticalSection(&lock_); }

ClientLogger::~ClientLogger() { DeleteCriticalSection(&lock_); }

void ClientLogger::WriteHeader(bool resolveAddress) {
  WriteTrace(kHeadTraceStart, nullptr, nullptr, -1);

  char name[kHostNameSize];
  DWORD size = sizeof(name);
  const bool haveName = GetComputerNameA(name, &size) != 0;
  WriteTrace(kHeadComputer, kKeyComputerName, haveName ? name : nullptr, -1);

  char address[kAddressTextSize];
  const bool haveAddress = resolveAddress && ResolveOwnAddress(address);
  WriteTrace(nullptr, kKeyIpAddress, haveAddress ? address : nullptr, -1);

  // Attempted once, whatever the mode: with tracing off the writes above
  // were refused, and the header is not tried again.
  headerDone_ = 1;
}

int ClientLogger::Trace(const char* head, const char* key, const char* value, int32_t length) {
  const CriticalSectionHold hold(&lock_);
  if (headerDone_ == 0) WriteHeader(true);
  WriteTrace(head, key, value, length);
  return 0;
}

int ClientLogger::TraceAtDetach(const char* head, bool processEnding) {
  // This runs in DLL detach, under the loader lock. Starting the socket
  // library or resolving a name there can load DLLs and so wait for that
  // lock: a header still owed goes out without the address.
  if (!processEnding) {
    const CriticalSectionHold hold(&lock_);
    if (headerDone_ == 0) WriteHeader(false);
    WriteTrace(head, nullptr, nullptr, -1);
    return 0;
  }
  // The process is ending: its other threads were killed wherever they
  // were, possibly inside Trace or a log write with a lock held. Neither
  // lock is waited for; if one is taken the record is dropped. Both are
  // taken here, in the usual order, so the writes below only re-enter them.
  if (!TryEnterCriticalSection(&lock_)) return 0;
  if (!TryEnterFileLock()) {
    LeaveCriticalSection(&lock_);
    return 0;
  }
  if (headerDone_ == 0) WriteHeader(false);
  WriteTrace(head, nullptr, nullptr, -1);
  LeaveFileLock();
  LeaveCriticalSection(&lock_);
  return 0;
}

void LogError(uint32_t rtn, uint32_t rsn) {
  const DWORD error = GetLastError();
  if (g_logger == nullptr) return;
  g_logger->WriteError(rtn, rsn, error);
  // The exports' callers may read the last-error value the failure left.
  SetLastError(error);
}

void LogTrace(const char* head, const char* key, const char* value, int32_t length) {
  const DWORD error = GetLastError();
  if (g_logger == nullptr) return;
  g_logger->Trace(head, key, value, length);
  SetLastError(error);
}
