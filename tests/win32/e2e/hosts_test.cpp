// Hosts and users of one service kept apart, end to end from hosts through
// the library: the test process is one host, zxhost in processes of its
// own the others (rig::ChildHost). A URL path is its own process's; a
// host's function 13 cancels only its own downloads; another user's
// download is unknown. Users, integrity levels and AppContainers cannot be
// made under Wine: the tests that need them run the service's tests' build
// (zx_service_tokens.exe), which takes the tokens of the clients a test
// names from a file (tests/win32/service_tokens/injected_tokens.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "pipe_server/pipe_server.h"
#include "rig/child_host.h"
#include "rig/log_files.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "service/access.h"
#include "service/status_client.h"
#include "service/status_report.h"
#include "wire/frame.h"
#include "wire/values.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kOtherUser[] = "S-1-5-21-7-7-7-1002";

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// The number zxhost printed for its first download ("download 3 started: ...").
uint32_t StartedNumber(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("download (\\d+) started"))) return 0;
  return static_cast<uint32_t>(std::stoul(m[1]));
}

// Function 11 by hand, from this process: the status and value.
std::pair<uint32_t, uint32_t> RawWait(const std::string& pipe, uint32_t number) {
  std::vector<uint8_t> reply;
  std::vector<uint8_t> body = e2e::Le32({0, 0, number, 0, 0});
  if (!e2e::RawExchange(pipe, 11, static_cast<uint32_t>(body.size()), body, &reply) ||
      reply.size() < 8)
    return {UINT32_MAX, UINT32_MAX};
  return {GetU32(reply.data()), GetU32(reply.data() + 4)};
}

// The test's host, and the service (zx_service_tokens.exe when the test
// names tokens), with other hosts in processes of their own.
class E2EHosts : public e2e::HostTest {
 protected:
  // The clients' tokens zx_service_tokens.exe is to see: lines of "KEY USER
  // INTEGRITY APPCONTAINER" (before the service starts: it inherits the
  // variable; the file is read at every client).
  void NameTokens(const std::vector<std::string>& lines) {
    const std::string path = env.scratch() + "tokens.txt";
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    ASSERT_TRUE(rig::WriteWholeFile(path, text));
    SetEnvironmentVariableA("ZX_TEST_CLIENT_TOKENS", path.c_str());
  }
  // zxhost COMMAND in a process of its own, waited for; its output.
  std::string Zxhost(const std::vector<std::string>& command, DWORD* exitCode = nullptr) {
    rig::ChildHost host(env, command, std::to_string(++hosts_));
    const DWORD code = host.Wait(e2e::kBoundMs);
    if (exitCode != nullptr) *exitCode = code;
    return host.Output();
  }

 private:
  int hosts_ = 0;
};

// One host sets its URL path; another host's relative fetch and download
// still come from the service's own, and the first host's from its own.
TEST_F(E2EHosts, AUrlPathIsTheProcesssThatSetIt) {
  http.Serve("/default/note.txt", "from the default");
  http.Serve("/mine/note.txt", "from this host's own");
  StartService({"--url-path " + http.Url("/default/")});
  ASSERT_EQ(lib.setUrlPath(0, http.Url("/mine/").c_str()), wire::kResultOk);
  EXPECT_EQ(e2e::Fetch(lib.getData, lib, "note.txt").bytes, "from this host's own");

  const std::string out = env.scratch() + "note.txt";
  DWORD code = 0;
  const std::string fetched = Zxhost({"get-data", "note.txt", "-o", out}, &code);
  EXPECT_EQ(code, 0u) << fetched;
  std::string bytes;
  ASSERT_TRUE(rig::ReadWholeFile(out, &bytes));
  EXPECT_EQ(bytes, "from the default");
  const std::string downloaded = Zxhost({"download", "note.txt", "--wait"}, &code);
  EXPECT_EQ(code, 0u) << downloaded;
  ASSERT_TRUE(rig::ReadWholeFile(service->downloads() + "note.txt", &bytes));
  EXPECT_EQ(bytes, "from the default");

  // This host's relative download comes from its own path.
  const DWORD mine = Start("note.txt");
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{mine, wire::kDownloadOk}));
  ASSERT_TRUE(rig::ReadWholeFile(FileName(mine), &bytes));
  EXPECT_EQ(bytes, "from this host's own");
  EXPECT_TRUE(service->Logged("SetURLPath kind 0 \"" + http.Url("/mine/") + "\" for process " +
                              std::to_string(GetCurrentProcessId()) + " -> result 0 (ok)"));

  // A host that sets one and ends: its path goes with it.
  rig::ChildHost setter(env, {"set-url-path", "1", http.Url("/mine/")}, "setter");
  EXPECT_EQ(setter.Wait(e2e::kBoundMs), 0u) << setter.Output();
  EXPECT_TRUE(service->AwaitLogged("process " + std::to_string(setter.pid()) +
                                   " ended: its URL path is forgotten"));
}

