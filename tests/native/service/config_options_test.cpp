// zx_service.exe's config file (--config) as the command line reads it,
// natively, on files of the test's own: good files and where their keys
// land, relative paths placed in the file's folder, the command line
// winning, a table of bad files with the exact message and exit code, and
// `config` saying where each setting came from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "read_command_line.h"
#include "service/config_file.h"
#include "service/options.h"
#include "service/proxy_password.h"

namespace {

using namespace zxservice;

// The test's folder: a file of the test is "<folder>NAME".
std::string Folder() {
  static const std::string folder = [] {
    std::string f = ::testing::TempDir() + "zx_config_" + std::to_string(getpid()) + "/";
    mkdir(f.c_str(), 0700);
    return f;
  }();
  return folder;
}

std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = Folder() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Paths made absolute as under the current folder /run/ (an absolute one stays).
bool UnderRun(const std::string& path, std::string* absolute) {
  if (path == "nowhere") return false;
  *absolute = !path.empty() && path[0] == '/' ? path : "/run/" + path;
  return true;
}

using servicetest::Read;

Read ReadArgs(const std::vector<std::string>& args) { return servicetest::ReadArgs(args, UnderRun); }

TEST(ServiceConfigFile, EveryOptionIsAKey) {
  const std::string file = WriteFile("all.toml",
                                     "# the service of the test\n"
                                     "pipe-id = \"00001234\"\n"
                                     "suffix = 'cfg'\n"
                                     "max-downloads = 64\n"
                                     "max-queued = 2000\n"
                                     "memory-budget = 512\n"
                                     "stall-timeout = 12\n"
                                     "retries = 3\n"
                                     "retry-time = 60\n"
                                     "quiet = true\n"
                                     "url-path = \"http://127.0.0.1:8000/pub/\"\n"
                                     "log-size = 1M\n"
                                     "log-files = 3\n"
                                     "delay = [\"10=5\", \"all=7\"]\n"
                                     "short-reply = [6,\n"
                                     "  1]\n");
  const Read r = ReadArgs({"--config", file});
  ASSERT_EQ(r.command.kind, Command::Kind::Serve) << r.err;
  const ServiceOptions& o = r.command.serve;
  EXPECT_EQ(r.command.configFile, file);
  EXPECT_EQ(o.pipeId, 0x1234u);
  EXPECT_EQ(o.suffix, "cfg");
  EXPECT_EQ(o.engine.maxDownloads, 64u);
  EXPECT_EQ(o.engine.maxQueued, 2000u);
  EXPECT_EQ(o.budgetBytes, size_t{512} << 20);
  EXPECT_EQ(o.engine.stallMs, 12000u);
  EXPECT_EQ(o.engine.retries, 3u);
  EXPECT_EQ(o.engine.retryTimeMs, 60000u);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.functions.urlPath, "http://127.0.0.1:8000/pub/");
  EXPECT_EQ(o.logFileBytes, uint64_t{1} << 20);
  EXPECT_EQ(o.logFiles, 3u);
  EXPECT_EQ(o.faults.DelayFor(10), 5u);
  EXPECT_EQ(o.faults.DelayFor(2), 7u);
  EXPECT_TRUE(o.faults.shortReply.Has(6) && o.faults.shortReply.Has(1));
  // Folders given nowhere are the file's folder's, not the current one's.
  EXPECT_EQ(o.functions.content, Folder() + "content\\");
  EXPECT_EQ(o.engine.folder, Folder() + "downloads\\");
}

