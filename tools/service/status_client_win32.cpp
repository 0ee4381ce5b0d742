// The status channel's client for status_client.h.
#include <windows.h>

#include "service/status_client.h"
#include "win32/guards.h"
#include "wire/frame.h"

namespace zxservice {

namespace {

bool ReadAll(HANDLE pipe, uint8_t* into, size_t length) {
  size_t got = 0;
  while (got < length) {
    DWORD n = 0;
    if (!ReadFile(pipe, into + got, static_cast<DWORD>(length - got), &n, nullptr) || n == 0) return false;
    got += n;
  }
  return true;
}

}  // namespace

StatusAsked AskStatus(const std::string& pipe, uint32_t waitMs, StatusSnapshot* snapshot,
                      std::string* problem) {
  const DWORD start = GetTickCount();
  ScopedHandle channel;
  for (;;) {
    channel.Reset(CreateFileA(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (channel.valid()) break;
    const DWORD error = GetLastError();
    const DWORD spent = GetTickCount() - start;
    if (error != ERROR_PIPE_BUSY || spent >= waitMs) {
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY) return StatusAsked::kNoService;
      *problem = "cannot open " + pipe + " (error " + std::to_string(error) + ")";
      return StatusAsked::kFailed;
    }
    WaitNamedPipeA(pipe.c_str(), waitMs - spent);
  }
  uint8_t header[kFrameHeaderSize];
  EncodeFrameHeader(FrameHeader{kStatusAsk, 0}, header);
  DWORD written = 0;
  if (!WriteFile(channel.get(), header, sizeof(header), &written, nullptr) || written != sizeof(header) ||
      !ReadAll(channel.get(), header, sizeof(header))) {
    *problem = "the status channel " + pipe + " closed without an answer (error " +
               std::to_string(GetLastError()) + ")";
    return StatusAsked::kFailed;
  }
  const FrameHeader reply = DecodeFrameHeader(header);
  if (reply.function != kStatusAsk || reply.length > kStatusReplyMax) {
    *problem = "the status channel " + pipe + " answered no status (function " +
               std::to_string(reply.function) + ", " + std::to_string(reply.length) + " bytes)";
    return StatusAsked::kFailed;
  }
  std::string text(reply.length, '\0');
  if (reply.length != 0 && !ReadAll(channel.get(), reinterpret_cast<uint8_t*>(&text[0]), text.size())) {
    *problem = "the status channel " + pipe + " broke off its answer (error " +
               std::to_string(GetLastError()) + ")";
    return StatusAsked::kFailed;
  }
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    *problem = "the status channel's answer is not JSON";
    return StatusAsked::kFailed;
  }
  return StatusFromJson(json, snapshot, problem) ? StatusAsked::kAnswered : StatusAsked::kFailed;
}

}  // namespace zxservice
