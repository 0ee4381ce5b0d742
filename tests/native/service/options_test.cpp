// zx_service.exe's command line, natively: where every option lands, the
// stop command, each mistake refused with exit code 2 and a message, the
// pipe name of an id and suffix.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "read_command_line.h"
#include "service/options.h"

namespace {

using namespace zxservice;

// Folders made absolute as under the current directory C:\run.
bool UnderRun(const std::string& folder, std::string* absolute) {
  if (folder == "nowhere") return false;
  *absolute = "C:\\run\\" + folder;
  return true;
}

using servicetest::Read;

Read ReadArgs(const std::vector<std::string>& args) { return servicetest::ReadArgs(args, UnderRun); }

TEST(ServiceOptions, WithoutOptionsServesTheDefaults) {
  const Read r = ReadArgs({});
  ASSERT_EQ(r.command.kind, Command::Kind::Serve);
  const ServiceOptions& o = r.command.serve;
  EXPECT_EQ(o.pipeId, 0x0000D3E0u);
  EXPECT_EQ(o.suffix, "zendarix");
  EXPECT_EQ(o.functions.content, "C:\\run\\content\\");
  EXPECT_EQ(o.engine.folder, "C:\\run\\downloads\\");
  EXPECT_EQ(o.budgetBytes, size_t{256} << 20);
  EXPECT_EQ(o.functions.stallMs, 30000u);
  EXPECT_EQ(o.engine.stallMs, 30000u);
  EXPECT_EQ(o.functions.maxFetches, 8u);
  EXPECT_EQ(o.engine.maxDownloads, 5u);
  EXPECT_EQ(o.engine.maxQueued, 10000u);
  EXPECT_EQ(o.engine.retries, 5u);
  EXPECT_EQ(o.engine.retryTimeMs, 300000u);
  EXPECT_EQ(o.engine.retryDelayMs, 1000u);
  EXPECT_EQ(o.engine.keepPartialHours, 168u);
  EXPECT_FALSE(o.quiet || o.fromHostBlock || o.functions.hangWait);
  EXPECT_TRUE(o.faults.delays.empty());
  EXPECT_EQ(o.faults.busyMs, 0u);
  EXPECT_TRUE(o.faults.dropAfterRequest.Empty() && o.faults.dropMidReply.Empty() &&
              o.faults.shortReply.Empty() && o.faults.overlongHeader.Empty());
}

TEST(ServiceOptions, EachOptionLandsInItsRoom) {
  const Read r = ReadArgs({"--pipe-id", "0x1A2b", "--suffix", "s", "--content", "c\\",
                           "--downloads", "d", "--url-path", "http://h/", "--quiet", "--log", "f",
                           "--memory-budget", "16", "--stall-timeout", "2", "--max-fetches", "3",
                           "--max-downloads", "4", "--max-queued", "0", "--retries", "0",
                           "--retry-time", "7", "--retry-delay", "9", "--keep-partial", "2",
                           "--from-host-block", "--busy", "50", "--hang-wait", "--delay", "10=5",
                           "--delay", "all=7", "--drop-after-request", "2", "--drop-mid-reply",
                           "all", "--short-reply", "6", "--short-reply", "1",
                           "--overlong-header", "11"});
  ASSERT_EQ(r.command.kind, Command::Kind::Serve) << r.err;
  const ServiceOptions& o = r.command.serve;
  EXPECT_EQ(o.pipeId, 0x1A2Bu);
  EXPECT_EQ(o.suffix, "s");
  EXPECT_EQ(o.functions.content, "C:\\run\\c\\");  // a trailing "\" is not doubled
  EXPECT_EQ(o.engine.folder, "C:\\run\\d\\");
  EXPECT_EQ(o.functions.urlPath, "http://h/");
  EXPECT_TRUE(o.quiet && o.fromHostBlock && o.functions.hangWait);
  EXPECT_EQ(o.logFile, "f");
  EXPECT_EQ(o.budgetBytes, size_t{16} << 20);
  EXPECT_EQ(o.functions.stallMs, 2000u);
  EXPECT_EQ(o.engine.stallMs, 2000u);
  EXPECT_EQ(o.functions.maxFetches, 3u);
  EXPECT_EQ(o.engine.maxDownloads, 4u);
  EXPECT_EQ(o.engine.maxQueued, 0u);
  EXPECT_EQ(o.engine.retries, 0u);
  EXPECT_EQ(o.engine.retryTimeMs, 7000u);
  EXPECT_EQ(o.engine.retryDelayMs, 9u);
  EXPECT_EQ(o.engine.keepPartialHours, 2u);
  EXPECT_EQ(o.faults.busyMs, 50u);
  // The first delay that names a function counts.
  EXPECT_EQ(o.faults.DelayFor(10), 5u);
  EXPECT_EQ(o.faults.DelayFor(2), 7u);
  EXPECT_TRUE(o.faults.dropAfterRequest.Has(2));
  EXPECT_FALSE(o.faults.dropAfterRequest.Has(3));
  EXPECT_TRUE(o.faults.dropMidReply.Has(14));
  EXPECT_TRUE(o.faults.shortReply.Has(6) && o.faults.shortReply.Has(1));
  EXPECT_TRUE(o.faults.overlongHeader.Has(11));
}

TEST(ServiceOptions, ProxyAndTheHostsThatGoAroundIt) {
  const Read none = ReadArgs({});
  EXPECT_FALSE(none.command.serve.proxyGiven);  // the user's system settings
  const Read r = ReadArgs({"--proxy", "http://me:p%40ss@proxy.example:3128/", "--no-proxy",
                           "intranet.example, 10.0.0.0/8;<local>"});
  ASSERT_EQ(r.command.kind, Command::Kind::Serve) << r.err;
  const ServiceOptions& o = r.command.serve;
  EXPECT_TRUE(o.proxyGiven);
  EXPECT_EQ(o.proxy.host, "proxy.example");
  EXPECT_EQ(o.proxy.port, 3128);
  EXPECT_EQ(o.proxy.user, "me");
  EXPECT_EQ(o.proxy.password, "p@ss");
  EXPECT_TRUE(ProxyBypass::Parse(o.noProxy).Bypasses("a.intranet.example", 80));
  EXPECT_EQ(ReadArgs({"--proxy", "127.0.0.1:8080"}).command.serve.proxy.port, 8080);
}

// Whose password the proxy gets: the URL's own, else --proxy-password's
// (unprotected: "dpapi:b2s6..." is the test's "ok:s3cret", "ok:file"
// below), else ZX_PROXY_PASSWORD's; none without a user.
TEST(ServiceOptions, TheProxysPasswordIsTheUrlsThenTheProtectedOneThenTheEnvironments) {
  struct Case {
    std::vector<std::string> args;
    const char* environment;
    const char* password;
  };
  const std::string file = "dpapi:b2s6ZmlsZQ==";  // ok:file
  for (const Case& c : {Case{{"--proxy", "http://me:url@p.example:3128", "--proxy-password", file}, "env", "url"},
                        Case{{"--proxy", "http://me@p.example:3128", "--proxy-password", file}, "env", "file"},
                        Case{{"--proxy-password", file, "--proxy", "http://me@p.example:3128"}, nullptr, "file"},
                        Case{{"--proxy", "http://me@p.example:3128"}, "env", "env"},
                        Case{{"--proxy", "http://me@p.example:3128"}, nullptr, ""},
                        Case{{"--proxy", "http://p.example:3128"}, "env", ""}}) {
    const Read r = ReadArgs(c.args);
    ASSERT_EQ(r.command.kind, Command::Kind::Serve) << r.err;
    const ProxyServer proxy = ProxyWithPassword(r.command.serve, c.environment);
    EXPECT_EQ(proxy.password, c.password) << c.args[1] << " " << (c.environment ? c.environment : "(unset)");
    EXPECT_EQ(proxy.host, "p.example");
  }
}

TEST(ServiceOptions, AMistakenProxyNeverShowsItsPassword) {
  const Read r = ReadArgs({"--proxy", "http://me:hunter2@proxy.example:99999"});
  EXPECT_EQ(r.command.exitCode, 2);
  EXPECT_NE(r.err.find("the proxy's host or port is not valid"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
}

TEST(ServiceOptions, StopNamesTheServiceOfAPipeIdAndSuffix) {
  Read r = ReadArgs({"stop", "--pipe-id", "00ff", "--suffix", "x"});
  ASSERT_EQ(r.command.kind, Command::Kind::Stop);
  EXPECT_EQ(r.command.serve.pipeId, 0xFFu);
  EXPECT_EQ(r.command.serve.suffix, "x");
  r = ReadArgs({"stop"});
  ASSERT_EQ(r.command.kind, Command::Kind::Stop);
  EXPECT_EQ(r.command.serve.pipeId, 0x0000D3E0u);
  EXPECT_EQ(r.command.serve.suffix, "zendarix");
}

struct MistakeCase {
  const char* label;
  std::vector<std::string> args;
  const char* says;  // in the message
};
class ServiceOptionsMistake : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(ServiceOptionsMistake, IsRefusedWithExitCode2) {
  const Read r = ReadArgs(GetParam().args);
  EXPECT_EQ(r.command.kind, Command::Kind::Exit);
  EXPECT_EQ(r.command.exitCode, 2);
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Service, ServiceOptionsMistake,
    ::testing::Values(
        MistakeCase{"PipeIdTooLong", {"--pipe-id", "123456789"}, "expected up to 8 hexadecimal digits"},
        MistakeCase{"PipeIdNotHex", {"--pipe-id", "xyz"}, "got \"xyz\""},
        MistakeCase{"StopPipeIdNotHex", {"stop", "--pipe-id", "g"}, "got \"g\""},
        MistakeCase{"DelayWithoutTime", {"--delay", "3"}, "expected F=MS, got \"3\""},
        MistakeCase{"DelayEmptyTime", {"--delay", "3="}, "expected F=MS, got \"3=\""},
        MistakeCase{"DelayOfNoFunction", {"--delay", "x=4"}, "expected a function number or \"all\""},
        MistakeCase{"FunctionPast255", {"--drop-mid-reply", "256"}, "got \"256\""},
        MistakeCase{"BudgetBelow16", {"--memory-budget", "8"}, "--memory-budget"},
        MistakeCase{"NoTurns", {"--max-downloads", "0"}, "--max-downloads"},
        MistakeCase{"UnknownOption", {"--bogus"}, "--bogus"},
        MistakeCase{"FolderUnusable", {"--content", "nowhere"}, "cannot use \"nowhere\""},
        MistakeCase{"ProxyOfAnotherScheme", {"--proxy", "socks5://127.0.0.1:1080"}, "must be an http:// URL"},
        MistakeCase{"ProxyWithAPath", {"--proxy", "http://127.0.0.1:3128/x"}, "no path"},
        MistakeCase{"NoProxyOfNoHost", {"--no-proxy", "a.example, a b"}, "1 of its entries"},
        MistakeCase{"ProxyPasswordInClear",
                    {"--proxy", "http://me@127.0.0.1:3128", "--proxy-password", "hunter2"},
                    "--proxy-password: only a password protected by zx_service.exe protect-password is taken"},
        MistakeCase{"ProxyPasswordNotBase64",
                    {"--proxy", "http://me@127.0.0.1:3128", "--proxy-password", "dpapi:hunter2!"},
                    "--proxy-password: what follows \"dpapi:\" is not the Base64 protect-password prints"},
        MistakeCase{"ProxyPasswordDamaged",
                    {"--proxy", "http://me@127.0.0.1:3128", "--proxy-password", "dpapi:ZGFtYWdlZA=="},
                    "--proxy-password: cannot be unprotected (error 13): it was made on another machine or by "
                    "another program, or is damaged; make the line again with zx_service.exe protect-password"},
        MistakeCase{"ProxyPasswordForAProxyWithoutUser",
                    {"--proxy", "http://127.0.0.1:3128", "--proxy-password", "dpapi:b2s6czNjcmV0"},
                    "zx_service: --proxy-password: a password for no one: the proxy (--proxy, or the key "
                    "proxy) names no user; give it as http://USER@HOST:PORT\n"},
        MistakeCase{"ProxyPasswordWithoutProxy", {"--proxy-password", "dpapi:b2s6czNjcmV0"},
                    "zx_service: --proxy-password: a password for no one: no proxy is given"}),
    [](const ::testing::TestParamInfo<MistakeCase>& p) { return std::string(p.param.label); });

TEST(ServiceOptions, HelpIsExitCode0) {
  const Read r = ReadArgs({"--help"});
  EXPECT_EQ(r.command.kind, Command::Kind::Exit);
  EXPECT_EQ(r.command.exitCode, 0);
  EXPECT_NE(r.out.find("--max-downloads"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stop"), std::string::npos);
}

TEST(ServiceOptions, PipeNameOfAnIdAndAPlainSuffix) {
  EXPECT_EQ(PipeName(0xD3E0, "zendarix"), "\\\\.\\pipe\\VELDA_FIFDL_PIPE_0000D3E0_zendarix");
  EXPECT_EQ(PipeName(0, "a/b"), "");
  EXPECT_EQ(PipeName(0, ".."), "");
  EXPECT_EQ(PipeName(0, std::string(64, 's')), "");
  EXPECT_NE(PipeName(0, std::string(63, 's')), "");
}

}  // namespace
