// Building log bytes as the library writes them, for the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace crafted {

// Seconds and minutes are padded to two digits, so Time(5) gives "2026/12/22 15:04:05". The fixed
// width of 19 characters matters to tests that cut logs at a byte position.
inline std::string Time(int second, int minute = 4) {
  char text[32];
  snprintf(text, sizeof(text), "2026/12/22 15:%02d:%02d", minute, second);
  return text;
}

// One space joins the timestamp to the codes, where Head puts two. The codes are zero-padded
// upper-case hex, so an error passed as decimal 1450 is written 000005AA.
inline std::string ErrorLine(int second, uint32_t rtn, uint32_t rsn, uint32_t error) {
  char text[80];
  snprintf(text, sizeof(text), " qorn_rtn=%04X qorn_rsn=%04X error=%08X\r\n", rtn, rsn, error);
  return Time(second) + text;
}

// The head text starts 21 bytes into the record: 19 of timestamp and two spaces. Tests that cut a
// log just before a head step back by that number, so a change here must be made there too.
inline std::string Head(int second, const std::string& head) {
  return Time(second) + "  " + head + "\r\n";
}

// The value goes in byte for byte, zero bytes included, which is how frame headers and bodies get
// into the log.
inline std::string Key(const std::string& key, const std::string& value) {
  return "<" + key + ">" + value + "\r\n";
}

// Puts the lowest byte first whatever the host's byte order: Le32(0x401) yields 01 04 00 00.
inline std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

inline std::string FrameHead(int32_t first, uint32_t length) {
  return Le32(static_cast<uint32_t>(first)) + Le32(length);
}

inline const char* kPipe = "\\\\.\\pipe\\VELDA_FIFDL_PIPE_0000D3E0_demo";

inline std::string ProcessStart(int second) {
  return Head(second, "*** trace-start ***") + Head(second, "--- computer infomation ---") +
         Key("computer name", "BOX") + Key("ip address", "10.0.0.7");
}

// One whole exchange as CallService traces it, record by record; a
// null-body request (`withBody` false) has no "write pipedata" record.
inline std::vector<std::string> ExchangeRecords(int second, int32_t function,
                                                const std::string& request,
                                                const std::string& reply, bool withBody = true,
                                                int endSecond = -1,
                                                const std::string& handle = "000000A4") {
  const std::string fn = std::to_string(function);
  // A negative endSecond means the exchange ends in the second it began.
  if (endSecond < 0) endSecond = second;
  // Six records up to the request header, then the optional body, then seven more: 14 with a body,
  // 13 without. Tests that replay single records count on this order.
  std::vector<std::string> r{
      Head(second, "--- pipe init infomation ---"), Key("funcid", fn), Key("pipename", kPipe),
      Key("pipehandle", handle), Head(second, "--- pipe write infomation ---"),
      Key("write pipehead", FrameHead(function, static_cast<uint32_t>(request.size())))};
  if (withBody) r.push_back(Key("write pipedata", request));
  for (const std::string& s : {Head(endSecond, "--- pipe read infomation ---"),
                               Key("read pipehead", FrameHead(function, static_cast<uint32_t>(reply.size()))),
                               Key("read pipedata", reply), Head(endSecond, "--- pipe close infomation ---"),
                               Key("funcid", fn), Key("pipename", std::string(kPipe)), Key("pipehandle", handle)}) {
    r.push_back(s);
  }
  return r;
}

// Takes the default pipe handle, so two exchanges built here share it; use ExchangeRecords where
// handles must differ.
inline std::string Exchange(int second, int32_t function, const std::string& request,
                            const std::string& reply, bool withBody = true, int endSecond = -1) {
  std::string s;
  for (const std::string& r : ExchangeRecords(second, function, request, reply, withBody, endSecond)) s += r;
  return s;
}

}  // namespace crafted
