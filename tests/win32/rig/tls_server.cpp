/*
 * Starts a Python HTTPS server as a Unix process through Wine and talks to it by files and one TCP
 * connection. The constructor launches the script with a folder for this object, waits for the
 * ready file there, reads the process id and ports from it and connects to the control port; a
 * step that fails leaves control_ invalid, which ok() reports. Serve, Requests and Connections
 * work through files in that folder, Front through the control connection.
 */
#include "rig/tls_server.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rig/host_fixture.h"

namespace rig {
namespace {

constexpr DWORD kStartBoundMs = 30000;  // certificates made and ports up
constexpr DWORD kStopBoundMs = 10000;   // the folder removed after the control connection closed

// Wine maps the Unix root to drive Z:.
std::string UnixPath(const std::string& windows) {
  // Only paths on Z: are converted: "Z:\home\t" becomes "/home/t". Any other path gives an empty
  // string, on which the constructor gives up.
  if (windows.size() < 2 || (windows[0] != 'Z' && windows[0] != 'z') || windows[1] != ':') return "";
  std::string unix = windows.substr(2);
  for (char& c : unix) {
    if (c == '\\') c = '/';
  }
  return unix;
}

// A Unix program through Wine: it runs, but Wine hands back no process
// handle and no standard handles, so it is told everything by its arguments.
bool RunUnix(const std::string& commandLine) {
  // CreateProcessA takes a writable buffer, hence the copy. A true result says that the program
  // was started, not how it ended.
  std::string command = commandLine;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
  if (pi.hThread != nullptr) CloseHandle(pi.hThread);
  return true;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// These names are the keys under which Url looks up ports_, so they must match those in the ready
// file; a certificate without a match gets port 0 in its URL.
const char* CertName(TlsCert cert) {
  switch (cert) {
    case TlsCert::Good:
      return "good";
    case TlsCert::OtherName:
      return "othername";
    case TlsCert::WrongIp:
      return "wrongip";
    case TlsCert::Expired:
      return "expired";
    case TlsCert::OtherCa:
      return "otherca";
  }
  return "";
}

}  // namespace

TlsServer::TlsServer() {
  static LONG counter = 0;
  char name[64];
  snprintf(name, sizeof(name), "tls-%lu-%ld\\", GetCurrentProcessId(), InterlockedIncrement(&counter));
  folder_ = BuildDirectory() + "\\" + name;
  const std::string script = UnixPath(BuildDirectory() + "\\tls_server.py");
  const std::string folder = UnixPath(folder_);
  if (script.empty() || folder.empty()) return;
  if (!RunUnix("Z:\\usr\\bin\\python3 " + script + " " + folder)) return;
  const DWORD start = GetTickCount();
  while (!FileExists(folder_ + "ready")) {
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps: from 0xFFFFFFF0
    // to 0x10 is 32 ms.
    if (GetTickCount() - start > kStartBoundMs) return;
    Sleep(50);
  }
  std::ifstream ready(folder_ + "ready");
  std::string key;
  unsigned long value = 0;
  // Pairs of a word and a number: "good 50123" sets ports_["good"] to 50123, while "pid" goes to
  // pid_ for the destructor.
  while (ready >> key >> value) {
    if (key == "pid") {
      pid_ = value;
    } else {
      ports_[key] = static_cast<uint16_t>(value);
    }
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ports_["control"]);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s != INVALID_SOCKET &&
      connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    control_ = s;
  } else if (s != INVALID_SOCKET) {
    closesocket(s);
  }
}

TlsServer::~TlsServer() {
  // Closed before the wait below, since this is what tells the server to stop.
  if (control_ != INVALID_SOCKET) {
    closesocket(control_);
    WSACleanup();
  }
  // The server removes its folder as it stops; one that does not is ended by its id.
  const DWORD start = GetTickCount();
  while (FileExists(folder_) && GetTickCount() - start < kStopBoundMs) Sleep(50);
  // pid_ is 0 when no id was read, and kill with 0 would signal a whole process group.
  if (FileExists(folder_) && pid_ != 0) {
    RunUnix("Z:\\bin\\kill -9 " + std::to_string(pid_));
    Sleep(500);
  }
}

bool TlsServer::Serve(const std::string& name, const std::string& bytes) {
  return WriteWholeFile(folder_ + "www\\" + name, bytes);
}

std::vector<std::string> TlsServer::Requests() const {
  return Lines(folder_ + "requests.log");
}

// The log is read before the deadline is checked, so a waitMs of 0 still gives one reading. After
// a timeout the list can be shorter than atLeast.
std::vector<std::string> TlsServer::Connections(size_t atLeast, DWORD waitMs) const {
  const DWORD start = GetTickCount();
  for (;;) {
    const std::vector<std::string> lines = Lines(folder_ + "connections.log");
    if (lines.size() >= atLeast || GetTickCount() - start >= waitMs) return lines;
    Sleep(50);
  }
}

uint16_t TlsServer::Front(uint16_t plainPort) {
  if (control_ == INVALID_SOCKET) return 0;
  const std::string command = "front " + std::to_string(plainPort) + "\n";
  if (send(control_, command.data(), static_cast<int>(command.size()), 0) != static_cast<int>(command.size()))
    return 0;
  std::string line;
  char c = 0;
  const DWORD timeoutMs = 10000;
  // The bound applies to each recv, not to the whole reply. A timeout or a closed connection ends
  // the loop, and with nothing received atoi gives 0.
  setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof(timeoutMs));
  while (recv(control_, &c, 1, 0) == 1 && c != '\n') line += c;
  return static_cast<uint16_t>(atoi(line.c_str()));
}

std::string TlsServer::Url(TlsCert cert, const std::string& host, const std::string& path) const {
  const auto port = ports_.find(CertName(cert));
  return "https://" + host + ":" + std::to_string(port == ports_.end() ? 0 : port->second) + path;
}

}  // namespace rig
