// zxhost against the reference service (zx_service.exe, a child process)
// and the rig's loopback HTTP server: each command's output and exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "rig/service_process.h"
#include "rig/host_fixture.h"
#include "rig/http_server.h"
#include "rig/server_user.h"
#include "zxhost/tool_run.h"

namespace {

// zxhost with the block options of `env`: its pipe, its log root (and
// standard input from the file `input`).
zxtest::ToolRun Zxhost(rig::HostEnvironment& env, const std::vector<std::string>& command,
                       DWORD timeoutMs = 40000, const std::string& input = std::string()) {
  char pipeId[16];
  snprintf(pipeId, sizeof(pipeId), "%08X", static_cast<unsigned>(env.block().pipeId));
  std::vector<std::string> args = {"--pipe-id", pipeId, "--suffix", env.block().pipeSuffix,
                                   "--log-root", env.logRoot()};
  args.insert(args.end(), command.begin(), command.end());
  return zxtest::RunTool("zxhost.exe", args, timeoutMs, input);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One zxhost run of the table. The arguments and the expected text both go through the placeholder
// replacement, so a path made at run time can be passed in and looked for alike.
struct Step {
  std::vector<std::string> command;  // "{url}" and "{scratch}" are replaced
  int exitCode;
  std::string out;                   // part of standard output
};

TEST(ZxhostWithService, EachCommandGetsTheServicesAnswer) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  http.Serve("/site/readme.txt", "over HTTP\r\n");
  rig::HostEnvironment env;
  // The URL path a zxhost run sets holds for that run's process alone: the
  // runs after it fetch from the service's own, the same one here.
  e2e::ServiceProcess service(env, {"--url-path " + http.Url("/site/")});
  ASSERT_TRUE(service.started());
  rig::WriteWholeFile(service.content() + "local.ini", "[from content]\r\n");
  const std::string scratch = env.scratch();
  const Step steps[] = {
      {{"connect"}, 0, "Tx_OleURLConnect() = 1\n"},
      {{"set-url-path", "1", "{url}"}, 0, "Tx_URLSetURLPath(1, \"{url}\") = 00000000\n"},
      {{"get-data", "readme.txt", "-o", "{scratch}readme.txt"}, 0,
       "Tx_URLGetDataFile(\"readme.txt\") = 00000000\n  11 bytes \"over HTTP\\r\\n\", written to {scratch}readme.txt\n"},
      {{"get-etc", "local.ini", "-o", "{scratch}local.ini"}, 0, "  16 bytes \"[from content]\\r\\n\""},
      {{"get-data", "nowhere.txt", "-o", "{scratch}nowhere.txt"}, 14, "Tx_URLGetDataFile(\"nowhere.txt\") = 00000003\n"},
      {{"raw", "--data1", "ab", "--data2", "cde", "--word", "7", "--text", "t"}, 0,
       "  word 8, data1 2 bytes \"ab\", data2 3 bytes \"cde\"\n"},
      {{"file-name", "99"}, 15, "download 99: no file name\n"},
      {{"cancel", "99"}, 15, "Tx_OleURLCanselDownload(99) = 0\n"},
      {{"cancel-all"}, 0, "Tx_OleURLCanselDownloadAll() = 1\n"},
      {{"final"}, 0, "Tx_OleURLFinal(): sent"},
  };
  const std::string url = http.Url("/site/");
  auto fill = [&](const std::string& text) { return zxtest::FillIn(text, {{"{url}", url}, {"{scratch}", scratch}}); };
  for (const Step& step : steps) {
    std::vector<std::string> command = step.command;
    for (std::string& a : command) a = fill(a);
    const zxtest::ToolRun run = Zxhost(env, command);
    EXPECT_EQ(run.exitCode, step.exitCode) << command[0] << "\n" << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, fill(step.out))) << fill(step.out) << "\n---\n" << run.out << run.err;
  }
  std::string fetched;
  ASSERT_TRUE(rig::ReadWholeFile(scratch + "readme.txt", &fetched));
  EXPECT_EQ(fetched, "over HTTP\r\n");
  const std::vector<std::string> asked = http.requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/site/readme.txt"), asked.end());
}

// One process starts three downloads, cancels the slow one while it runs and
// reports each as it ends, with the value by name and the file.
TEST(ZxhostWithService, DownloadWaitsForEveryEndAndCancelsTheOneAsked) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  http.Serve("/d/whole.txt", "whole file\r\n");
  http.Serve("/d/gone.txt", "", rig::HttpMode::NotFound);
  // Downloads are numbered by their place on the command line, so this third one is the 3 in
  // --cancel-after 300 3. Slow mode has to keep it running until the cancel arrives.
  http.Serve("/d/slow.bin", std::string(4000, 's'), rig::HttpMode::Slow);
  rig::HostEnvironment env;
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  const zxtest::ToolRun run = Zxhost(env, {"download", http.Url("/d/whole.txt"), http.Url("/d/gone.txt"),
                                           http.Url("/d/slow.bin"), "--wait", "--cancel-after", "300", "3",
                                           "--timeout", "20000"});
  // The 404 is a failure the user did not ask for; the cancel is not.
  EXPECT_EQ(run.exitCode, 16) << run.out << run.err;
  // Each text is looked for on its own, so the downloads may end in any order. Texts that stop at
  // "file " or an open bracket leave the rest of the line unchecked.
  const std::string expected[] = {
      "download 1 started: " + http.Url("/d/whole.txt") + "\n",
      "download 1 ended: value 0 ok (the whole file is in the download folder), file " + service.downloads() +
          "whole.txt\n",
      "download 2 ended: value 2 http-not-found (the HTTP server answered 404 Not Found), file ",
      "download 3 cancelled: Tx_OleURLCanselDownload(3) = 1\n",
      "download 3 ended: value 1 cancelled (",
  };
  for (const std::string& line : expected) EXPECT_TRUE(Contains(run.out, line)) << line << "\n---\n" << run.out;
  EXPECT_TRUE(Contains(run.err, "zxhost: download 2 (" + http.Url("/d/gone.txt") + ") failed: value 2 http-not-found"))
      << run.err;
  EXPECT_FALSE(Contains(run.err, "download 3 (")) << run.err;
  std::string whole;
  ASSERT_TRUE(rig::ReadWholeFile(service.downloads() + "whole.txt", &whole));
  EXPECT_EQ(whole, "whole file\r\n");
}

