// Whom the library talks to: a pipe server of another user is refused with
// an error line of its own and sent nothing; the host's own user and the
// system's users are talked to; where who serves cannot be told, the call
// goes on and the trace says why. Under Wine every process runs as one user
// and a pipe has no owner, so the server's user and the pipe's owner are
// injected through the DLL's imports (rig/server_user.h); the lookup as it
// is meets the real service in the end-to-end tests (e2e/server_user_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rig/exports.h"
#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/leak_count.h"
#include "rig/log_files.h"
#include "rig/server_user.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using rig::ServerCall;

constexpr char kOtherUser[] = "S-1-5-21-7-7-7-1001";

// The server's token user reads as `user` (empty: as it is).
rig::ServerUserFake ServerAs(const std::string& user) {
  rig::ServerUserFake fake;
  fake.user = user;
  return fake;
}

class ServerCheckTest : public ::testing::Test {
 protected:
  ServerCheckTest()
      : env_(Traced()), service_(env_.pipeName(), [](const rig::Request&) {
          return rig::Reply::Normal(rig::Le32s({1}));
        }) {}

  void SetUp() override {
    ASSERT_NE(env_.Load(), nullptr);
    x_ = rig::Exports(env_);
    ASSERT_TRUE(x_.complete());
    ASSERT_TRUE(service_.listening());
  }

  static rig::HostOptions Traced() {
    rig::HostOptions options;
    options.traceSwitch = true;
    return options;
  }

  // The "pipeserver" records traced so far, without their key.
  std::vector<std::string> ServerRecords() const {
    return rig::ReadTraceValues(env_.logFile("zendarix.F1"), "pipeserver");
  }

  std::vector<rig::ErrorEntry> ErrorLines() const {
    return rig::ReadErrorEntries(env_.logFile("zendarix.1"));
  }

  static std::string Pid() { return std::to_string(GetCurrentProcessId()); }

  rig::HostEnvironment env_;
  rig::FakeService service_;
  rig::Exports x_;
};

TEST_F(ServerCheckTest, RefusesAServerOfAnotherUserWithALineOfItsOwnAndSendsItNothing) {
  rig::ServerUserInjector other(env_.module(), ServerAs(kOtherUser));
  ASSERT_TRUE(other.active());
  EXPECT_EQ(x_.connect(), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_THAT(ErrorLines(), ElementsAre(rig::ErrorEntry{0x201, 7, ERROR_ACCESS_DENIED},
                                        rig::ErrorEntry{1, 0x000B, ERROR_ACCESS_DENIED}));
  EXPECT_THAT(service_.requests(), IsEmpty());
  // The exchange's records end with the verdict: nothing was written.
  std::vector<std::string> lines = rig::ReadTraceLines(env_.logFile("zendarix.F1"));
  const auto init = std::find(lines.begin(), lines.end(), "  --- pipe init infomation ---");
  ASSERT_NE(init, lines.end());
  lines.erase(lines.begin(), init);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3].substr(0, 12), "<pipehandle>");
  EXPECT_EQ(lines[4], "<pipeserver>" + Pid() + " " + kOtherUser + " another user: refused");

  // Every export's call is refused the same way, from the verdict kept for
  // the server process, and leaves nothing behind.
  ASSERT_TRUE(service_.WaitIdle(10000));
  rig::HeapWatch heap(env_.module());
  ASSERT_TRUE(heap.active());
  const long handles = rig::CountProcessHandles();
  LPVOID image = reinterpret_cast<LPVOID>(1);
  DWORD size = 7;
  EXPECT_EQ(x_.getData("a.txt", &image, &size), TX_ERR_SERVICE);
  EXPECT_EQ(image, reinterpret_cast<LPVOID>(1));
  EXPECT_EQ(size, 7u);
  ASSERT_TRUE(service_.WaitIdle(10000));
  EXPECT_EQ(rig::CountProcessHandles(), handles);
  EXPECT_EQ(heap.live(), 0);
  EXPECT_THAT(ErrorLines(), ElementsAre(rig::ErrorEntry{0x201, 7, ERROR_ACCESS_DENIED},
                                        rig::ErrorEntry{1, 0x000B, ERROR_ACCESS_DENIED},
                                        rig::ErrorEntry{0x201, 7, ERROR_ACCESS_DENIED},
                                        rig::ErrorEntry{9, 0x000B, ERROR_ACCESS_DENIED}));
  EXPECT_THAT(service_.requests(), IsEmpty());
  EXPECT_EQ(rig::ServerUserInjector::Calls(ServerCall::kTokenUser), 1);
  EXPECT_EQ(rig::ServerUserInjector::Calls(ServerCall::kServerPid), 2);
}