// Function 13 of another host cancels nothing of this one's; this host's own
// cancels its own.
TEST_F(E2EHosts, CancelAllCancelsOnlyTheCallersDownloads) {
  rig::HttpResource slow;
  slow.content = rig::HttpContent::Generated(41, 200000);
  slow.pieceSize = 20000;
  slow.pieceDelayMs = 200;
  http.Serve("/s/one.bin", slow);
  http.Serve("/s/two.bin", slow);
  StartService();
  const DWORD one = Start(http.Url("/s/one.bin"));
  const DWORD two = Start(http.Url("/s/two.bin"));
  ASSERT_NE(one, 0u);
  ASSERT_NE(two, 0u);
  DWORD code = 0;
  EXPECT_THAT(Zxhost({"cancel-all"}, &code), HasSubstr("Tx_OleURLCanselDownloadAll() = 1"));
  EXPECT_EQ(code, 0u);
  EXPECT_THAT(window.Queued(), ::testing::IsEmpty());
  EXPECT_TRUE(service->Logged("fn 13 CancelDownloadAll -> 1 (every running download of process "));
  // Both run on, to their end.
  std::map<WPARAM, LPARAM> ended;
  for (const rig::Completion& c : window.Await(2, 60000)) ended[c.number] = c.outcome;
  EXPECT_EQ(ended[one], static_cast<LPARAM>(wire::kDownloadOk));
  EXPECT_EQ(ended[two], static_cast<LPARAM>(wire::kDownloadOk));

  const DWORD three = Start(http.Url("/s/one.bin"));
  ASSERT_NE(three, 0u);
  EXPECT_EQ(lib.cancelAll(), wire::kOleDone);
  EXPECT_THAT(window.Await(1), ElementsAre(rig::Completion{three, wire::kDownloadCancelled}));
}

// A download belongs to the user who started it: to a client of another
// user its number names nothing (functions 11, 12, 14), for its own user's
// clients it is there.
TEST_F(E2EHosts, ADownloadOfAnotherUserIsUnknown) {
  http.Serve("/u/theirs.txt", "another user's");
  rig::HttpResource slow;
  slow.content = rig::HttpContent::Generated(42, 100000);
  slow.pieceSize = 10000;
  slow.pieceDelayMs = 200;
  http.Serve("/u/mine.bin", slow);
  // Every zxhost process runs as another user.
  NameTokens({std::string("zxhost.exe ") + kOtherUser + " 8192 0"});
  StartService({}, "zx_service_tokens.exe");
  DWORD code = 0;
  const std::string started = Zxhost({"download", http.Url("/u/theirs.txt"), "--wait"}, &code);
  ASSERT_EQ(code, 0u) << started;
  const uint32_t theirs = StartedNumber(started);
  ASSERT_NE(theirs, 0u) << started;
  // This host's user: unknown.
  EXPECT_EQ(FileName(theirs), "");
  EXPECT_EQ(lib.cancel(theirs), 0u);
  EXPECT_EQ(RawWait(env.pipeName(), theirs),
            std::make_pair(uint32_t{wire::kStatusUnknownDownload}, uint32_t{0}));
  // Its own user's other process: there.
  EXPECT_THAT(Zxhost({"file-name", std::to_string(theirs)}, &code),
              HasSubstr("download " + std::to_string(theirs) + ": " + service->downloads() +
                        "theirs.txt"));
  EXPECT_EQ(code, 0u);

  // And this user's download is nothing to the other user.
  const DWORD mine = Start(http.Url("/u/mine.bin"));
  ASSERT_NE(mine, 0u);
  EXPECT_THAT(Zxhost({"file-name", std::to_string(mine)}, &code),
              HasSubstr("download " + std::to_string(mine) + ": no file name"));
  EXPECT_THAT(Zxhost({"cancel", std::to_string(mine)}),
              HasSubstr("Tx_OleURLCanselDownload(" + std::to_string(mine) + ") = 0"));
  EXPECT_THAT(window.Await(1, 60000), ElementsAre(rig::Completion{mine, wire::kDownloadOk}));
}

