// A download service that holds its answers without a thread per connection:
// every pipe instance's I/O completes through one I/O completion port, served
// by one thread, so thousands of clients can wait on it at once (a held
// connection costs a pipe instance and a small record); it is a handler of
// the pipe server in tools/pipe_server. The benchmarks run it
// in a process of its own; tests run it in the test process.
//
// Answers, by the request's function number:
//   2, 3  the image named by the request: the name is its size in decimal;
//         {0, L, 0} followed by the L bytes HeldImageByte(0..L-1)
//   10    a mode-1 download: {1, 1, number, 0, 0}, numbers counting from 1
//   11    held until ReleaseHeld() (or a function-13 request), then
//         {1, the request's download number}
//   12    {the number of waits held right now}
//   13    releases every held wait, then {0}
//   other {0}
// The reply header's first field repeats the function number. After its
// reply a connection stays open until the client closes it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace rig {

inline uint8_t HeldImageByte(size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 12)); }

class HeldService {
 public:
  explicit HeldService(const std::string& pipeName);
  ~HeldService();  // lets replies being written go out, then closes every connection
  HeldService(const HeldService&) = delete;
  HeldService& operator=(const HeldService&) = delete;

  // False when the pipe or the port could not be made.
  bool listening() const;
  // Function-11 requests held right now.
  size_t held() const;
  // Waits until at least `count` are held; false on timeout.
  bool WaitHeld(size_t count, DWORD timeoutMs) const;
  // Answers every wait held at this moment.
  void ReleaseHeld();
  // Requests answered so far.
  size_t answered() const;

 private:
  struct State;
  State* state_;
};

}  // namespace rig
