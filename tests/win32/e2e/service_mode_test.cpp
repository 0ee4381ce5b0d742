// zx_service.exe as a Windows service, under Wine's service control
// manager, driven by its own verbs (install, start, status, stop,
// uninstall) as an administrator would: the library's calls and a
// download through the service's pipe, a stop that keeps the resumable
// partial file, a start again that resumes it; a config file broken after
// install that stops the start, reported to the control manager and in the
// log; and the log's bound. Each service is named after this process and
// test, so tests running at the same time never meet; this test process, an
// ordinary Wine process, keeps the prefix's server (and the service) alive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pipe_server/pipe_server.h"
#include "rig/log_files.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "rig/sha256.h"
#include "service/engine/download_files.h"
#include "wire/values.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr DWORD kVerbBoundMs = 60000;
constexpr char kNamePrefix[] = "zx_e2e_";

// Services of test processes that are gone (a crashed run) are removed
// before a test registers its own; those of live processes are left alone.
void RemoveLeftovers() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return;
  std::vector<BYTE> buffer(64 * 1024);
  DWORD needed = 0, count = 0, resume = 0;
  if (EnumServicesStatusExA(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                            buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count,
                            &resume, nullptr)) {
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      const std::string name = entries[i].lpServiceName;
      if (name.compare(0, sizeof(kNamePrefix) - 1, kNamePrefix) != 0) continue;
      HANDLE owner = OpenProcess(SYNCHRONIZE, FALSE, strtoul(name.c_str() + sizeof(kNamePrefix) - 1, nullptr, 10));
      if (owner != nullptr) {
        CloseHandle(owner);
        continue;
      }
      SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_STOP | DELETE);
      if (service == nullptr) continue;
      SERVICE_STATUS status;
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      DeleteService(service);
      CloseServiceHandle(service);
    }
  }
  CloseServiceHandle(manager);
}

// What a verb did: its exit code and everything it printed.
struct Verb {
  int exit = -1;
  std::string out;
};

// The log's lines without their time stamps; each line had one.
std::vector<std::string> LogTexts(const std::string& path) {
  std::vector<std::string> texts;
  for (const std::string& line : rig::ReadLogLines(path)) {
    const std::string text = e2e::WithoutLogStamp(line);
    EXPECT_NE(text, line) << "a line without a time stamp in " << path;
    texts.push_back(text);
  }
  return texts;
}

bool Has(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A generated body with a strong validator, served in paced pieces.
rig::HttpResource Generated(uint64_t seed, uint64_t length, uint32_t pieceDelayMs = 0) {
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(seed, length);
  r.content.etag = "\"seed" + std::to_string(seed) + "\"";
  r.pieceDelayMs = pieceDelayMs;
  r.pieceSize = 64 * 1024;
  return r;
}

// A host of the tests (the environment, the library, a window) and a
// service of the test's own name, folders and log, registered through the
// program's verbs; removed at the end whatever happened.
class E2EServiceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveLeftovers();
    ASSERT_TRUE(http.ok());
    ASSERT_NE(module, nullptr);
    ASSERT_NE(window.hwnd(), nullptr);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    name = kNamePrefix + std::to_string(GetCurrentProcessId()) + "_" + test->name();
    name = name.substr(0, 60);
    content = env.scratch() + "content\\";
    CreateDirectoryA(content.c_str(), nullptr);
    char pipeId[16];
    snprintf(pipeId, sizeof(pipeId), "%08X", static_cast<unsigned>(env.block().pipeId));
    pipeOptions = std::string(" --pipe-id ") + pipeId + " --suffix " + env.block().pipeSuffix;
  }
  void TearDown() override { Run("uninstall --name " + name); }

  Verb Run(const std::string& arguments) {
    Verb v;
    v.exit = rig::RunCapturing("\"" + rig::BuildDirectory() + "\\zx_service.exe\" " + arguments,
                               env.scratch() + "verb.out", &v.out, kVerbBoundMs);
    return v;
  }
  Verb Install(const std::string& more) {
    return Run("install --name " + name + " --start demand" + pipeOptions + " --content \"" +
               content.substr(0, content.size() - 1) + "\" --retry-delay 10 " + more);
  }
  Verb Status() { return Run("status --name " + name + pipeOptions); }
  DWORD StartDownload(const std::string& url) { return e2e::StartDownload(lib, window.hwnd(), url); }
  // Polls until download `number` runs and its partial file holds a byte.
  bool AwaitPartial(DWORD number) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < e2e::kBoundMs) {
      const std::string path = e2e::DownloadFileName(lib, number);
      if (path.size() > 5 && path.compare(path.size() - 5, 5, ".part") == 0 && rig::FileSize(path) > 0)
        return true;
      Sleep(20);
    }
    return false;
  }

  rig::HttpServer http;
  rig::HostEnvironment env;
  HMODULE module = env.Load();
  rig::Exports lib{env};
  rig::MessageWindow window{e2e::kCompletionMessage};
  std::string name, content, pipeOptions;
};