// With --allow of an AppContainer package the pipe's label lets
// low-integrity clients through, so each client's token is judged: an
// AppContainer is let in, a low-integrity process that is none is not, nor
// one whose token cannot be read. With --allow of the low level, the other
// way round.
TEST_F(E2EHosts, LowIntegrityAndAppContainerClientsOnlyAsAllowed) {
  const std::string me = std::to_string(GetCurrentProcessId());
  const std::string user = zxpipe::OwnUser();
  NameTokens({me + " " + user + " 4096 0"});
  StartService({"--allow S-1-15-2-1"}, "zx_service_tokens.exe");
  EXPECT_EQ(lib.connect(), 0u);
  EXPECT_TRUE(service->AwaitLogged("client process " + me +
                                   " refused: below medium integrity (not allowed), connection closed"));
  NameTokens({me + " " + user + " 4096 1"});
  EXPECT_EQ(lib.connect(), wire::kOleDone);
  NameTokens({me + " " + user + " 0 0"});
  EXPECT_EQ(lib.connect(), 0u);
  EXPECT_TRUE(service->Logged("refused: its token cannot be read"));
  service->Stop();

  NameTokens({me + " " + user + " 4096 0"});
  StartService({"--allow S-1-16-4096"}, "zx_service_tokens.exe");
  EXPECT_EQ(lib.connect(), wire::kOleDone);
  NameTokens({me + " " + user + " 4096 1"});
  EXPECT_EQ(lib.connect(), 0u);
  EXPECT_TRUE(service->AwaitLogged("refused: in an AppContainer (not allowed)"));
  NameTokens({me + " " + user + " 8192 0"});
  EXPECT_EQ(lib.connect(), wire::kOleDone);
}

// The access list of an object, as (SID, access mask) pairs.
std::vector<std::pair<std::string, ACCESS_MASK>> AccessList(HANDLE object, std::string* owner) {
  std::vector<std::pair<std::string, ACCESS_MASK>> entries;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID ownerSid = nullptr;
  PACL dacl = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &ownerSid, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return entries;
  char* text = nullptr;
  if (ownerSid != nullptr && ConvertSidToStringSidA(ownerSid, &text)) {
    *owner = text;
    LocalFree(text);
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
    if (ConvertSidToStringSidA(&ace->SidStart, &text)) {
      entries.emplace_back(text, ace->Mask);
      LocalFree(text);
    }
  }
  LocalFree(sd);
  return entries;
}

// Generic rights as they were given, or as Windows maps them for a file-like object.
bool IsAll(ACCESS_MASK m) { return m == GENERIC_ALL || m == FILE_ALL_ACCESS; }
bool IsReadWrite(ACCESS_MASK m) {
  return m == (GENERIC_READ | GENERIC_WRITE) || m == (FILE_GENERIC_READ | FILE_GENERIC_WRITE);
}

