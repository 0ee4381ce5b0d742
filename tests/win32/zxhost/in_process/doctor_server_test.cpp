// zxhost doctor's look at who serves the pipe, with zxhost's own code in
// this test program (every source of zxhost but its main): under Wine every
// process runs as one user and a pipe has no owner, so the server's user is
// injected into this program's imports (rig/server_user.h), which zxhost's
// code here calls as zxhost.exe would. The doctor run as a user runs it is
// in doctor_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/server_user.h"
#include "zxhost/zxhost.h"

namespace {

using rig::ServerCall;

class DoctorServerUser : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.listening()); }

  // RunDoctor here, its standard output and exit code.
  std::string Doctor(int* rc) {
    const std::string path = env_.scratch() + "\\doctor.out";
    fflush(stdout);
    const int saved = _dup(_fileno(stdout));
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr || saved < 0) return "cannot capture the output";
    _dup2(_fileno(file), _fileno(stdout));
    *rc = RunDoctor(::HostOptions(), false);
    fflush(stdout);
    _dup2(saved, _fileno(stdout));
    _close(saved);
    fclose(file);
    std::string out;
    rig::ReadWholeFile(path, &out);
    return out;
  }

  // How the pipe check's line begins, and how it names this process.
  std::string PipeStart() const { return "pipe " + env_.pipeName() + ": "; }
  static std::string Process() {
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof(exe));
    return "process " + std::to_string(GetCurrentProcessId()) + " " + exe;
  }

  rig::HostEnvironment env_;
  rig::FakeService service_{env_.pipeName(), [](const rig::Request&) {
                              return rig::Reply::Normal(rig::Le32s({1}));
                            }};
};

TEST_F(DoctorServerUser, FailsAServerOfAnotherUserAndSendsItNothing) {
  rig::ServerUserFake other;
  other.user = "S-1-5-21-7-7-7-1001";
  rig::ServerUserInjector as(GetModuleHandleA(nullptr), other);
  ASSERT_TRUE(as.active());
  int rc = -1;
  const std::string out = Doctor(&rc);
  EXPECT_EQ(rc, kExitDoctor) << out;
  const std::string line = "FAIL " + PipeStart() + "served by " + Process() +
                           ", user S-1-5-21-7-7-7-1001: another user: the library refuses a server of "
                           "another user (error line 0201/0007) and sends it nothing, and doctor sent it "
                           "nothing either; end that program and start the service as this user or as a "
                           "service\n";
  EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(DoctorServerUser, NamesThePipesOwnerWhenTheProcessCannotBeLookedAt) {
  rig::ServerUserFake system;
  system.owner = "S-1-5-18";
  system.fail = {ServerCall::kOpenProcess};
  rig::ServerUserInjector as(GetModuleHandleA(nullptr), system);
  ASSERT_TRUE(as.active());
  int rc = -1;
  const std::string out = Doctor(&rc);
  const std::string denied = "OpenProcess failed: " + Win32ErrorText(ERROR_ACCESS_DENIED);
  const std::string line = "OK   " + PipeStart() + "answers (process " +
                           std::to_string(GetCurrentProcessId()) + ", image path unknown: " + denied +
                           ", pipe owner ";
  const std::string rest = "S-1-5-18: system (the process's own user cannot be read: " + denied +
                           ")); a connect (function 8) was answered with result 1\n";
  const size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << line << "\n---\n" << out;
  EXPECT_NE(out.find(rest, at), std::string::npos) << rest << "\n---\n" << out;
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(DoctorServerUser, WarnsWhenWhoServesCannotBeTold) {
  rig::ServerUserFake unknown;
  unknown.fail = {ServerCall::kOpenToken, ServerCall::kPipeOwner};
  rig::ServerUserInjector as(GetModuleHandleA(nullptr), unknown);
  ASSERT_TRUE(as.active());
  int rc = -1;
  const std::string out = Doctor(&rc);
  EXPECT_EQ(rc, kExitOk) << out;
  const std::string denied = Win32ErrorText(ERROR_ACCESS_DENIED);
  const std::string line = "WARN " + PipeStart() + "answers (" + Process() +
                           ", user unknown: OpenProcessToken failed: " + denied +
                           "; GetKernelObjectSecurity failed: " + denied +
                           "); a connect (function 8) was answered with result 1; whose server it is "
                           "cannot be told, and the library talks to it without knowing\n";
  EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
  EXPECT_EQ(service_.requests().size(), 1u);
}

}  // namespace
