// The library and the reference service end to end: every function through
// the DLL, with files served from the content folder and from a loopback
// HTTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig/log_files.h"
#include "rig/service_process.h"
#include "wire/values.h"

namespace {

using ::testing::IsEmpty;

using E2EFunctions = e2e::ServiceTest;

TEST_F(E2EFunctions, SimpleCallsAnswerTheirSuccessValues) {
  EXPECT_EQ(lib.connect(), wire::kOleDone);
  EXPECT_EQ(lib.cancelAll(), wire::kOleDone);
  // Nothing runs under that number: a failure, 0 like every other one.
  EXPECT_EQ(lib.cancel(12345), wire::kOleFailed);
  lib.final_();
  EXPECT_THAT(rig::ReadErrorCodes(ErrorLog()), IsEmpty());
  EXPECT_TRUE(service.Logged("fn 8  Connect -> 1 (connected)"));
  EXPECT_TRUE(service.Logged("fn 9  Final -> 0"));
  EXPECT_TRUE(service.Logged("fn 12 CancelDownload 12345 -> 0 (no such download running)"));
}

// Where functions 2 and 3 find a file, and what a host gets for each case.
struct FileCase {
  const char* label;
  const char* name;
  bool etc;  // Tx_URLGetEtcFile rather than Tx_URLGetDataFile
  DWORD result;
  const char* bytes;
  const char* httpPath;  // the request the HTTP server saw, or null for none
};

class E2EFiles : public E2EFunctions, public ::testing::WithParamInterface<FileCase> {};

// A name that makes the content path longer than MAX_PATH: not there, so HTTP is asked.
const std::string kLongName(300, 'n');
const std::string kLongPath = "/site/" + kLongName;

TEST_P(E2EFiles, AnswerAsTheTableSays) {
  const FileCase& c = GetParam();
  ASSERT_TRUE(rig::WriteWholeFile(service.content() + "local.txt", "from the content folder"));
  ASSERT_TRUE(rig::WriteWholeFile(service.content() + "both.txt", "content wins"));
  ASSERT_TRUE(rig::WriteWholeFile(env.scratch() + "\\secret.txt", "outside"));
  http.Serve("/site/remote.txt", "from HTTP");
  http.Serve("/site/both.txt", "HTTP loses");
  http.Serve("/site/gone.txt", "", rig::HttpMode::NotFound);
  http.Serve("/site/cut.bin", std::string(4000, 'c'), rig::HttpMode::DropMidBody);
  http.Serve(kLongPath, "long name");
  ASSERT_EQ(lib.setUrlPath(7, http.Url("/site/").c_str()), wire::kResultOk);

  const e2e::Fetched f = e2e::Fetch(c.etc ? lib.getEtc : lib.getData, lib, c.name);
  EXPECT_EQ(f.result, c.result);
  EXPECT_EQ(f.bytes, c.bytes);
  EXPECT_EQ(f.null, f.bytes.empty());
  if (c.httpPath != nullptr) {
    EXPECT_THAT(http.requests(), ::testing::ElementsAre(c.httpPath));
  } else {
    EXPECT_THAT(http.requests(), IsEmpty());
  }
  EXPECT_THAT(rig::ReadErrorCodes(ErrorLog()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    E2E, E2EFiles,
    ::testing::Values(
        FileCase{"Local", "local.txt", false, wire::kResultOk, "from the content folder",
                 nullptr},
        FileCase{"LocalEtc", "local.txt", true, wire::kResultOk, "from the content folder",
                 nullptr},
        FileCase{"ContentBeforeHttp", "both.txt", false, wire::kResultOk, "content wins",
                 nullptr},
        FileCase{"Http", "remote.txt", false, wire::kResultOk, "from HTTP",
                 "/site/remote.txt"},
        FileCase{"HttpEtc", "remote.txt", true, wire::kResultOk, "from HTTP",
                 "/site/remote.txt"},
        FileCase{"Http404", "gone.txt", false, wire::kResultNotFound, "", "/site/gone.txt"},
        FileCase{"HttpCutShort", "cut.bin", false, wire::kResultFetchFailed, "",
                 "/site/cut.bin"},
        FileCase{"DotDotRefused", "..\\secret.txt", false, wire::kResultNameRefused, "",
                 nullptr},
        FileCase{"RootedRefused", "/etc/passwd", false, wire::kResultNameRefused, "", nullptr},
        FileCase{"DriveRefused", "C:\\windows\\win.ini", false, wire::kResultNameRefused, "",
                 nullptr},
        FileCase{"DeviceRefused", "NUL", false, wire::kResultNameRefused, "", nullptr},
        FileCase{"ConsoleRefused", "CONIN$", false, wire::kResultNameRefused, "", nullptr},
        FileCase{"EncodedDotsRefused", "%2e%2e/%2e%2e/private.txt", false,
                 wire::kResultNameRefused, "", nullptr},
        FileCase{"EncodedBackslashRefused", "%2E%2e%5csecret.txt", true,
                 wire::kResultNameRefused, "", nullptr},
        FileCase{"LongNameFallsBackToHttp", kLongName.c_str(), false, wire::kResultOk,
                 "long name", kLongPath.c_str()}),
    [](const ::testing::TestParamInfo<FileCase>& param) { return std::string(param.param.label); });

// Images far larger than the pipe's buffers and the library's 2,048-byte
// reads come through whole, from the content folder and from HTTP.
TEST_F(E2EFunctions, LargeImagesArriveWhole) {
  std::string local(1 << 20, '\0'), remote(700 * 1000 + 3, '\0');
  for (size_t i = 0; i < local.size(); ++i) local[i] = static_cast<char>(i * 7 + i / 4096);
  for (size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<char>(i * 13 + 1);
  ASSERT_TRUE(rig::WriteWholeFile(service.content() + "big.bin", local));
  http.Serve("/big/remote.bin", remote);
  ASSERT_EQ(lib.setUrlPath(0, http.Url("/big/").c_str()), wire::kResultOk);
  const e2e::Fetched a = e2e::Fetch(lib.getData, lib, "big.bin");
  EXPECT_EQ(a.result, wire::kResultOk);
  EXPECT_TRUE(a.bytes == local) << a.bytes.size() << " bytes";
  const e2e::Fetched b = e2e::Fetch(lib.getData, lib, "remote.bin");
  EXPECT_EQ(b.result, wire::kResultOk);
  EXPECT_TRUE(b.bytes == remote) << b.bytes.size() << " bytes";
}

TEST_F(E2EFunctions, WithoutUrlPathAMissingFileIsNotFound) {
  const e2e::Fetched f = e2e::Fetch(lib.getData, lib, "missing.txt");
  EXPECT_EQ(f.result, wire::kResultNotFound);
  EXPECT_TRUE(f.null);
  EXPECT_THAT(http.requests(), IsEmpty());
}

// A URL path without a path ("http://127.0.0.1:PORT") must not let a name
// move the fetch to another server.
TEST_F(E2EFunctions, NameCannotTakeTheFetchToAnotherServer) {
  ASSERT_EQ(lib.setUrlPath(0, http.Url("").c_str()), wire::kResultOk);
  const e2e::Fetched f = e2e::Fetch(lib.getData, lib, "1.example");
  EXPECT_EQ(f.result, wire::kResultNameRefused);
  EXPECT_THAT(http.requests(), IsEmpty());
}

TEST_F(E2EFunctions, ConnectIoEchoesBothBuffersAndTheWordPlusOne) {
  char one[16] = "first";
  char two[16] = "second one";
  ConnectIoBlock io{};
  io.reserved[0] = 0xAAAA;
  io.buffer1 = one;
  io.length1 = 5;
  io.buffer2 = two;
  io.length2 = 10;
  io.word = 41;
  EXPECT_EQ(lib.connectIo(&io, 0, "text"), wire::kResultOk);
  EXPECT_EQ(io.length1, 5u);
  EXPECT_EQ(io.length2, 10u);
  EXPECT_EQ(io.word, 42u);
  EXPECT_EQ(std::string(one, 5), "first");
  EXPECT_EQ(std::string(two, 10), "second one");
  EXPECT_EQ(io.reserved[0], 0xAAAAu);
  EXPECT_TRUE(service.Logged(
      "fn 6  ConnectIo \"first\" (5) / \"second one\" (10), word 41, text \"text\""));
}

// The stop command: 0 and the service gone; 1 when none runs.
TEST_F(E2EFunctions, StopCommandStopsTheServiceAndFailsWhenNoneRuns) {
  char args[160];
  snprintf(args, sizeof(args), "stop --pipe-id %08X --suffix %s",
           static_cast<unsigned>(env.block().pipeId), env.block().pipeSuffix);
  EXPECT_EQ(e2e::RunTool("zx_service.exe", args), 0u);
  EXPECT_EQ(service.Stop(), 0u);
  EXPECT_TRUE(service.Logged("stopped"));
  EXPECT_EQ(e2e::RunTool("zx_service.exe", args), 1u);
  // And the library sees no service any more.
  EXPECT_EQ(lib.connect(), 0u);
}

// --from-host-block: the service finds its pipe as the library does.
TEST(E2EHostBlock, ServiceTakesItsPipeFromTheHostBlock) {
  rig::HostOptions options;
  options.pipeSuffix = "fromblock";
  rig::HostEnvironment env(options);
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env, {}, true);
  ASSERT_TRUE(service.started());
  EXPECT_EQ(e2e::Library(env).connect(), wire::kOleDone);
  EXPECT_TRUE(service.Logged("listening on " + env.pipeName()));
}

// A content folder that is not there is said at start, in one line; the
// service serves all the same (files under the URL path).
TEST(E2EContentFolder, AMissingOneIsSaidAtStart) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  const std::string missing = env.scratch() + "no-such-site";
  e2e::ServiceProcess service(env, {"--content", "\"" + missing + "\""});
  ASSERT_TRUE(service.started());
  EXPECT_TRUE(service.AwaitLogged("warning: the content folder " + missing +
                                  "\\ does not exist: functions 2 and 3 find no file there"));
  EXPECT_EQ(e2e::Library(env).connect(), wire::kOleDone);
}

TEST(E2EContentFolder, OneThatIsThereIsNoWarning) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  EXPECT_EQ(e2e::Library(env).connect(), wire::kOleDone);
  for (const std::string& line : service.LogLines()) EXPECT_EQ(line.find("warning"), std::string::npos) << line;
}

}  // namespace