// The pipe's descriptor, as a client reads it: owned by the service's user,
// full access for that user and SYSTEM, reading and writing for each --allow
// (a name resolved to its SID), nobody else. The stop event and running
// mutex bear the user's SID in their names, for that user and SYSTEM alone.
TEST_F(E2EHosts, ThePipeAndTheServicesObjectsAreItsUsersAndSystems) {
  StartService({"--allow Users --allow S-1-5-21-9-9-9-1003"});
  const std::string own = zxpipe::OwnUser();
  HANDLE pipe = e2e::OpenPipe(env.pipeName());
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::string owner;
  const auto entries = AccessList(pipe, &owner);
  CloseHandle(pipe);
  EXPECT_EQ(owner, own);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].first, own);
  EXPECT_TRUE(IsAll(entries[0].second)) << std::hex << entries[0].second;
  EXPECT_EQ(entries[1].first, "S-1-5-18");
  EXPECT_TRUE(IsAll(entries[1].second)) << std::hex << entries[1].second;
  EXPECT_EQ(entries[2].first, "S-1-5-32-545");
  EXPECT_TRUE(IsReadWrite(entries[2].second)) << std::hex << entries[2].second;
  EXPECT_EQ(entries[3].first, "S-1-5-21-9-9-9-1003");
  EXPECT_TRUE(IsReadWrite(entries[3].second)) << std::hex << entries[3].second;

  const std::string mutex =
      zxservice::RunningMutexName(own, env.block().pipeId, env.block().pipeSuffix);
  EXPECT_EQ(mutex.rfind("Local\\zx_service_running_" + own + "_", 0), 0u) << mutex;
  HANDLE running = OpenMutexA(SYNCHRONIZE | READ_CONTROL, FALSE, mutex.c_str());
  ASSERT_NE(running, nullptr);
  const auto mutexEntries = AccessList(running, &owner);
  CloseHandle(running);
  ASSERT_EQ(mutexEntries.size(), 2u);
  EXPECT_EQ(mutexEntries[0].first, own);
  EXPECT_EQ(mutexEntries[1].first, "S-1-5-18");
  // The plain names of earlier services are not used.
  char old[128];
  snprintf(old, sizeof(old), "zx_service_running_%08X_%s", static_cast<unsigned>(env.block().pipeId),
           env.block().pipeSuffix);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, old), nullptr);
}

TEST_F(E2EHosts, AnAllowThatNamesNobodyStopsTheStart) {
  const DWORD code = e2e::RunTool("zx_service.exe", "--suffix allow" + std::to_string(GetCurrentProcessId()) +
                                                        " --allow no-such-account-here");
  EXPECT_EQ(code, 2u);
}

// A second service on the same pipe, or a service on a pipe another program
// serves, says who serves it and exits 1. (Wine names no pipe server's
// process: the first service's own record of itself names it; a program
// that is no service is "a process the system does not name" there.)
TEST_F(E2EHosts, ASecondServiceSaysWhoServesThePipe) {
  StartService();
  e2e::ServiceProcess second(env);
  EXPECT_EQ(second.AwaitExit(), 1u);
  EXPECT_TRUE(second.Logged(env.pipeName() + " is served already, by process " +
                            std::to_string(service->pid()) + " ("))
      << Joined(second.LogLines());
  EXPECT_TRUE(second.Logged("zx_service.exe) (a service of this user stops with: zx_service.exe stop)"));
  EXPECT_EQ(lib.connect(), wire::kOleDone);
  service->Stop();

  // Another program on the name.
  HANDLE fake = CreateNamedPipeA(env.pipeName().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                 4096, 0, nullptr);
  ASSERT_NE(fake, INVALID_HANDLE_VALUE);
  e2e::ServiceProcess third(env);
  EXPECT_EQ(third.AwaitExit(), 1u);
  const std::string named = "process " + std::to_string(GetCurrentProcessId()) + " (";
  EXPECT_TRUE(third.Logged(env.pipeName() + " is served already, by " + named) ||
              third.Logged(env.pipeName() + " is served already, by a process the system does not name"))
      << Joined(third.LogLines());
  CloseHandle(fake);
}

}  // namespace