TEST_F(E2EServiceMode, InstalledStartedUsedStoppedResumedAndRemoved) {
  const uint64_t size = 6u << 20;
  http.Serve("/s/big.bin", Generated(61, size, 30));
  const std::string downloads = e2e::DefaultDownloads(env);
  const std::string log = env.scratch() + "service.log";

  Verb v = Status();
  EXPECT_EQ(v.exit, 3) << v.out;
  EXPECT_THAT(v.out, StartsWith("service " + name + ": not registered with the service control manager\r\n"));
  EXPECT_THAT(v.out, HasSubstr("no service answers on " + env.pipeName()));

  v = Install("--downloads \"" + downloads.substr(0, downloads.size() - 1) + "\" --log \"" + log + "\"");
  ASSERT_EQ(v.exit, 0) << v.out;
  EXPECT_THAT(v.out, StartsWith("registered service " + name + ": starts when asked, as NT SERVICE\\" +
                                name + ", command line "));
  // Wine's control manager keeps no recovery: install says so.
  EXPECT_THAT(v.out, HasSubstr("a service that fails is not restarted"));
  v = Status();
  EXPECT_EQ(v.exit, 1) << v.out;
  EXPECT_THAT(v.out, StartsWith("service " + name + ": stopped (not started since it was registered)\r\n"));

  v = Run("start --name " + name);
  ASSERT_EQ(v.exit, 0) << v.out;
  EXPECT_THAT(v.out, StartsWith("service " + name + " runs (process "));
  v = Status();
  EXPECT_THAT(v.out, StartsWith("service " + name + ": running (process "));

  // The library through the service's pipe, and a download it stops in the middle of.
  EXPECT_EQ(lib.connect(), wire::kOleDone);
  const DWORD first = StartDownload(http.Url("/s/big.bin"));
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(AwaitPartial(first));
  // While it runs, its status channel answers too: its figures and the download.
  v = Status();
  EXPECT_EQ(v.exit, 0) << v.out;
  EXPECT_THAT(v.out, HasSubstr("\r\n" + env.pipeName() + ": up "));
  EXPECT_THAT(v.out, HasSubstr("  #" + std::to_string(first) + " "));
  v = Run("stop --name " + name);
  ASSERT_EQ(v.exit, 0) << v.out;
  EXPECT_EQ(v.out, "stopped service " + name + "\r\n");
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{first, wire::kDownloadCancelled}));
  const std::string base = zxservice::PartialBase(http.Url("/s/big.bin"), 0);
  const uint64_t have = rig::FileSize(downloads + base + ".part");
  EXPECT_GT(have, 0u);
  EXPECT_LT(have, size);
  EXPECT_TRUE(rig::FileExists(downloads + base + ".url"));
  v = Status();
  EXPECT_EQ(v.exit, 1) << v.out;
  EXPECT_THAT(v.out, StartsWith("service " + name + ": stopped\r\n"));

  // Started again, asked again: the download goes on from the bytes kept.
  http.Serve("/s/big.bin", Generated(61, size));
  ASSERT_EQ(Run("start --name " + name).exit, 0);
  const DWORD again = StartDownload(http.Url("/s/big.bin"));
  ASSERT_THAT(window.Await(1, 60000), ElementsAre(rig::Completion{again, wire::kDownloadOk}));
  // The service serves every user: each user's files go to the folder of
  // their SID (Wine runs every process as one user: this one's).
  EXPECT_EQ(e2e::DownloadFileName(lib, again), downloads + zxpipe::OwnUser() + "\\big.bin");
  EXPECT_EQ(rig::Sha256OfFile(downloads + zxpipe::OwnUser() + "\\big.bin"),
            rig::Sha256OfGenerated(61, 0, size));
  const std::vector<rig::HttpRequest> asked = http.log();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].range, "bytes=" + std::to_string(have) + "-");
  EXPECT_EQ(asked[1].ifRange, "\"seed61\"");
  ASSERT_EQ(Run("stop --name " + name).exit, 0);

  // The log of the second run (the first one's went to FILE.1): every
  // line time-stamped, the console's lines among them.
  const std::vector<std::string> second = LogTexts(log);
  ASSERT_GE(second.size(), 4u);
  EXPECT_THAT(second[0], StartsWith("listening on " + env.pipeName() + " (process "));
  EXPECT_TRUE(Has(second, "download " + std::to_string(again) + " resumes " + base +
                              ".part from byte " + std::to_string(have)));
  EXPECT_TRUE(Has(second, "service " + name + ": asked to stop by the service control manager"));
  EXPECT_EQ(second.back(), "stopped");
  const std::vector<std::string> firstRun = LogTexts(log + ".1");
  EXPECT_TRUE(Has(firstRun, "fn 8  Connect -> 1 (connected)"));
  EXPECT_TRUE(Has(firstRun, "download " + std::to_string(first) + " ended: cancelled"));

  v = Run("uninstall --name " + name);
  EXPECT_EQ(v.exit, 0) << v.out;
  EXPECT_EQ(v.out, "removed service " + name + "\r\n");
  v = Status();
  EXPECT_EQ(v.exit, 3) << v.out;
}