// More URLs than a command line takes, one a line in a file.
TEST(ZxhostWithService, DownloadsAThousandUrlsFromAFile) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  http.KeepAlive();
  std::string list = "# the URLs of this test\r\n\r\n";
  for (int i = 0; i < 1000; ++i) {
    const std::string path = "/many/" + std::to_string(i) + ".txt";
    http.Serve(path, std::to_string(i));
    list += "  " + http.Url(path) + "\r\n";
  }
  rig::HostEnvironment env;
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  const std::string file = env.scratch() + "urls.txt";
  ASSERT_TRUE(rig::WriteWholeFile(file, list));
  const zxtest::ToolRun run = Zxhost(env, {"download", "-i", file, "--wait", "--timeout", "50000"}, 55000);
  EXPECT_EQ(run.exitCode, 0) << run.out.substr(0, 2000) << run.err;
  EXPECT_EQ(Count(run.out, " started: "), 1000u);
  EXPECT_EQ(Count(run.out, " ended: value 0 ok "), 1000u);
  EXPECT_TRUE(Contains(run.out, "download 1000 started: " + http.Url("/many/999.txt") + "\n"));
  EXPECT_EQ(http.log().size(), 1000u);
  std::string last;
  ASSERT_TRUE(rig::ReadWholeFile(service.downloads() + "999.txt", &last));
  EXPECT_EQ(last, "999");
}

TEST(ZxhostWithService, DownloadsTheUrlsOfItsStandardInputAfterThoseGiven) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  for (const char* path : {"/in/a.txt", "/in/b.txt", "/in/c.txt"}) http.Serve(path, path);
  rig::HostEnvironment env;
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  const std::string file = env.scratch() + "stdin.txt";
  ASSERT_TRUE(rig::WriteWholeFile(file, http.Url("/in/b.txt") + "\n" + http.Url("/in/c.txt") + "\n"));
  const zxtest::ToolRun run = Zxhost(env, {"download", http.Url("/in/a.txt"), "-i", "-", "--wait"}, 40000, file);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "download 1 started: " + http.Url("/in/a.txt") + "\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "download 3 started: " + http.Url("/in/c.txt") + "\n")) << run.out;
  EXPECT_EQ(Count(run.out, " ended: value 0 ok "), 3u);
}

// What the service refuses at once, zxhost says why.
TEST(ZxhostWithService, SaysWhyTheServiceRefusesAUrl) {
  rig::HostEnvironment env;
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  const zxtest::ToolRun run = Zxhost(env, {"download", "ftp://127.0.0.1/pub/x.bin", "http:///x.bin"});
  EXPECT_EQ(run.exitCode, 15) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "download not started: ftp://127.0.0.1/pub/x.bin: not an http:// or https:// URL "
                                "(the scheme is \"ftp\")\n"))
      << run.out;
  EXPECT_TRUE(Contains(run.out, "download not started: http:///x.bin: the URL has no host\n")) << run.out;
  EXPECT_TRUE(service.Logged("the URL has no host -> not accepted"));
  const zxtest::ToolRun none = Zxhost(env, {"download"});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_TRUE(Contains(none.err, "download wants at least one URL")) << none.err;
}

TEST(ZxhostWithService, AWaitLongerThanTheTimeoutEndsIt) {
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  // The slow body has to outlast the 800 ms given below, or the download would end by itself and
  // the exit code would not be 17.
  http.Serve("/d/a.txt", std::string(4000, 'a'), rig::HttpMode::Slow);
  rig::HostEnvironment env;
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  const zxtest::ToolRun run = Zxhost(env, {"download", http.Url("/d/a.txt"), "--wait", "--timeout", "800"});
  EXPECT_EQ(run.exitCode, 17) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "zxhost: no completion message for download 1 within 800 ms")) << run.err;
}

TEST(ZxhostWithService, DoctorNamesTheServiceProcess) {
  rig::HostEnvironment env;
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  const zxtest::ToolRun run = Zxhost(env, {"doctor"});
  const std::string line = "OK   pipe " + env.pipeName() + ": answers (process " +
                           std::to_string(service.pid()) + " ";
  EXPECT_TRUE(Contains(run.out, line)) << run.out;
  // The service runs as this user: doctor names it and its user.
  EXPECT_TRUE(Contains(run.out, "\\zx_service.exe, user " + rig::OwnUserAccount() + " " + rig::OwnUserSid() +
                                    ": own user); a connect (function 8) was answered with result 1\n"))
      << run.out;
}

}  // namespace
