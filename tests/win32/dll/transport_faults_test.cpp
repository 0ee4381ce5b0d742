// Every way an exchange with the service can fail, forced once: through the
// DLL's imports where the system would not fail on its own, through a
// misbehaving service where it can. Each leaves its chain of error lines and
// nothing else: no handle, no heap block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/iat_patch.h"
#include "rig/leak_count.h"
#include "rig/log_files.h"
#include "rig/transport_faults.h"
#include "zendarix.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace rig::transport;

// A reply the service sends in place of the normal one.
using ReplyFn = rig::Reply (*)();
rig::Reply NormalReply() { return rig::Reply::Normal(rig::Le32s({1})); }

struct FaultCase {
  const char* name;
  std::vector<Injection> injections;
  long failAllocation;  // nth allocation of the DLL from the call on; 0: none
  ReplyFn reply;
  std::vector<rig::ErrorCode> chain;  // before the export's own (3, 000B)
  DWORD error;                        // the last-error value of every line; 0: not checked
  int collected = 0;  // operations cancelled and waited for to their end
};

class TransportFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Tx_OleURLCanselDownload sends a body, so its exchange passes every step.
// Call order on the pipe: header out, body out, header in, body in.
TEST_P(TransportFaultTest, LeavesItsChainOfLinesAndNothingElse) {
  const FaultCase& c = GetParam();
  if (sizeof(void*) == 8 && std::string(c.name) == "ServiceAnnouncesMoreThanMemory") {
    GTEST_SKIP() << "a 64-bit host has the memory for any reply a 32-bit length announces "
                    "(NoMemoryForTheReply covers the failed allocation)";
  }
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  const auto cancel = env.Export<decltype(&Tx_OleURLCanselDownload)>("Tx_OleURLCanselDownload");
  ASSERT_NE(cancel, nullptr);
  rig::FakeService service(env.pipeName());
  service.SetResponder([](const rig::Request&) { return NormalReply(); });
  // Once with success first: what the library and the system set up once
  // (the trace header, the socket library) is not the failed call's.
  ASSERT_EQ(cancel(1), 1u);
  ASSERT_TRUE(service.WaitIdle(10000));
  if (c.reply != nullptr) service.SetResponder([&c](const rig::Request&) { return c.reply(); });

  rig::HeapWatch heap(env.module());
  ASSERT_TRUE(heap.active());
  const long handles = rig::CountProcessHandles();
  ASSERT_GT(handles, 0);
  DWORD result;
  {
    Injector injector(env.module(), c.injections);
    ASSERT_TRUE(injector.active());
    heap.FailAllocation(c.failAllocation);
    result = cancel(2);
  }
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Injector::Calls(kCancelIo), c.collected);
  EXPECT_EQ(Injector::WaitedResults(), c.collected);

  std::vector<rig::ErrorCode> chain = c.chain;
  chain.emplace_back(3, 0x000B);
  if (c.error != 0) {
    std::vector<rig::ErrorEntry> entries;
    for (const rig::ErrorCode& code : chain) entries.push_back({code.first, code.second, c.error});
    EXPECT_THAT(rig::ReadErrorEntries(env.logFile("zendarix.1")), ElementsAreArray(entries));
  } else {
    EXPECT_THAT(rig::ReadErrorCodes(env.logFile("zendarix.1")), ElementsAreArray(chain));
  }
  ASSERT_TRUE(service.WaitIdle(10000));
  EXPECT_EQ(rig::CountProcessHandles(), handles);
  EXPECT_EQ(heap.live(), 0);
}

using Code = rig::ErrorCode;
const Code kWriteFailed{0x201, 4};
const Code kReadFailed{0x201, 5};