namespace {

// The status of the service on the environment's pipe as `zx_service.exe
// status --json` shows it to its user (an injected one, when the tokens
// name zx_service.exe).
zxservice::StatusSnapshot StatusAsTool(rig::HostEnvironment& env) {
  char pipeId[16];
  snprintf(pipeId, sizeof(pipeId), "%08X", static_cast<unsigned>(env.block().pipeId));
  std::string out;
  rig::RunCapturing("\"" + rig::BuildDirectory() + "\\zx_service.exe\" status --json --pipe-id " + pipeId +
                        " --suffix " + env.block().pipeSuffix,
                    env.scratch() + "status.out", &out, e2e::kBoundMs);
  zxservice::StatusSnapshot snapshot;
  std::string problem;
  const nlohmann::json json = nlohmann::json::parse(out, nullptr, false);
  EXPECT_TRUE(!json.is_discarded() && zxservice::StatusFromJson(json, &snapshot, &problem)) << out << problem;
  return snapshot;
}

// With a folder for each user (as in service mode), each user's files go to
// the folder of their SID, made for them; and each user's status lists
// their own downloads only, the service's figures for all.
TEST_F(E2EHosts, EachUserHasAFolderOfTheirOwnAndSeesOnlyTheirOwnDownloads) {
  http.Serve("/f/mine.txt", "this user's");
  http.Serve("/f/theirs.txt", "another user's");
  // Every zxhost process, and zx_service.exe status, run as another user.
  NameTokens({std::string("zxhost.exe ") + kOtherUser + " 8192 0",
              std::string("zx_service.exe ") + kOtherUser + " 8192 0"});
  StartService({"--user-folders"}, "zx_service_tokens.exe");
  const std::string me = zxpipe::OwnUser();
  const DWORD mine = Start(http.Url("/f/mine.txt"));
  ASSERT_THAT(window.Await(1), ElementsAre(rig::Completion{mine, wire::kDownloadOk}));
  EXPECT_EQ(FileName(mine), service->downloads() + me + "\\mine.txt");
  DWORD code = 0;
  const std::string theirs = Zxhost({"download", http.Url("/f/theirs.txt"), "--wait"}, &code);
  ASSERT_EQ(code, 0u) << theirs;
  EXPECT_THAT(theirs, HasSubstr("file " + service->downloads() + kOtherUser + "\\theirs.txt"));
  std::string bytes;
  ASSERT_TRUE(rig::ReadWholeFile(service->downloads() + kOtherUser + "\\theirs.txt", &bytes));
  EXPECT_EQ(bytes, "another user's");

  // Each sees their own.
  const zxservice::StatusSnapshot other = StatusAsTool(env);
  ASSERT_EQ(other.downloads.size(), 1u);
  EXPECT_EQ(other.downloads[0].number, StartedNumber(theirs));
  EXPECT_EQ(other.downloads[0].url, http.Url("/f/theirs.txt"));
  EXPECT_EQ(other.downloads[0].file, "theirs.txt");
  zxservice::StatusSnapshot own;
  std::string problem;
  ASSERT_EQ(zxservice::AskStatus(zxservice::StatusPipeName(env.block().pipeId, env.block().pipeSuffix),
                                 e2e::kBoundMs, &own, &problem),
            zxservice::StatusAsked::kAnswered)
      << problem;
  ASSERT_EQ(own.downloads.size(), 1u);
  EXPECT_EQ(own.downloads[0].number, mine);
  EXPECT_EQ(own.downloads[0].file, "mine.txt");
  // The figures are the service's, the same for both.
  EXPECT_EQ(other.figures.processId, own.figures.processId);
  EXPECT_EQ(other.figures.bytesWritten, own.figures.bytesWritten);

  // The other user's folder: the service's and SYSTEM's full access is what
  // Wine 8 keeps of the descriptor it was made with (it keeps a file's
  // descriptor as Unix mode bits: the entries for the other user are
  // dropped when read back); the whole descriptor is UserFolderDescriptor's
  // (tests/native/service/client_rules_test.cpp).
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  const std::string folder = service->downloads() + kOtherUser;
  ASSERT_EQ(GetNamedSecurityInfoA(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  char* sddl = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                  DACL_SECURITY_INFORMATION, &sddl, nullptr));
  const std::string text = sddl;
  LocalFree(sddl);
  LocalFree(descriptor);
  EXPECT_THAT(text, HasSubstr("(A;OICI;FA;;;SY)"));
  EXPECT_THAT(text, HasSubstr("(A;OICI;FA;;;" + me + ")"));
}

}  // namespace
