// 32-bit and 64-bit hosts together, in the x64 build's suite (its prefix
// runs both): one 32-bit service serves a 32-bit and a 64-bit zxhost at the
// same time, and a host block published by a launcher of one bitness is
// what a host of the other finds (pipe id, suffix and log root). The 32-bit
// zxhost is the one of the 32-bit build (ZX_OTHER_BUILD, relative to this
// one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "rig/host_fixture.h"
#include "rig/http_server.h"
#include "rig/service_process.h"
#include "zxhost/tool_run.h"

namespace {

const std::string kZxhost64 = "zxhost.exe";
const std::string kZxhost32 = std::string(ZX_OTHER_BUILD) + "\\zxhost.exe";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// zxhost's block options for `env`'s pipe and log root, then `more`.
std::vector<std::string> BlockOptions(rig::HostEnvironment& env, const std::vector<std::string>& more) {
  char pipeId[16];
  snprintf(pipeId, sizeof(pipeId), "%08X", static_cast<unsigned>(env.block().pipeId));
  std::vector<std::string> args = {"--pipe-id", pipeId, "--suffix", env.block().pipeSuffix,
                                   "--log-root", env.logRoot()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

size_t LineOf(const std::vector<std::string>& lines, const std::string& part) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Contains(lines[i], part)) return i;
  }
  return lines.size();
}

// Both hosts start a download of a file the server sends slowly, so both
// downloads run at once; each gets its own number, its message and its file.
TEST(BothBitnesses, HostsOfEachDownloadFromOneServiceAtOnce) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  rig::HttpResource slow;
  slow.content = rig::HttpContent::Of(std::string(6000, 's'));
  slow.pieceSize = 1000;
  slow.pieceDelayMs = 300;
  http.Serve("/bits/32.bin", slow);
  http.Serve("/bits/64.bin", slow);
  rig::HostEnvironment env;
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());

  auto download = [&](const std::string& zxhost, const std::string& path) {
    return zxtest::RunTool(zxhost, BlockOptions(env, {"download", http.Url(path), "--wait", "--timeout", "60000"}));
  };
  zxtest::ToolRun run32;
  std::thread host32([&] { run32 = download(kZxhost32, "/bits/32.bin"); });
  zxtest::ToolRun run64 = download(kZxhost64, "/bits/64.bin");
  host32.join();

  for (const auto* run : {&run32, &run64}) {
    EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
    EXPECT_TRUE(Contains(run->out, " ended: value 0 ok (the whole file is in the download folder), file "))
        << run->out;
  }
  EXPECT_TRUE(Contains(run32.out, "32.bin")) << run32.out;
  EXPECT_TRUE(Contains(run64.out, "64.bin")) << run64.out;
  std::string bytes;
  ASSERT_TRUE(rig::ReadWholeFile(service.downloads() + "32.bin", &bytes));
  EXPECT_EQ(bytes, std::string(6000, 's'));
  ASSERT_TRUE(rig::ReadWholeFile(service.downloads() + "64.bin", &bytes));
  EXPECT_EQ(bytes, std::string(6000, 's'));
  // At once: the service took both downloads before either ended.
  const std::vector<std::string> lines = service.LogLines();
  const size_t firstEnd = std::min(LineOf(lines, "ended: " + service.downloads() + "32.bin"),
                                   LineOf(lines, "ended: " + service.downloads() + "64.bin"));
  EXPECT_LT(LineOf(lines, "StartDownload \"" + http.Url("/bits/32.bin")), firstEnd);
  EXPECT_LT(LineOf(lines, "StartDownload \"" + http.Url("/bits/64.bin")), firstEnd);
}

struct Launch {
  const char* name;
  const std::string* launcher;  // publishes the block: zxhost run
  const std::string* host;      // reads it: zxhost --inherit
};

class HostBlockAcrossBitness : public ::testing::TestWithParam<Launch> {};

// The launcher publishes the block (ZendarixPublishHostBlock) and holds the
// trace switch; the host of the other bitness inherits it, finds the pipe
// (its fetch is answered) and the log root (its library writes the trace
// log there).
TEST_P(HostBlockAcrossBitness, TheHostFindsThePipeAndTheLogRootTheLauncherPublished) {
  const Launch& l = GetParam();
  rig::HostEnvironment env;
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(rig::WriteWholeFile(service.content() + "bits.txt", "from the other side\r\n"));
  const zxtest::ToolRun run = zxtest::RunTool(
      *l.launcher, BlockOptions(env, {"--trace", "run", "--", rig::BuildDirectory() + "\\" + *l.host,
                                      "--inherit", "get-data", "bits.txt", "-o", "-"}));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // The image on standard output, the call on standard error (-o -).
  EXPECT_EQ(run.out, "from the other side\n") << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "Tx_URLGetDataFile(\"bits.txt\") = 00000000\n")) << run.err;
  std::string trace;
  ASSERT_TRUE(rig::ReadWholeFile(env.logFile("zendarix.F1"), &trace)) << env.logFile("zendarix.F1");
  EXPECT_TRUE(Contains(trace, env.pipeName())) << trace.substr(0, 400);
  EXPECT_TRUE(Contains(trace, "bits.txt"));
}

INSTANTIATE_TEST_SUITE_P(Launchers, HostBlockAcrossBitness,
                         ::testing::Values(Launch{"From32To64", &kZxhost32, &kZxhost64},
                                           Launch{"From64To32", &kZxhost64, &kZxhost32}),
                         [](const ::testing::TestParamInfo<Launch>& p) { return std::string(p.param.name); });

}  // namespace