TEST(ServiceConfigFile, RelativePathsAreTheFilesFolders) {
  const std::string file = WriteFile("paths.toml",
                                     "downloads = dl\n"
                                     "content = \"site/www\"\n"
                                     "log = 'logs/zx.log'\n");
  const Read r = ReadArgs({"--config", file});
  ASSERT_EQ(r.command.kind, Command::Kind::Serve) << r.err;
  EXPECT_EQ(r.command.serve.engine.folder, Folder() + "dl\\");
  EXPECT_EQ(r.command.serve.functions.content, Folder() + "site/www\\");
  EXPECT_EQ(r.command.serve.logFile, Folder() + "logs/zx.log");
  // An absolute one stays as it is; on the command line a relative one is
  // the current folder's, as before.
  const std::string absolute = WriteFile("absolute.toml", "downloads = \"/srv/dl\"\nlog = 'C:\\zx\\zx.log'\n");
  const Read a = ReadArgs({"--config", absolute, "--content", "c"});
  ASSERT_EQ(a.command.kind, Command::Kind::Serve) << a.err;
  EXPECT_EQ(a.command.serve.engine.folder, "/srv/dl\\");
  EXPECT_EQ(a.command.serve.logFile, "C:\\zx\\zx.log");
  EXPECT_EQ(a.command.serve.functions.content, "/run/c\\");
}

// The line protect-password prints, pasted into a file under the proxy's
// user, is the password the service gets ("ok:s3cret" unprotects as s3cret).
TEST(ServiceConfigFile, TheLineProtectPasswordPrintsGivesTheProxysPassword) {
  const std::string line = ProtectedPasswordLine("ok:s3cret");
  EXPECT_EQ(line, "proxy-password = \"dpapi:b2s6czNjcmV0\"");
  const std::string file = WriteFile("protected.toml", "proxy = 'http://me@127.0.0.1:3128'\n" + line + "\n");
  const Read r = ReadArgs({"--config", file});
  ASSERT_EQ(r.command.kind, Command::Kind::Serve) << r.err;
  EXPECT_EQ(ProxyWithPassword(r.command.serve, "from the environment").password, "s3cret");
  // What protect-password takes of its standard input: the first line.
  for (const char* text : {"s3cret", "s3cret\n", "s3cret\r\n", "s3cret\r\nmore\r\n"}) EXPECT_EQ(FirstLine(text), "s3cret");
  EXPECT_EQ(FirstLine("\r\ns3cret"), "");
  EXPECT_EQ(FirstLine("a b\rc \n"), "a b\rc ");
}

