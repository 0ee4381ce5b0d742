// The Windows side of the download benchmarks (bench_downloads.py runs it
// under Wine, once per sample): downloads through the service, or through a
// bare client that does only what a download cannot avoid, timed here so
// that the start of the Wine process is not counted.
//
//   download_clients.exe CLIENT --urls PREFIX COUNT [options]
//
// CLIENT:
//   service  a host of ZENDARIX.DLL: Tx_OleURLStartDownload, then the
//            completion message (wParam the number, lParam the value); the
//            service runs on --pipe-id and --suffix and writes the files
//   winhttp  WinHTTP, one session; per download a connection and request,
//            then WinHttpReadData of --read bytes at a time, one WriteFile
//            per read, into --dir
//   winsock  a blocking socket, one request, recv of --read bytes at a
//            time, one WriteFile per read, into --dir; with --keep, one
//            connection kept for every download one after another (HTTP/1.1
//            keep-alive), as a client that reuses its connection does
//   schannel https:// through the platform's Schannel: the service's own TLS
//            channel (tools/service/http/tls_channel.h) over its socket
//            stream, the certificate of --ca-file trusted, the body read
//            --read bytes at a time, one WriteFile per read, into --dir;
//            prints also " receive T": the seconds spent waiting for and
//            receiving the ciphertext (the rest of the reads decrypts)
// The URLs are PREFIX0.bin ... PREFIX(COUNT-1).bin. One download of
// --warm URL comes first, untimed (library load, first connection, session).
// --at-once starts them all together (the service: every start, from
// --threads host threads, then every message; a bare client: a thread per
// download); otherwise one after another. Prints "seconds S ok N" (N downloads that ended whole); then for
// a bare client " reads R" (its reads of the body, all downloads together),
// for the service " starting S exchange E": the time spent in
// Tx_OleURLStartDownload (at once: the loop of every start), and the median
// of one Tx_OleURLConnect, an exchange of the protocol alone.
// --hold: start them all, print "started N", wait for a line on standard
// input, then end them (the service: Tx_OleURLCanselDownloadAll; a bare
// client waits for its server to end the bodies), print "ended N".
#include <windows.h>
#include <winhttp.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rig/exports.h"
#include "rig/host_fixture.h"
#include "service/http/cert_check.h"
#include "service/http/http_response.h"
#include "service/http/tls_channel.h"

