// The reference service, zx_service.exe, as a child process of a test: on
// the pipe of the test's host environment, with content and download folders
// of the test's own, its lines in a log file. Stopped (through its stop
// event, as `zx_service.exe stop` does) when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "rig/exports.h"
#include "rig/host_fixture.h"
#include "rig/http_server.h"
#include "rig/message_window.h"
#include "zendarix.h"

namespace e2e {

// Generous bounds: only there so that a fault fails a test instead of hanging it.
constexpr DWORD kBoundMs = 20000;

// The download folder (with trailing "\\") of a service started on `env`
// without one, created: files a test puts there before the service starts
// are there when the service first looks at the folder.
std::string DefaultDownloads(const rig::HostEnvironment& env);

// A line of the service's --log without its time stamp
// ("2027-01-04 13:37:35.123 "); a line without one as it stands.
std::string WithoutLogStamp(const std::string& line);

// What a service leaves in its download folder `folder` (with trailing
// "\") for a resume: `url`'s partial file at slot 0 holding `bytes`, and its
// sidecar vouching for all of them under `validator`, signed with the
// folder's key (made first, as the service makes it, when there is none).
bool LeaveServicePartial(const std::string& folder, const std::string& url,
                         const std::string& bytes, const std::string& validator);
// The sidecar of that slot as a service would write it (signed with the
// folder's key), vouching for `length` bytes.
std::string ServiceSidecar(const std::string& folder, const std::string& url,
                           const std::string& validator, uint64_t length);
// How many bytes the sidecar of `url`'s slot 0 in `folder` vouches for;
// -1 when there is no whole one.
int64_t SidecarLength(const std::string& folder, const std::string& url);

class ServiceProcess {
 public:
  // Starts the service with `options` added to the pipe, folder and log
  // options (and --retry-delay 10 unless `options` give one; their own
  // --content instead of the rig's when they give one); started()
  // tells whether its pipe came up. With
  // `fromHostBlock` it is given no pipe id and suffix but inherits the
  // environment's mapping handle and finds them through VELDAWEB_SHARE.
  // `downloads` (with trailing "\"): the download folder, instead of one in
  // the environment's scratch folder. A service started again on the same
  // environment finds the folders (and the download folder's files) of the
  // one before.
  // `program`: the service's build to run (zx_service_tokens.exe: the one
  // that takes its clients' tokens from the file ZX_TEST_CLIENT_TOKENS names).
  ServiceProcess(rig::HostEnvironment& env, const std::vector<std::string>& options = {},
                 bool fromHostBlock = false, const std::string& downloads = std::string(),
                 const std::string& program = "zx_service.exe");
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const { return started_; }
  DWORD pid() const { return process_.dwProcessId; }
  const std::string& content() const { return content_; }      // with trailing "\"
  const std::string& downloads() const { return downloads_; }  // with trailing "\"
  // The lines the service has written so far, without their time stamps.
  std::vector<std::string> LogLines() const;
  // True when some line contains `text`.
  bool Logged(const std::string& text) const;
  // Logged, polled until the bound passes.
  bool AwaitLogged(const std::string& text) const;
  // Stops the service and waits for it; its exit code, or STILL_ACTIVE when
  // it had to be ended by force.
  DWORD Stop();
  // Ends the process at once (TerminateProcess), as a crash would, and waits for it.
  void Kill();
  // Waits (bounded) for the process to end by itself, asking nothing of it
  // (a service that does not start: its stop event is another's); its exit
  // code, or STILL_ACTIVE.
  DWORD AwaitExit();
  // True while the process runs.
  bool Running() const;
  // The memory the process has committed (PagefileUsage: Wine leaves
  // PrivateUsage at 0); 0 when it cannot be read.
  size_t MemoryBytes() const;

 private:
  rig::HostEnvironment& env_;
  std::string content_, downloads_, log_;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
  bool stopped_ = false;
};

// A client handle of `pipe` (blocking), waiting while every instance is busy;
// INVALID_HANDLE_VALUE when none came within the bound.
HANDLE OpenPipe(const std::string& pipe);

// One exchange by hand: the header {function, announced} and `body` out in
// one write, the reply body back. False when the service closed the
// connection without a reply.
bool RawExchange(const std::string& pipe, int32_t function, uint32_t announced,
                 const std::vector<uint8_t>& body, std::vector<uint8_t>* reply);
// `values` as 32-bit little-endian words: a request body written by hand.
std::vector<uint8_t> Le32(std::initializer_list<uint32_t> values);

// Runs a console program of the build folder with `arguments`; its exit
// code, or a value above 0xFFFF when it could not be run or did not end.
DWORD RunTool(const std::string& program, const std::string& arguments);

// The completion message number the tests' downloads ask for (a
// rig::MessageWindow takes them from its queue).
constexpr UINT kCompletionMessage = WM_APP + 0x41;

// Tx_OleURLStartDownload of `url`, its message (kCompletionMessage) to
// `window`: the download's number, or 0 when it was not accepted.
DWORD StartDownload(const rig::Exports& lib, HWND window, const std::string& url);
// Tx_OleURLGetDownloadFileName of download `number`: its path, or empty
// when the service found none.
std::string DownloadFileName(const rig::Exports& lib, DWORD number);

// The exports of the library the environment loaded (rig::Exports).
using Library = rig::Exports;

// An image fetched through the library: the result, and the bytes (released).
struct Fetched {
  DWORD result;
  bool null;  // the image pointer came back null
  std::string bytes;
};
Fetched Fetch(PFN_Tx_URLGetDataFile fn, const rig::Exports& lib, const char* name);

// A test with a loopback HTTP server, a host environment with the DLL
// loaded, the service on its pipe (no URL path set; `options` added to its
// command line) and the exports.
class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(const std::vector<std::string>& options = {}) : service(env, options) {}
  void SetUp() override {
    ASSERT_TRUE(http.ok());
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(service.started());
  }
  std::string ErrorLog() const { return env.logFile("zendarix.1"); }

  rig::HttpServer http;
  rig::HostEnvironment env;
  HMODULE module = env.Load();
  ServiceProcess service;
  rig::Exports lib{env};
};

// The same with a completion window, and the service started by the test
// (StartService: its options, its build) and again as often as it likes.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http.ok());
    ASSERT_NE(module, nullptr);
    ASSERT_NE(window.hwnd(), nullptr);
  }
  void StartService(const std::vector<std::string>& options = {},
                    const std::string& program = "zx_service.exe") {
    service = std::make_unique<ServiceProcess>(env, options, false, std::string(), program);
    ASSERT_TRUE(service->started());
  }
  DWORD Start(const std::string& url) { return StartDownload(lib, window.hwnd(), url); }
  std::string FileName(DWORD number) { return DownloadFileName(lib, number); }

  rig::HttpServer http;
  rig::HostEnvironment env;
  HMODULE module = env.Load();
  rig::Exports lib{env};
  rig::MessageWindow window{kCompletionMessage};
  std::unique_ptr<ServiceProcess> service;
};

}  // namespace e2e