TEST(ServiceConfigFile, ConfigNeverShowsAProxysPasswordNorItsProtectedForm) {
  const std::string file = WriteFile("proxy.toml",
                                     "proxy = 'http://me@127.0.0.1:3128'\n"
                                     "proxy-password = \"dpapi:b2s6czNjcmV0\"\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "--config", file},
        std::vector<std::string>{"config", "--proxy", "http://me:s3cret@127.0.0.1:3128"}}) {
    const Read r = ReadArgs(args);
    ASSERT_EQ(r.command.kind, Command::Kind::Config) << r.err;
    const bool fromFile = args[1] == "--config";
    bool shown = false;
    for (const std::string& line : SettingsLines(file, r.command.settings)) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      EXPECT_EQ(line.find("b2s6czNjcmV0"), std::string::npos) << line;
      if (line.compare(0, 8, "proxy = ") == 0) EXPECT_EQ(line.substr(0, 40), "proxy = \"http://me:***@127.0.0.1:3128\"  ");
      if (line.compare(0, 17, "proxy-password = ") == 0) {
        shown = true;
        EXPECT_EQ(line.substr(0, 22), fromFile ? "proxy-password = \"***\"" : "proxy-password = \"\"   ") << line;
        if (fromFile) EXPECT_NE(line.find("# " + file + " line 2"), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(shown);
  }
}

TEST(ServiceConfigFile, TheCommandLineWins) {
  const std::string file = WriteFile("wins.toml", "max-downloads = 64\nretries = 3\nquiet = false\n");
  const Read r = ReadArgs({"--max-downloads", "7", "--config", file, "--quiet"});
  ASSERT_EQ(r.command.kind, Command::Kind::Serve) << r.err;
  EXPECT_EQ(r.command.serve.engine.maxDownloads, 7u);
  EXPECT_EQ(r.command.serve.engine.retries, 3u);
  EXPECT_TRUE(r.command.serve.quiet);
}

TEST(ServiceConfigFile, ConfigSaysWhereEachSettingCameFrom) {
  const std::string file = WriteFile("shown.toml",
                                     "; an INI comment\n"
                                     "\n"
                                     "max-downloads = 64\n"
                                     "downloads = dl\n"
                                     "delay = [\"2=100\"]\n"
                                     "hang-wait = false\n");
  const Read r = ReadArgs({"config", "--config", file, "--retries", "2", "--quiet"});
  ASSERT_EQ(r.command.kind, Command::Kind::Config) << r.err;
  const auto find = [&r](const std::string& key) {
    for (const Setting& s : r.command.settings) {
      if (s.key == key) return s;
    }
    return Setting{key, "(missing)", "(missing)"};
  };
  // Key, value, source ("" for a source not checked).
  const std::vector<Setting> expected{
      {"max-downloads", "64", file + " line 3"},
      {"downloads", "\"" + Folder() + "dl\\\"", file + " line 4"},
      {"delay", "[\"2=100\"]", file + " line 5"},
      {"retries", "2", "command line"},
      {"quiet", "true", "command line"},
      {"max-queued", "10000", "default"},
      {"hang-wait", "false", file + " line 6"},
      {"from-host-block", "false", "default"},
      {"short-reply", "[]", ""},
      {"url-path", "\"\"", ""},
      {"content", "\"" + Folder() + "content\\\"", "default"},
      {"log-size", "10485760", ""},
  };
  for (const Setting& e : expected) {
    const Setting got = find(e.key);
    EXPECT_EQ(got.value, e.value) << e.key;
    if (!e.source.empty()) EXPECT_EQ(got.source, e.source) << e.key;
  }
  // Every option of the service is a setting, --help and --config aside.
  EXPECT_EQ(find("help").source, "(missing)");
  EXPECT_EQ(find("config").source, "(missing)");
  EXPECT_EQ(find("proxy").source, "default");
  EXPECT_EQ(find("user-folders").value, "false");
  std::set<std::string> keys;
  for (const Setting& setting : r.command.settings) EXPECT_TRUE(keys.insert(setting.key).second) << setting.key;

  const std::vector<std::string> lines = SettingsLines(file, r.command.settings);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "# config file " + file);
  // KEY = VALUE, then its source, every source in one column.
  const size_t column = lines[1].find("  # ");
  ASSERT_NE(column, std::string::npos) << lines[1];
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("# "), column + 2) << lines[i];
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "max-downloads = 64" + std::string(column - 18, ' ') + "  # " + file + " line 3"),
            lines.end());
}

// A file that stops the start: what it holds, the message (after
// "zx_service: config file FILE"; "{folder}" is the file's folder), all
// with exit code 2, whatever the verb that reads it.
struct BadFile {
  const char* label;
  const char* text;
  const char* says;
};
class ServiceConfigFileBad : public ::testing::TestWithParam<BadFile> {};