namespace {

double Now() {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

struct Options {
  std::string client;
  std::string prefix;
  int count = 0;
  std::string warm;
  std::string dir;
  uint32_t pipeId = 0;
  std::string suffix = "zxbench";
  bool atOnce = false;
  bool hold = false;
  bool keep = false;
  size_t readSize = 1 << 20;
  std::string caFile;
  int threads = 1;  // --threads: the service's downloads started from this many host threads (--at-once)
};

std::string UrlOf(const Options& o, int i) {
  return o.prefix + std::to_string(i) + ".bin";
}

struct Url {
  std::string host;
  int port = 80;
  std::string path;
  std::string leaf;
};

bool ParseUrl(const std::string& url, Url* u) {
  const std::string scheme = url.compare(0, 8, "https://") == 0 ? "https://" : "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  if (scheme == "https://") u->port = 443;
  const size_t slash = url.find('/', scheme.size());
  if (slash == std::string::npos) return false;
  const std::string authority = url.substr(scheme.size(), slash - scheme.size());
  const size_t colon = authority.find(':');
  u->host = authority.substr(0, colon);
  if (colon != std::string::npos) u->port = atoi(authority.c_str() + colon + 1);
  u->path = url.substr(slash);
  u->leaf = url.substr(url.rfind('/') + 1);
  return true;
}

HANDLE CreateOutput(const Options& o, const Url& u) {
  return CreateFileA((o.dir + "\\" + u.leaf).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// --- the bare WinHTTP client ----------------------------------------------------

HINTERNET g_session;
std::atomic<long long> g_reads{0};  // reads of the body, both bare clients

bool WinHttpDownload(const Options& o, const std::string& url) {
  Url u;
  if (!ParseUrl(url, &u)) return false;
  const std::wstring host(u.host.begin(), u.host.end());
  const std::wstring path(u.path.begin(), u.path.end());
  bool ok = false;
  HINTERNET connection = WinHttpConnect(g_session, host.c_str(), static_cast<INTERNET_PORT>(u.port), 0);
  HINTERNET request = connection == nullptr
                          ? nullptr
                          : WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr,
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  DWORD status = 0, size = sizeof(status);
  if (request != nullptr &&
      WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr) &&
      WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) &&
      status == 200) {
    const HANDLE file = CreateOutput(o, u);
    if (file != INVALID_HANDLE_VALUE) {
      std::vector<char> buffer(o.readSize);
      ok = true;
      for (;;) {
        DWORD got = 0, written = 0;
        if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
          ok = false;
          break;
        }
        if (got == 0) break;
        ++g_reads;
        if (!WriteFile(file, buffer.data(), got, &written, nullptr) || written != got) {
          ok = false;
          break;
        }
      }
      CloseHandle(file);
    }
  }
  if (request != nullptr) WinHttpCloseHandle(request);
  if (connection != nullptr) WinHttpCloseHandle(connection);
  return ok;
}

// --- the bare Winsock client ----------------------------------------------------

// --keep: the connection kept between downloads (one after another only).
SOCKET g_kept = INVALID_SOCKET;

bool WinsockDownload(const Options& o, const std::string& url) {
  Url u;
  if (!ParseUrl(url, &u)) return false;
  const bool keep = o.keep && !o.atOnce && !o.hold;
  SOCKET s = keep ? g_kept : INVALID_SOCKET;
  bool connected = s != INVALID_SOCKET;
  if (!connected) {
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(u.port));
    to.sin_addr.s_addr = inet_addr(u.host.c_str());
    connected = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  bool ok = false;
  const std::string request = "GET " + u.path + " HTTP/1.1\r\nHost: " + u.host + ":" +
                              std::to_string(u.port) + (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  if (connected &&
      send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
    std::vector<char> buffer(o.readSize);
    std::string head;
    HANDLE file = INVALID_HANDLE_VALUE;
    unsigned long long length = 0, received = 0;
    bool inBody = false;
    for (;;) {
      const int n = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n <= 0) break;
      ++g_reads;
      const char* body = buffer.data();
      size_t bodyLength = static_cast<size_t>(n);
      if (!inBody) {
        head.append(buffer.data(), static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (head.compare(0, 12, "HTTP/1.1 200") != 0) break;
        const size_t cl = head.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) break;
        length = strtoull(head.c_str() + cl + 16, nullptr, 10);
        file = CreateOutput(o, u);
        if (file == INVALID_HANDLE_VALUE) break;
        inBody = true;
        const size_t headInThis = end + 4 - (head.size() - static_cast<size_t>(n));
        body += headInThis;
        bodyLength -= headInThis;
      }
      DWORD written = 0;
      if (bodyLength > 0 &&
          (!WriteFile(file, body, static_cast<DWORD>(bodyLength), &written, nullptr) || written != bodyLength))
        break;
      received += bodyLength;
      if (received >= length) break;
    }
    ok = inBody && received == length;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  if (keep && ok) {
    g_kept = s;
  } else {
    closesocket(s);
    if (keep) g_kept = INVALID_SOCKET;
  }
  return ok;
}

// --- the bare Schannel client --------------------------------------------------------

HCERTSTORE g_trusted = nullptr;
std::atomic<long long> g_receiveMicros{0};

// The socket's receives, timed.
class TimedStream : public zxservice::ByteStream {
 public:
  explicit TimedStream(zxservice::ByteStream& inner) : inner_(inner) {}
  zxservice::StreamStatus Send(const uint8_t* data, size_t size) override { return inner_.Send(data, size); }
  zxservice::StreamStatus Receive(uint8_t* into, size_t room, size_t* got) override {
    const double t0 = Now();
    const zxservice::StreamStatus s = inner_.Receive(into, room, got);
    g_receiveMicros += static_cast<long long>((Now() - t0) * 1e6);
    return s;
  }
  uint32_t error() const override { return inner_.error(); }

 private:
  zxservice::ByteStream& inner_;
};

bool SchannelDownload(const Options& o, const std::string& url) {
  Url u;
  if (!ParseUrl(url, &u)) return false;
  zxservice::SocketStream socket(30000, nullptr);
  if (socket.Connect(u.host, static_cast<uint16_t>(u.port)) != zxservice::StreamStatus::Ok) return false;
  TimedStream timed(socket);
  zxservice::TlsChannel tls(&timed, 256 * 1024);
  zxservice::TlsPeer peer;
  peer.host = u.host;
  peer.trusted = g_trusted;
  if (tls.Open(peer) != zxservice::TlsOpen::Ready) return false;
  const std::string request = "GET " + u.path + " HTTP/1.1\r\nHost: " + u.host + "\r\nConnection: close\r\n\r\n";
  if (tls.Send(reinterpret_cast<const uint8_t*>(request.data()), request.size()) != zxservice::StreamStatus::Ok)
    return false;
  std::vector<uint8_t> buffer(o.readSize);
  zxservice::HeadReader head;
  HANDLE file = INVALID_HANDLE_VALUE;
  uint64_t received = 0;
  bool ok = false;
  for (;;) {
    size_t got = 0;
    if (tls.Receive(buffer.data(), buffer.size(), &got) != zxservice::StreamStatus::Ok) break;
    ++g_reads;
    size_t at = 0;
    if (file == INVALID_HANDLE_VALUE) {
      if (head.Feed(buffer.data(), got, &at) != zxservice::HeadState::Done) continue;
      if (head.head().status != 200 || !head.head().hasLength) break;
      file = CreateOutput(o, u);
      if (file == INVALID_HANDLE_VALUE) break;
    }
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(got - at);
    if (n > 0 && (!WriteFile(file, buffer.data() + at, n, &written, nullptr) || written != n)) break;
    received += n;
    if (received >= head.head().length) {
      ok = received == head.head().length;
      break;
    }
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  tls.Close();
  return ok;
}

// --- bare clients: one after another, or a thread each ---------------------------

int RunBare(const Options& o) {
  auto download = [&](const std::string& url) {
    if (o.client == "schannel") return SchannelDownload(o, url);
    return o.client == "winhttp" ? WinHttpDownload(o, url) : WinsockDownload(o, url);
  };
  if (o.client == "schannel") {
    std::string pem, why;
    if (!rig::ReadWholeFile(o.caFile, &pem) ||
        (g_trusted = zxservice::OpenPemStore(pem, "--ca-file", &why)) == nullptr) {
      fprintf(stderr, "download_clients: --ca-file: %s\n", why.c_str());
      return 1;
    }
  }
  if (o.client == "winhttp") {
    g_session = WinHttpOpen(L"bench/1", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    if (g_session == nullptr) return 1;
  } else {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  }
  if (!o.warm.empty() && !download(o.warm)) {
    fprintf(stderr, "download_clients: the warm-up download failed\n");
    return 1;
  }
  std::atomic<int> ok{0};
  g_reads = 0;
  g_receiveMicros = 0;
  const double start = Now();
  if (o.atOnce || o.hold) {
    std::vector<std::thread> threads;
    for (int i = 0; i < o.count; ++i)
      threads.emplace_back([&, i] { ok += download(UrlOf(o, i)) ? 1 : 0; });
    if (o.hold) {
      printf("started %d\n", o.count);
      fflush(stdout);
      char line[16];
      fgets(line, sizeof(line), stdin);
    }
    for (std::thread& t : threads) t.join();
  } else {
    for (int i = 0; i < o.count; ++i) ok += download(UrlOf(o, i)) ? 1 : 0;
  }
  const double seconds = Now() - start;
  if (o.hold) printf("ended %d\n", o.count);
  else if (o.client == "schannel")
    printf("seconds %.6f ok %d reads %lld receive %.6f\n", seconds, ok.load(), g_reads.load(),
           static_cast<double>(g_receiveMicros.load()) / 1e6);
  else printf("seconds %.6f ok %d reads %lld\n", seconds, ok.load(), g_reads.load());
  return 0;
}

// --- the service, through the library ------------------------------------------------

constexpr UINT kDone = WM_APP + 9;

HWND MessageWindow() {
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "zx_download_bench";
  RegisterClassA(&wc);
  return CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                         nullptr);
}

// Takes `count` completion messages, or fewer when none comes for 60 s;
// *whole counts those with the value 0 (ok).
int AwaitMessages(HWND window, int count, int* whole) {
  int got = 0;
  DWORD last = GetTickCount();
  while (got < count && GetTickCount() - last < 60000) {
    MSG msg;
    bool any = false;
    while (got < count && PeekMessageA(&msg, window, kDone, kDone, PM_REMOVE)) {
      ++got;
      *whole += msg.lParam == 0 ? 1 : 0;
      any = true;
    }
    if (any) last = GetTickCount();
    else MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE);
  }
  return got;
}

int RunService(const Options& o) {
  rig::HostOptions host;
  host.pipeSuffix = o.suffix;
  rig::HostEnvironment env(host);
  env.block().pipeId = o.pipeId;
  env.Publish();
  if (env.Load() == nullptr) {
    fprintf(stderr, "download_clients: cannot load ZENDARIX.DLL (%lu)\n", GetLastError());
    return 1;
  }
  const HWND window = MessageWindow();
  int rc = 0;
  {
    const rig::Exports x(env);
    x.connect();
    int whole = 0;
    DWORD number = 0;
    if (!o.warm.empty() && (x.start(window, kDone, o.warm.c_str(), &number, 0) != 1 ||
                            AwaitMessages(window, 1, &whole) != 1 || whole != 1)) {
      fprintf(stderr, "download_clients: the warm-up download failed\n");
      rc = 1;
    } else {
      whole = 0;
      int started = 0;
      double starting = 0;  // in Tx_OleURLStartDownload, one after another
      const double start = Now();
      if (o.atOnce || o.hold) {
        std::atomic<int> began{0};
        std::vector<std::thread> starters;
        for (int t = 0; t < o.threads; ++t) {
          starters.emplace_back([&, t] {
            DWORD own = 0;
            for (int i = t; i < o.count; i += o.threads)
              began += x.start(window, kDone, UrlOf(o, i).c_str(), &own, 0) == 1 ? 1 : 0;
          });
        }
        for (std::thread& s : starters) s.join();
        started = began.load();
        starting = Now() - start;
        if (o.hold) {
          printf("started %d\n", started);
          fflush(stdout);
          char line[16];
          fgets(line, sizeof(line), stdin);
          x.cancelAll();
        }
        AwaitMessages(window, started, &whole);
      } else {
        for (int i = 0; i < o.count; ++i) {
          const double t0 = Now();
          if (x.start(window, kDone, UrlOf(o, i).c_str(), &number, 0) != 1) continue;
          const double t1 = Now();
          starting += t1 - t0;
          ++started;
          AwaitMessages(window, 1, &whole);
          if (getenv("ZX_BENCH_EACH") != nullptr)
            fprintf(stderr, "download %d: start %.2f ms, then %.2f ms\n", i, (t1 - t0) * 1e3, (Now() - t1) * 1e3);
        }
      }
      const double seconds = Now() - start;
      // One exchange of the protocol alone, for comparison: Tx_OleURLConnect.
      std::vector<double> exchanges;
      for (int i = 0; i < 21; ++i) {
        const double t0 = Now();
        x.connect();
        exchanges.push_back(Now() - t0);
      }
      std::sort(exchanges.begin(), exchanges.end());
      if (o.hold) printf("ended %d\n", started);
      else printf("seconds %.6f ok %d starting %.6f exchange %.6f\n", seconds, whole, starting,
                  exchanges[exchanges.size() / 2]);
    }
  }
  DestroyWindow(window);
  env.UnloadAndWait(30000);
  return rc;
}

int Usage() {
  fprintf(stderr,
          "usage: download_clients service|winhttp|winsock|schannel --urls PREFIX COUNT [--warm URL] [--dir DIR]\n"
          "       [--pipe-id HEX] [--suffix NAME] [--at-once] [--hold] [--keep] [--read BYTES] [--ca-file PEM]\n"
          "       [--threads N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) return Usage();
  o.client = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--urls" && i + 2 < argc) {
      o.prefix = next();
      o.count = atoi(next());
    } else if (a == "--warm") {
      o.warm = next();
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--pipe-id") {
      o.pipeId = static_cast<uint32_t>(strtoul(next(), nullptr, 16));
    } else if (a == "--suffix") {
      o.suffix = next();
    } else if (a == "--at-once") {
      o.atOnce = true;
    } else if (a == "--hold") {
      o.hold = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--ca-file") {
      o.caFile = next();
    } else if (a == "--threads") {
      o.threads = std::max(1, atoi(next()));
    } else if (a == "--read") {
      o.readSize = static_cast<size_t>(strtoul(next(), nullptr, 10));
    } else {
      return Usage();
    }
  }
  if (o.prefix.empty() || o.readSize == 0) return Usage();
  if (o.client == "service") return RunService(o);
  if (o.client == "winhttp" || o.client == "winsock" || o.client == "schannel") {
    if (o.dir.empty()) return Usage();
    return RunBare(o);
  }
  return Usage();
}