struct TrustedCase {
  const char* name;
  std::string user;  // injected; empty: the process's own
  std::string record;  // after "PID "; {own} for this process's user
};

class ServerCheckTrustedTest : public ServerCheckTest,
                               public ::testing::WithParamInterface<TrustedCase> {};

TEST_P(ServerCheckTrustedTest, TalksToTheHostsOwnUserAndTheSystemsUsers) {
  const TrustedCase& c = GetParam();
  rig::ServerUserInjector as(env_.module(), ServerAs(c.user));
  ASSERT_TRUE(as.active());
  EXPECT_EQ(x_.connect(), 1u);
  EXPECT_THAT(ErrorLines(), IsEmpty());
  EXPECT_EQ(service_.requests().size(), 1u);
  std::string record = c.record;
  if (record == "{own}") record = rig::OwnUserSid() + " own user";
  EXPECT_THAT(ServerRecords(), ElementsAre(Pid() + " " + record));
}

INSTANTIATE_TEST_SUITE_P(
    Users, ServerCheckTrustedTest,
    ::testing::Values(TrustedCase{"OwnUser", "", "{own}"},
                      TrustedCase{"System", "S-1-5-18", "S-1-5-18 system"},
                      TrustedCase{"LocalService", "S-1-5-19", "S-1-5-19 local service"},
                      TrustedCase{"NetworkService", "S-1-5-20", "S-1-5-20 network service"},
                      TrustedCase{"ServiceSid", "S-1-5-80-11-22-33-44-55", "S-1-5-80-11-22-33-44-55 service"}),
    [](const ::testing::TestParamInfo<TrustedCase>& p) { return std::string(p.param.name); });

// A process of another user can seldom be opened at all: then the pipe's
// owner (the user that created it, or Administrators for what SYSTEM and
// elevated administrators create) decides.
struct OwnerCase {
  const char* name;
  ServerCall failing;
  std::string owner;  // {own} for this process's user
  bool refused;
  std::string record;  // after "PID "
};

class ServerCheckOwnerTest : public ServerCheckTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(ServerCheckOwnerTest, ThePipesOwnerDecidesWhenTheProcessCannotBeLookedAt) {
  const OwnerCase& c = GetParam();
  const std::string own = rig::OwnUserSid();
  rig::ServerUserFake fake;
  fake.owner = c.owner == "{own}" ? own : c.owner;
  fake.fail = {c.failing};
  rig::ServerUserInjector as(env_.module(), fake);
  ASSERT_TRUE(as.active());
  EXPECT_EQ(x_.connect(), c.refused ? 0u : 1u);
  if (c.refused) {
    EXPECT_THAT(ErrorLines(), ElementsAre(rig::ErrorEntry{0x201, 7, ERROR_ACCESS_DENIED},
                                          rig::ErrorEntry{1, 0x000B, ERROR_ACCESS_DENIED}));
  } else {
    EXPECT_THAT(ErrorLines(), IsEmpty());
  }
  EXPECT_EQ(service_.requests().size(), c.refused ? 0u : 1u);
  std::string record = c.record;
  const size_t at = record.find("{own}");
  if (at != std::string::npos) record.replace(at, 5, own);
  EXPECT_THAT(ServerRecords(), ElementsAre(Pid() + " " + record));
}

INSTANTIATE_TEST_SUITE_P(
    Owners, ServerCheckOwnerTest,
    ::testing::Values(
        OwnerCase{"AnotherUser", ServerCall::kOpenProcess, kOtherUser, true,
                  std::string("owner ") + kOtherUser +
                      " another user: refused (OpenProcess failed, error 00000005)"},
        OwnerCase{"Administrators", ServerCall::kOpenProcess, "S-1-5-32-544", false,
                  "owner S-1-5-32-544 administrators (OpenProcess failed, error 00000005)"},
        OwnerCase{"OwnUser", ServerCall::kOpenToken, "{own}", false,
                  "owner {own} own user (OpenProcessToken failed, error 00000005)"},
        OwnerCase{"System", ServerCall::kTokenUser, "S-1-5-18", false,
                  "owner S-1-5-18 system (GetTokenInformation failed, error 00000005)"}),
    [](const ::testing::TestParamInfo<OwnerCase>& p) { return std::string(p.param.name); });