TEST_P(ServiceConfigFileBad, StopsTheStartWithFileLineAndKey) {
  const std::string file = WriteFile(std::string(GetParam().label) + ".toml", GetParam().text);
  for (const char* verb : {"", "config", "install", "service"}) {
    std::vector<std::string> args{"--config", file};
    if (*verb != '\0') args.insert(args.begin(), verb);
    const Read r = ReadArgs(args);
    EXPECT_EQ(r.command.kind, Command::Kind::Exit) << verb;
    EXPECT_EQ(r.command.exitCode, 2) << verb;
    std::string says = GetParam().says;
    const size_t folder = says.find("{folder}");
    if (folder != std::string::npos) says.replace(folder, 8, Folder());
    EXPECT_EQ(r.err, "zx_service: config file " + file + says + "\n") << verb;
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Service, ServiceConfigFileBad,
    ::testing::Values(
        BadFile{"UnknownKey", "retries = 2\nmax-downlods = 3\n",
                ", line 2, key \"max-downlods\": no such key (the keys are the options of zx_service.exe --help, without --)"},
        BadFile{"ValueOutOfRange", "memory-budget = 8\n",
                ", line 1, key \"memory-budget\": Value 8 not in range 16 to 1024"},
        BadFile{"ValueNotANumber", "\n\nretries = many\n",
                ", line 3, key \"retries\": Value many not in range 0 to 100"},
        BadFile{"PipeIdNotHex", "pipe-id = \"xyz\"\n",
                ", line 1, key \"pipe-id\": expected up to 8 hexadecimal digits, got \"xyz\""},
        BadFile{"FlagNeitherTrueNorFalse", "quiet = maybe\n",
                ", line 1, key \"quiet\": Could not convert: --quiet = maybe"},
        BadFile{"TwoValuesForOne", "retries = [1, 2]\n",
                ", line 1, key \"retries\": At Most 1 required but received 2"},
        BadFile{"CertificatesMissing", "ca-file = none.pem\n", ", line 1, key \"ca-file\": File does not exist: {folder}none.pem"},
        BadFile{"DriveRelativeFolder", "downloads = \"D:dl\"\n",
                ", line 1, key \"downloads\": \"D:dl\" is relative to the current folder of drive D:, which a service does not have: give D:\\... or a path relative to the config file"},
        BadFile{"KeyTwice", "retries = 1\nquiet = true\nretries = 2\n",
                ", line 3, key \"retries\": given twice (first on line 1)"},
        BadFile{"Section", "retries = 1\n[service]\nquiet = true\n",
                ", line 2: [service]: the file has no sections: write every key at its top, before any ["},
        BadFile{"ConfigInConfig", "config = other.toml\n",
                ", line 1, key \"config\": cannot be given in a config file"},
        BadFile{"DottedKey", "service.retries = 1\n",
                ", line 1, key \"service.retries\": no such key (the keys are the options of zx_service.exe --help, without --)"},
        BadFile{"NoKey", "= 5\n",
                ", line 1: = 5: not KEY = VALUE"},
        BadFile{"ArrayNotClosed", "delay = [\"2=1\",\n\"3=4\"\n",
                ", line 1: the array that begins there is not closed with ]"},
        BadFile{"ProxyPasswordInTheUrl", "retries = 1\nproxy = 'http://me:s3cret@127.0.0.1:3128'\n",
                ", line 2, key \"proxy\": a password in clear in the file: give the user only "
                "(http://USER@HOST:PORT) and its password protected, as the line that zx_service.exe "
                "protect-password prints (proxy-password = \"dpapi:...\")"},
        BadFile{"ProxyPasswordInClear", "proxy = 'http://me@127.0.0.1:3128'\nproxy-password = s3cret\n",
                ", line 2, key \"proxy-password\": only a password protected by zx_service.exe "
                "protect-password is taken (\"dpapi:...\", as it prints it), never one in clear"},
        BadFile{"ProxyPasswordDamaged",
                "proxy = 'http://me@127.0.0.1:3128'\nproxy-password = \"dpapi:ZGFtYWdlZA==\"\n",
                ", line 2, key \"proxy-password\": cannot be unprotected (error 13): it was made on "
                "another machine or by another program, or is damaged; make the line again with "
                "zx_service.exe protect-password on this machine"},
        BadFile{"ProxyPasswordForNoOne",
                "proxy = 'http://127.0.0.1:3128'\n\nproxy-password = \"dpapi:b2s6czNjcmV0\"\n",
                ", line 3, key \"proxy-password\": a password for no one: the proxy (--proxy, or the "
                "key proxy) names no user; give it as http://USER@HOST:PORT"}),
    [](const ::testing::TestParamInfo<BadFile>& p) { return std::string(p.param.label); });

TEST(ServiceConfigFile, AFileThatCannotBeReadStopsTheStart) {
  const Read r = ReadArgs({"--config", Folder() + "none.toml"});
  EXPECT_EQ(r.command.kind, Command::Kind::Exit);
  EXPECT_EQ(r.command.exitCode, 2);
  EXPECT_EQ(r.err, "zx_service: config file " + Folder() + "none.toml: cannot be read: No such file or directory\n");
  const Read folder = ReadArgs({"--config", Folder()});
  EXPECT_EQ(folder.command.exitCode, 2);
  EXPECT_EQ(folder.err, "zx_service: config file " + Folder() + ": cannot be read: Is a directory\n");
}


TEST(ServiceInstallOptions, TheRegisteredCommandLineHasEveryOptionGivenWithAbsolutePaths) {
  const Read r = ReadArgs({"install", "--name", "zxa", "--start", "demand", "--max-downloads", "9",
                           "--downloads", "d", "--log", "l.log", "--quiet", "--delay", "2=5",
                           "--delay", "3=1"});
  ASSERT_EQ(r.command.kind, Command::Kind::Install) << r.err;
  const ControlRequest& c = r.command.control;
  EXPECT_EQ(c.name, "zxa");
  EXPECT_TRUE(c.nameGiven);
  EXPECT_FALSE(c.autoStart);
  EXPECT_EQ(c.account, "NT SERVICE\\zxa");
  // Without a config file, the folders and the log it was not given are
  // pinned where they would be now: the service's own current folder is
  // the system's.
  EXPECT_EQ(c.arguments,
            (std::vector<std::string>{"service", "--name", "zxa", "--downloads", "/run/d", "--quiet",
                                      "--log", "/run/l.log", "--max-downloads", "9", "--delay", "2=5",
                                      "--delay", "3=1", "--content", "/run/content"}));
  const Read d = ReadArgs({"install"});
  ASSERT_EQ(d.command.kind, Command::Kind::Install) << d.err;
  EXPECT_EQ(d.command.control.name, "zx_service");
  EXPECT_TRUE(d.command.control.autoStart);
  EXPECT_EQ(d.command.control.arguments,
            (std::vector<std::string>{"service", "--name", "zx_service", "--content", "/run/content",
                                      "--downloads", "/run/downloads", "--log", "/run/zx_service.log"}));
}

TEST(ServiceInstallOptions, WithAConfigFileTheFileDecidesWhatTheCommandLineDoesNotGive) {
  const std::string file = WriteFile("install.toml", "max-downloads = 64\nlog = zx.log\n");
  const Read r = ReadArgs({"install", "--config", file, "--retries", "1"});
  ASSERT_EQ(r.command.kind, Command::Kind::Install) << r.err;
  EXPECT_EQ(r.command.control.arguments,
            (std::vector<std::string>{"service", "--name", "zx_service", "--config", file, "--retries", "1"}));
  // The service so started logs where the file says, or beside the file.
  const Read s = ReadArgs({"service", "--name", "zxa", "--config", file});
  ASSERT_EQ(s.command.kind, Command::Kind::RunService) << s.err;
  EXPECT_EQ(s.command.serve.logFile, Folder() + "zx.log");
  EXPECT_EQ(s.command.serve.engine.maxDownloads, 64u);
  // One service for every user: each may use the pipe, each has a folder.
  EXPECT_TRUE(s.command.serve.engine.userFolders);
  EXPECT_EQ(s.command.serve.allow, (std::vector<std::string>{"S-1-5-11"}));
  EXPECT_FALSE(r.command.serve.engine.userFolders);
  const std::string bare = WriteFile("bare.toml", "retries = 1\n");
  const Read b = ReadArgs({"service", "--name", "zxa", "--config", bare});
  ASSERT_EQ(b.command.kind, Command::Kind::RunService) << b.err;
  EXPECT_EQ(b.command.serve.logFile, Folder() + "zxa.log");
}

TEST(ServiceInstallOptions, TheAccountIsTheServicesOwnOrOneOfTheSystems) {
  struct Case {
    const char* asked;
    const char* registered;
  };
  for (const Case& c : {Case{"LocalSystem", "LocalSystem"}, Case{"nt authority\\system", "LocalSystem"},
                        Case{"LocalService", "NT AUTHORITY\\LocalService"},
                        Case{"NT AUTHORITY\\NetworkService", "NT AUTHORITY\\NetworkService"},
                        Case{"NT SERVICE\\ZX_SERVICE", "NT SERVICE\\zx_service"}}) {
    const Read r = ReadArgs({"install", "--account", c.asked});
    ASSERT_EQ(r.command.kind, Command::Kind::Install) << c.asked << r.err;
    EXPECT_EQ(r.command.control.account, c.registered) << c.asked;
  }
  const Read r = ReadArgs({"install", "--account", "bob"});
  EXPECT_EQ(r.command.kind, Command::Kind::Exit);
  EXPECT_EQ(r.command.exitCode, 2);
  EXPECT_EQ(r.err,
            "zx_service: install --account bob: the service serves every user of the machine on one "
            "pipe, and ZENDARIX.DLL in a host talks only to a server that runs as the host's own "
            "user, SYSTEM, LocalService, NetworkService or a service account (NT SERVICE\\...): "
            "under bob it would be refused by every other user's host. Leave --account out (the "
            "service's own account, NT SERVICE\\zx_service), or give LocalSystem, LocalService or "
            "NetworkService\n");
  const Read other = ReadArgs({"install", "--account", "NT SERVICE\\another"});
  EXPECT_EQ(other.command.exitCode, 2);
}

TEST(ServiceInstallOptions, WhatAServiceCannotBeGivenIsRefused) {
  const Read block = ReadArgs({"install", "--from-host-block"});
  EXPECT_EQ(block.command.exitCode, 2);
  EXPECT_EQ(block.err,
            "zx_service: install: --from-host-block: a service the control manager starts inherits no "
            "host block; give --pipe-id and --suffix\n");
  // A password on the registered command line would be anyone's to read:
  // it belongs in the config file, protected.
  const Read secret = ReadArgs({"install", "--proxy", "http://u:secret@127.0.0.1:3128"});
  EXPECT_EQ(secret.command.exitCode, 2);
  EXPECT_EQ(secret.err.find("secret"), std::string::npos) << secret.err;
  EXPECT_NE(secret.err.find("zx_service: install: --proxy: a password on the service's command line"),
            std::string::npos)
      << secret.err;
  EXPECT_EQ(secret.err,
            "zx_service: install: --proxy: a password on the service's command line can be read by "
            "whoever may query the service: give --proxy the user only (http://USER@HOST:PORT) and the "
            "password in the config file, as the line zx_service.exe protect-password prints "
            "(proxy-password = \"dpapi:...\")\n");
  // So would a protected one, which any process of the machine can unprotect.
  const Read protectedOne = ReadArgs(
      {"install", "--proxy", "http://u@127.0.0.1:3128", "--proxy-password", "dpapi:b2s6czNjcmV0"});
  EXPECT_EQ(protectedOne.command.exitCode, 2);
  EXPECT_EQ(protectedOne.err,
            "zx_service: install: --proxy-password: the service's command line can be read by whoever "
            "may query the service, and a password protected for this machine can be unprotected by "
            "any of its processes: give proxy-password in the config file (--config), which only the "
            "administrators and the service should read\n");
  const std::string file = WriteFile("install-proxy.toml",
                                     "proxy = 'http://u@127.0.0.1:3128'\nproxy-password = \"dpapi:b2s6czNjcmV0\"\n");
  const Read inFile = ReadArgs({"install", "--config", file});
  ASSERT_EQ(inFile.command.kind, Command::Kind::Install) << inFile.err;
  EXPECT_EQ(inFile.command.control.arguments,
            (std::vector<std::string>{"service", "--name", "zx_service", "--config", file}));
  const Read proxy = ReadArgs({"install", "--proxy", "http://127.0.0.1:3128"});
  ASSERT_EQ(proxy.command.kind, Command::Kind::Install) << proxy.err;
  const Read name = ReadArgs({"install", "--name", "a\\b"});
  EXPECT_EQ(name.command.exitCode, 2);
  EXPECT_NE(name.err.find("zx_service: --name: "), std::string::npos) << name.err;
  EXPECT_EQ(ReadArgs({"install", "--start", "sometimes"}).command.exitCode, 2);
}

TEST(ServiceVerbOptions, EachVerbReadsItsOwn) {
  Read r = ReadArgs({"uninstall", "--name", "zxa"});
  EXPECT_EQ(r.command.kind, Command::Kind::Uninstall);
  EXPECT_EQ(r.command.control.name, "zxa");
  r = ReadArgs({"start"});
  EXPECT_EQ(r.command.kind, Command::Kind::Start);
  EXPECT_EQ(r.command.control.name, "zx_service");
  EXPECT_FALSE(r.command.control.nameGiven);
  r = ReadArgs({"status", "--json", "--watch", "--suffix", "s", "--pipe-id", "12"});
  EXPECT_EQ(r.command.kind, Command::Kind::Status);
  EXPECT_TRUE(r.command.control.json && r.command.control.watch);
  EXPECT_EQ(r.command.serve.pipeId, 0x12u);
  EXPECT_EQ(r.command.serve.suffix, "s");
  r = ReadArgs({"stop", "--name", "zxa"});
  EXPECT_EQ(r.command.kind, Command::Kind::Stop);
  EXPECT_TRUE(r.command.control.nameGiven);
  r = ReadArgs({"protect-password"});
  EXPECT_EQ(r.command.kind, Command::Kind::ProtectPassword);
  r = ReadArgs({"protect-password", "--help"});
  EXPECT_EQ(r.command.exitCode, 0);
  EXPECT_NE(r.out.find("proxy-password = \"dpapi:...\""), std::string::npos) << r.out;
  // The service's options belong to the verbs that serve or register.
  // Nothing after it, and what came is not repeated: it may be the password.
  r = ReadArgs({"protect-password", "hunter2"});
  EXPECT_EQ(r.command.exitCode, 2);
  EXPECT_EQ(r.err,
            "zx_service: protect-password takes nothing after it: it reads the password from standard "
            "input, never from the command line (which other programs can read)\n");
  EXPECT_EQ(ReadArgs({"protect-password", "--proxy", "http://u@127.0.0.1:3128"}).command.exitCode, 2);
  EXPECT_EQ(ReadArgs({"start", "--max-downloads", "3"}).command.exitCode, 2);
  EXPECT_EQ(ReadArgs({"status", "--config", "x"}).command.exitCode, 2);
}

TEST(ServiceLogOptions, SizesTakeUnitsWithinTheirBounds) {
  Read r = ReadArgs({"--log", "f", "--log-size", "64K", "--log-files", "1"});
  ASSERT_EQ(r.command.kind, Command::Kind::Serve) << r.err;
  EXPECT_EQ(r.command.serve.logFileBytes, 65536u);
  EXPECT_EQ(r.command.serve.logFiles, 1u);
  r = ReadArgs({"--log-size", "2M"});
  EXPECT_EQ(r.command.serve.logFileBytes, 2u << 20);
  r = ReadArgs({});
  EXPECT_EQ(r.command.serve.logFileBytes, 10u << 20);
  EXPECT_EQ(r.command.serve.logFiles, 5u);
  for (const char* bad : {"10", "2G", "lots"}) {
    r = ReadArgs({"--log-size", bad});
    EXPECT_EQ(r.command.exitCode, 2) << bad;
    EXPECT_NE(r.err.find("--log-size"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadArgs({"--log-files", "0"}).command.exitCode, 2);
  EXPECT_EQ(ReadArgs({"--log-files", "101"}).command.exitCode, 2);
}


TEST(ServiceModeOptions, AServiceThatCannotStartStillNamesTheLogToSayWhyIn) {
  // The file's log key, when the file got that far; else NAME.log beside it.
  const std::string logged = WriteFile("logged.toml", "log = 'why.log'\nretries = many\n");
  Read r = ReadArgs({"service", "--name", "zxa", "--config", logged});
  EXPECT_EQ(r.command.kind, Command::Kind::Exit);
  EXPECT_EQ(r.command.exitCode, 2);
  EXPECT_EQ(r.command.control.name, "zxa");
  EXPECT_EQ(r.command.serve.logFile, Folder() + "why.log");
  const std::string bare = WriteFile("unlogged.toml", "[x]\n");
  r = ReadArgs({"service", "--name", "zxa", "--config", bare});
  EXPECT_EQ(r.command.serve.logFile, Folder() + "zxa.log");
  // The command line's --log, also past a mistake in the command line.
  r = ReadArgs({"service", "--name=zxb", "--log", "l.log", "--bogus"});
  EXPECT_EQ(r.command.exitCode, 2);
  EXPECT_EQ(r.command.control.name, "zxb");
  EXPECT_EQ(r.command.serve.logFile, "/run/l.log");
  // Not a service: nothing of that.
  r = ReadArgs({"--config", bare, "--log", "l.log"});
  EXPECT_EQ(r.command.serve.logFile, "");
}

}  // namespace