TEST_F(E2EServiceMode, AConfigFileThatBreaksAfterInstallStopsTheStartWithItsReason) {
  const std::string config = env.scratch() + "zx.toml";
  std::ofstream(config) << "retries = 1\n";
  ASSERT_EQ(Install("--config \"" + config + "\"").exit, 0);
  std::ofstream(config, std::ios::app) << "max-downlods = 3\n";

  Verb v = Run("start --name " + name);
  EXPECT_EQ(v.exit, 7) << v.out;
  EXPECT_EQ(v.out, "zx_service: service " + name + " stopped while starting: exit code 2; its log says why\r\n");
  v = Status();
  EXPECT_THAT(v.out, StartsWith("service " + name + ": stopped, exit code 2\r\n"));
  std::string sc;
  rig::RunCapturing("sc.exe query " + name, env.scratch() + "sc.out", &sc, kVerbBoundMs);
  EXPECT_THAT(sc, HasSubstr("1066"));
  // Its log: NAME.log beside the config file, which names no log.
  EXPECT_THAT(LogTexts(env.scratch() + name + ".log"),
              ElementsAre("service " + name + ": did not start: exit code 2: config file " + config +
                          ", line 2, key \"max-downlods\": no such key (the keys are the options "
                          "of zx_service.exe --help, without --)"));
}

// A console service logging more than its bound keeps at most the bound,
// in --log-files files of at most --log-size, its newest lines at the end
// of FILE.
TEST(E2EServiceLog, KeepsNoMoreThanItsBoundWithTheNewestLinesInPlace) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env, {"--log-size 64K", "--log-files 2"});
  ASSERT_TRUE(service.started());
  const rig::Exports lib(env);
  const std::string name(50, 'n');
  constexpr int kCalls = 1300;  // lines of about 130 bytes: 170 KiB against a bound of 128 KiB
  for (int i = 0; i < kCalls; ++i) {
    const std::string file = std::to_string(i) + "-" + name;
    ASSERT_EQ(e2e::Fetch(lib.getData, lib, file.c_str()).result, wire::kResultNotFound);
  }
  const std::string last = "GetDataFile \"" + std::to_string(kCalls - 1) + "-" + name + "\"";
  ASSERT_TRUE(service.AwaitLogged(last));
  EXPECT_EQ(service.Stop(), 0u);

  const std::string log = env.scratch() + "service.log";
  uint64_t total = 0;
  for (const char* tail : {"", ".1"}) {
    const uint64_t bytes = rig::FileSize(log + tail);
    EXPECT_GT(bytes, 0u) << tail;
    EXPECT_LE(bytes, 64u << 10) << tail;
    total += bytes;
  }
  EXPECT_FALSE(rig::FileExists(log + ".2"));
  EXPECT_LE(total, 128u << 10);
  const std::vector<std::string> newest = LogTexts(log);
  ASSERT_GE(newest.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(newest.end() - 3, newest.end()),
              ElementsAre(HasSubstr(last), "stopping: cancelling the running downloads", "stopped"));
  // The oldest went: the first call's line is in no file kept.
  for (const char* tail : {"", ".1"})
    EXPECT_FALSE(Has(LogTexts(log + tail), "GetDataFile \"0-" + name + "\"")) << tail;
}

}  // namespace
