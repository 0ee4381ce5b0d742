// Whom the library talks to, with the reference service as it runs: the
// library asks the system who serves the pipe and finds the service's own
// process and the host's own user; it asks for that process's user once and
// for a service started anew again. A server of another user is injected
// (under Wine every process runs as one user) on the real lookup of the
// real service's process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rig/log_files.h"
#include "rig/server_user.h"
#include "rig/service_process.h"
#include "wire/values.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using rig::ServerCall;

rig::HostOptions Traced() {
  rig::HostOptions options;
  options.traceSwitch = true;
  return options;
}

class E2EServerUser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(env.Load(), nullptr);
    lib = rig::Exports(env);
    service = std::make_unique<e2e::ServiceProcess>(env);
    ASSERT_TRUE(service->started());
  }

  std::vector<std::string> ServerRecords() const {
    return rig::ReadTraceValues(env.logFile("zendarix.F1"), "pipeserver");
  }

  rig::HostEnvironment env{Traced()};
  rig::Exports lib;
  std::unique_ptr<e2e::ServiceProcess> service;
};

TEST_F(E2EServerUser, FindsTheServicesProcessAndAsksItsUserOncePerProcess) {
  const std::string first = std::to_string(service->pid()) + " " + rig::OwnUserSid() + " own user";
  rig::ServerUserFake counting;
  rig::ServerUserInjector count(env.module(), counting);
  ASSERT_TRUE(count.active());
  EXPECT_EQ(lib.connect(), wire::kOleDone);
  EXPECT_EQ(lib.cancelAll(), wire::kOleDone);
  EXPECT_EQ(rig::ServerUserInjector::Calls(ServerCall::kTokenUser), 1);

  // Another process serves the pipe now: it is asked about afresh.
  ASSERT_EQ(service->Stop(), 0u);
  service = std::make_unique<e2e::ServiceProcess>(env);
  ASSERT_TRUE(service->started());
  const std::string second = std::to_string(service->pid()) + " " + rig::OwnUserSid() + " own user";
  EXPECT_EQ(lib.connect(), wire::kOleDone);
  EXPECT_EQ(rig::ServerUserInjector::Calls(ServerCall::kTokenUser), 2);
  EXPECT_THAT(ServerRecords(), ElementsAre(first, first, second));
  EXPECT_THAT(rig::ReadErrorCodes(env.logFile("zendarix.1")), IsEmpty());
}

TEST_F(E2EServerUser, RefusesTheServiceWhenItsProcessRunsAsAnotherUser) {
  rig::ServerUserFake other;
  other.user = "S-1-5-21-3-3-3-1002";
  rig::ServerUserInjector as(env.module(), other);
  ASSERT_TRUE(as.active());
  EXPECT_EQ(lib.connect(), 0u);
  EXPECT_THAT(rig::ReadErrorEntries(env.logFile("zendarix.1")),
              ElementsAre(rig::ErrorEntry{0x201, 7, ERROR_ACCESS_DENIED},
                          rig::ErrorEntry{1, 0x000B, ERROR_ACCESS_DENIED}));
  EXPECT_THAT(ServerRecords(),
              ElementsAre(std::to_string(service->pid()) + " S-1-5-21-3-3-3-1002 another user: refused"));
  // The service was sent nothing: it logs every request it answers.
  EXPECT_FALSE(service->Logged("fn 8"));
}

}  // namespace