INSTANTIATE_TEST_SUITE_P(
    Reasons, TransportFaultTest,
    ::testing::Values(
        FaultCase{"FirstWaitFails", {{kWaitNamedPipe, 1, Mode::Fail, ERROR_SEM_TIMEOUT}}, 0,
                  nullptr, {{0x201, 1}}, ERROR_SEM_TIMEOUT},
        FaultCase{"OpenFails", {{kCreateFile, 1, Mode::Fail, ERROR_ACCESS_DENIED}}, 0, nullptr,
                  {{0x201, 2}}, ERROR_ACCESS_DENIED},
        FaultCase{"WaitAfterBusyFails",
                  {{kCreateFile, 1, Mode::Fail, ERROR_PIPE_BUSY},
                   {kWaitNamedPipe, 2, Mode::Fail, ERROR_SEM_TIMEOUT}},
                  0, nullptr, {{0x201, 3}}, ERROR_SEM_TIMEOUT},
        FaultCase{"WriteEventFails", {{kCreateEvent, 1, Mode::Fail, ERROR_NO_SYSTEM_RESOURCES}}, 0,
                  nullptr, {{0x202, 1}, kWriteFailed}, ERROR_NO_SYSTEM_RESOURCES},
        FaultCase{"HeaderWriteRefused", {{kWriteFile, 1, Mode::Fail, ERROR_NO_DATA}}, 0, nullptr,
                  {{0x202, 2}, kWriteFailed}, ERROR_NO_DATA},
        FaultCase{"HeaderWriteIncomplete", {{kOverlappedResult, 1, Mode::Fail, ERROR_BROKEN_PIPE}},
                  0, nullptr, {{0x202, 4}, kWriteFailed}, ERROR_BROKEN_PIPE},
        FaultCase{"HeaderWrittenShort", {{kOverlappedResult, 1, Mode::Short, 0}}, 0, nullptr,
                  {{0x202, 4}, kWriteFailed}, 0},
        FaultCase{"BodyWriteRefused", {{kWriteFile, 2, Mode::Fail, ERROR_NO_DATA}}, 0, nullptr,
                  {{0x202, 5}, kWriteFailed}, ERROR_NO_DATA},
        FaultCase{"BodyWriteIncomplete", {{kOverlappedResult, 2, Mode::Fail, ERROR_BROKEN_PIPE}}, 0,
                  nullptr, {{0x202, 7}, kWriteFailed}, ERROR_BROKEN_PIPE},
        FaultCase{"BodyWrittenShort", {{kOverlappedResult, 2, Mode::Short, 0}}, 0, nullptr,
                  {{0x202, 8}, kWriteFailed}, 0},
        FaultCase{"ReadEventFails", {{kCreateEvent, 2, Mode::Fail, ERROR_NO_SYSTEM_RESOURCES}}, 0,
                  nullptr, {{0x203, 1}, kReadFailed}, ERROR_NO_SYSTEM_RESOURCES},
        FaultCase{"HeaderReadRefused", {{kReadFile, 1, Mode::Fail, ERROR_BROKEN_PIPE}}, 0, nullptr,
                  {{0x203, 2}, kReadFailed}, ERROR_BROKEN_PIPE},
        FaultCase{"HeaderReadIncomplete",
                  {{kOverlappedResult, 3, Mode::Fail, ERROR_OPERATION_ABORTED}}, 0, nullptr,
                  {{0x203, 4}, kReadFailed}, ERROR_OPERATION_ABORTED},
        FaultCase{"HeaderReadShort", {{kOverlappedResult, 3, Mode::Short, 0}}, 0, nullptr,
                  {{0x203, 4}, kReadFailed}, 0},
        // Allocation 1 is the request body, 2 the reply.
        FaultCase{"NoMemoryForTheReply", {}, 2, nullptr, {{0x203, 5}, kReadFailed}, 0},
        FaultCase{"BodyReadRefused", {{kReadFile, 2, Mode::Fail, ERROR_BROKEN_PIPE}}, 0, nullptr,
                  {{0x203, 6}, kReadFailed}, ERROR_BROKEN_PIPE},
        FaultCase{"BodyReadIncomplete",
                  {{kOverlappedResult, 4, Mode::Fail, ERROR_OPERATION_ABORTED}}, 0, nullptr,
                  {{0x203, 8}, kReadFailed}, ERROR_OPERATION_ABORTED},
        FaultCase{"BodyReadShort", {{kOverlappedResult, 4, Mode::Short, 0}}, 0, nullptr,
                  {{0x203, 9}, kReadFailed}, 0},
        // The wait for an operation fails: the operation is cancelled and
        // collected, and the step did not complete.
        FaultCase{"HeaderWriteWaitFails", {{kWaitForObject, 1, Mode::Fail, ERROR_INVALID_HANDLE}}, 0,
                  nullptr, {{0x202, 4}, kWriteFailed}, ERROR_INVALID_HANDLE, 1},
        FaultCase{"BodyWriteWaitFails", {{kWaitForObject, 2, Mode::Fail, ERROR_INVALID_HANDLE}}, 0,
                  nullptr, {{0x202, 7}, kWriteFailed}, ERROR_INVALID_HANDLE, 1},
        FaultCase{"HeaderReadWaitFails", {{kWaitForObject, 3, Mode::Fail, ERROR_INVALID_HANDLE}}, 0,
                  nullptr, {{0x203, 4}, kReadFailed}, ERROR_INVALID_HANDLE, 1},
        FaultCase{"BodyReadWaitFails", {{kWaitForObject, 4, Mode::Fail, ERROR_INVALID_HANDLE}}, 0,
                  nullptr, {{0x203, 8}, kReadFailed}, ERROR_INVALID_HANDLE, 1},
        // The service itself misbehaving.
        FaultCase{"ServiceSendsLessThanItAnnounces", {}, 0,
                  [] { return rig::Reply::Truncated(100, Bytes(10, 0x5A)); },
                  {{0x203, 9}, kReadFailed}, 0},
        FaultCase{"ServiceSendsPartOfAHeader", {}, 0, [] { return rig::Reply::HeaderShort(3); },
                  {{0x203, 4}, kReadFailed}, 0},
        FaultCase{"ServiceAnnouncesMoreThanMemory", {}, 0,
                  [] { return rig::Reply::Truncated(0xFFFFFFF0u, {}); },
                  {{0x203, 5}, kReadFailed}, 0}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST(TransportFaults, ServiceClosingWithoutAReplyFailsTheHeaderRead) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  const auto connect = env.Export<decltype(&Tx_OleURLConnect)>("Tx_OleURLConnect");
  rig::FakeService service(env.pipeName(), [](const rig::Request&) { return rig::Reply::Close(); });
  EXPECT_EQ(connect(), 0u);
  // Refused or failed while pending: which one depends on whether the close
  // comes before the read is issued.
  EXPECT_THAT(rig::ReadErrorCodes(env.logFile("zendarix.1")),
              ElementsAre(AnyOf(Code(0x203, 2), Code(0x203, 4)), kReadFailed, Code(1, 0x000B)));
  EXPECT_EQ(service.requests().size(), 1u);
}

// A busy pipe: between the DLL's first wait and its open, another client
// takes the one free instance, so the open really fails with
// ERROR_PIPE_BUSY; the DLL waits again and opens the instance that the
// service makes once it is free again.
struct BusyScript {
  rig::FakeService* service = nullptr;
  HANDLE retryWaitEntered = nullptr;
  int waits = 0;
  void* realWait = nullptr;
  void* realOpen = nullptr;
  struct Open {
    DWORD access, share, disposition, flags;
    bool opened;
    DWORD error;
  };
  std::vector<Open> opens;
};
BusyScript g_busyScript;

BOOL WINAPI BusyAfterFirstWait(LPCSTR name, DWORD timeout) {
  const int n = ++g_busyScript.waits;
  if (n == 2) SetEvent(g_busyScript.retryWaitEntered);
  const BOOL ok = reinterpret_cast<decltype(&WaitNamedPipeA)>(g_busyScript.realWait)(name, timeout);
  if (n == 1 && ok) g_busyScript.service->BeginBusy();
  return ok;
}

HANDLE WINAPI RecordingCreateFileA(LPCSTR name, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                   HANDLE model) {
  const HANDLE handle = reinterpret_cast<decltype(&CreateFileA)>(g_busyScript.realOpen)(
      name, access, share, security, disposition, flags, model);
  if (IsPipeName(name)) {
    const DWORD error = GetLastError();
    g_busyScript.opens.push_back({access, share, disposition, flags, handle != INVALID_HANDLE_VALUE,
                            handle != INVALID_HANDLE_VALUE ? 0 : error});
    SetLastError(error);
  }
  return handle;
}

DWORD WINAPI EndBusyOnRetry(void*) {
  WaitForSingleObject(g_busyScript.retryWaitEntered, INFINITE);
  g_busyScript.service->EndBusy();
  return 0;
}

TEST(TransportFaults, BusyPipeIsWaitedForAndOpenedAgain) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  const auto connect = env.Export<decltype(&Tx_OleURLConnect)>("Tx_OleURLConnect");
  rig::FakeService service(env.pipeName(), [](const rig::Request&) {
    return rig::Reply::Normal(rig::Le32s({0x4D}));
  });
  g_busyScript = BusyScript();
  g_busyScript.service = &service;
  g_busyScript.retryWaitEntered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE helper = CreateThread(nullptr, 0, &EndBusyOnRetry, nullptr, 0, nullptr);
  ASSERT_NE(helper, nullptr);
  DWORD result;
  {
    rig::ImportPatch wait(env.module(), "KERNEL32.dll", "WaitNamedPipeA",
                          reinterpret_cast<void*>(&BusyAfterFirstWait));
    rig::ImportPatch open(env.module(), "KERNEL32.dll", "CreateFileA",
                          reinterpret_cast<void*>(&RecordingCreateFileA));
    ASSERT_TRUE(wait.active() && open.active());
    g_busyScript.realWait = wait.original();
    g_busyScript.realOpen = open.original();
    result = connect();
  }
  SetEvent(g_busyScript.retryWaitEntered);  // the helper ends even if no retry came
  WaitForSingleObject(helper, INFINITE);
  CloseHandle(helper);
  CloseHandle(g_busyScript.retryWaitEntered);

  EXPECT_EQ(result, 0x4Du);
  EXPECT_EQ(g_busyScript.waits, 2);
  ASSERT_EQ(g_busyScript.opens.size(), 2u);
  EXPECT_FALSE(g_busyScript.opens[0].opened);
  EXPECT_EQ(g_busyScript.opens[0].error, static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_TRUE(g_busyScript.opens[1].opened);
  for (const BusyScript::Open& o : g_busyScript.opens) {
    EXPECT_EQ(o.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(o.share, 0u);
    EXPECT_EQ(o.disposition, static_cast<DWORD>(OPEN_EXISTING));
    // Overlapped, and the service may identify the caller but not act as it.
    EXPECT_EQ(o.flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                          SECURITY_IDENTIFICATION));
  }
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_THAT(rig::ReadErrorCodes(env.logFile("zendarix.1")), IsEmpty());
}

// What can make the pipe name unusable: the variable, the mapping, the
// suffix. The call fails before any pipe is waited for or opened.
struct BlockCase {
  const char* name;
  const char* variable;  // VELDAWEB_SHARE; "EVENT": an event handle's value; null: removed
  const char* suffix;    // the published suffix; null: left as it is
};

class UnusableHostBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(UnusableHostBlockTest, FailsAtOnceWithoutTouchingAPipe) {
  const BlockCase& c = GetParam();
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  const auto connect = env.Export<decltype(&Tx_OleURLConnect)>("Tx_OleURLConnect");
  rig::FakeService service(env.pipeName());
  const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (c.suffix != nullptr) {
    snprintf(env.block().pipeSuffix, sizeof(env.block().pipeSuffix), "%s", c.suffix);
    env.Publish();
  } else if (c.variable != nullptr && strcmp(c.variable, "EVENT") == 0) {
    char digits[16];
    snprintf(digits, sizeof(digits), "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(event)));
    env.SetShareVariable(digits);
  } else {
    env.SetShareVariable(c.variable);
  }
  DWORD result;
  {
    Injector counting(env.module(), {});
    ASSERT_TRUE(counting.active());
    result = connect();
  }
  CloseHandle(event);
  EXPECT_EQ(result, 0u);
  EXPECT_THAT(rig::ReadErrorCodes(env.logFile("zendarix.1")),
              ElementsAre(Code(0x201, 6), Code(1, 0x000B)));
  EXPECT_EQ(Injector::Calls(kWaitNamedPipe), 0);
  EXPECT_EQ(Injector::Calls(kCreateFile), 0);
  EXPECT_TRUE(service.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableHostBlockTest,
    ::testing::Values(BlockCase{"VariableOfSevenCharacters", "1234567", nullptr},
                      BlockCase{"VariableOfNineCharacters", "123456789", nullptr},
                      BlockCase{"VariableMissing", nullptr, nullptr},
                      BlockCase{"HandleIsNoMapping", "EVENT", nullptr},
                      BlockCase{"SuffixIsParent", nullptr, ".."},
                      BlockCase{"SuffixIsDot", nullptr, "."},
                      BlockCase{"SuffixClimbsOut", nullptr, "..\\..\\..\\C:\\victim.txt"},
                      BlockCase{"SuffixHasSlash", nullptr, "a/b"}),
    [](const ::testing::TestParamInfo<BlockCase>& p) { return std::string(p.param.name); });

}  // namespace