// Who serves cannot be told: the call goes on as it always did, the trace
// names what failed, and nothing is kept, so the next call asks again.
struct UncheckedCase {
  const char* name;
  std::vector<ServerCall> failing;
  std::string record;  // {pid} for this process's id
  ServerCall askedAgain;
};

class ServerCheckUncheckedTest : public ServerCheckTest,
                                 public ::testing::WithParamInterface<UncheckedCase> {};

TEST_P(ServerCheckUncheckedTest, GoesOnAndSaysSoInTheTrace) {
  const UncheckedCase& c = GetParam();
  rig::ServerUserFake fake;
  fake.fail = c.failing;
  rig::ServerUserInjector failing(env_.module(), fake);
  ASSERT_TRUE(failing.active());
  EXPECT_EQ(x_.connect(), 1u);
  EXPECT_EQ(x_.connect(), 1u);
  EXPECT_THAT(ErrorLines(), IsEmpty());
  EXPECT_EQ(service_.requests().size(), 2u);
  std::string record = c.record;
  const size_t at = record.find("{pid}");
  if (at != std::string::npos) record.replace(at, 5, Pid());
  EXPECT_THAT(ServerRecords(), ElementsAre(record, record));
  EXPECT_EQ(rig::ServerUserInjector::Calls(c.askedAgain), 2);
}

constexpr char kOwnerFailed[] = "; GetKernelObjectSecurity failed, error 00000005";

INSTANTIATE_TEST_SUITE_P(
    Failures, ServerCheckUncheckedTest,
    ::testing::Values(
        UncheckedCase{"NoServerProcessId",
                      {ServerCall::kServerPid, ServerCall::kPipeOwner},
                      std::string("unknown unchecked: GetNamedPipeServerProcessId failed, error 00000005") +
                          kOwnerFailed,
                      ServerCall::kServerPid},
        UncheckedCase{"ProcessCannotBeOpened",
                      {ServerCall::kOpenProcess, ServerCall::kPipeOwner},
                      std::string("{pid} unchecked: OpenProcess failed, error 00000005") + kOwnerFailed,
                      ServerCall::kOpenProcess},
        UncheckedCase{"TokenCannotBeOpened",
                      {ServerCall::kOpenToken, ServerCall::kPipeOwner},
                      std::string("{pid} unchecked: OpenProcessToken failed, error 00000005") + kOwnerFailed,
                      ServerCall::kOpenToken},
        UncheckedCase{"TokenUserCannotBeRead",
                      {ServerCall::kTokenUser, ServerCall::kPipeOwner},
                      std::string("{pid} unchecked: GetTokenInformation failed, error 00000005") + kOwnerFailed,
                      ServerCall::kTokenUser},
        // The host's own user unknown: a server that is no system user
        // cannot be told from the host.
        UncheckedCase{"HostsOwnUserUnknown",
                      {ServerCall::kHostToken, ServerCall::kPipeOwner},
                      std::string("{pid} unchecked: the host's user: OpenProcessToken failed, error 00000005") +
                          kOwnerFailed,
                      ServerCall::kHostToken}),
    [](const ::testing::TestParamInfo<UncheckedCase>& p) { return std::string(p.param.name); });

TEST_F(ServerCheckTest, RemembersTheVerdictForAServerProcessKnownByItsIdAndStart) {
  {
    rig::ServerUserInjector counting(env_.module(), ServerAs(""));
    ASSERT_TRUE(counting.active());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(x_.connect(), 1u);
    // Every call asks who serves and when that process started; its user
    // only once.
    EXPECT_EQ(rig::ServerUserInjector::Calls(ServerCall::kServerPid), 3);
    EXPECT_EQ(rig::ServerUserInjector::Calls(ServerCall::kProcessTimes), 3);
    EXPECT_EQ(rig::ServerUserInjector::Calls(ServerCall::kTokenUser), 1);
  }
  {
    // Without its start the process is not known again: asked every time.
    rig::ServerUserFake fake;
    fake.fail = {ServerCall::kProcessTimes};
    rig::ServerUserInjector noStart(env_.module(), fake);
    ASSERT_TRUE(noStart.active());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(x_.connect(), 1u);
    EXPECT_EQ(rig::ServerUserInjector::Calls(ServerCall::kTokenUser), 2);
  }
  const std::string own = Pid() + " " + rig::OwnUserSid() + " own user";
  EXPECT_THAT(ServerRecords(), ElementsAre(own, own, own, own, own));
  EXPECT_THAT(ErrorLines(), IsEmpty());
}

}  // namespace
