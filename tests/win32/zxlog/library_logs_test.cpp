// zxlog on logs that ZENDARIX.DLL itself wrote under this test: every
// function traced and decoded, a failure chain for each transport reason,
// both files of each pair in rotation, two starts of the library, and the
// same logs damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "rig/server_user.h"
#include "rig/transport_faults.h"
#include "zendarix.h"
#include "zxlog/cli.h"
#include "zxlog/events.h"
#include "zxlog/pair_reader.h"
#include "zxlog_program.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using rig::Le32s;
using zxtest::RunProgram;

struct Result {
  int code;
  std::string out;
  std::string err;
};

// zxlog in this process, as its command line would run it.
Result Zxlog(std::vector<std::string> args) {
  std::vector<const char*> argv{"zxlog"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int code = zxlog::Run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, out.str(), err.str()};
}

std::vector<zxlog::TraceEvent> TraceEvents(const std::string& dir) {
  bool found = false;
  std::vector<std::string> problems;
  std::vector<zxlog::TraceEvent> events = zxlog::ReadTraceEvents(dir, &found, &problems);
  EXPECT_THAT(problems, ::testing::IsEmpty());
  return events;
}

std::vector<zxlog::ErrorEvent> ErrorEvents(const std::string& dir) {
  bool found = false;
  std::vector<std::string> problems;
  return zxlog::ReadErrorEvents(dir, &found, &problems);
}

std::string Kinds(const std::vector<zxlog::TraceEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    s += "SXED"[static_cast<int>(e.kind)];
  }
  return s;
}

std::string Item(const zxlog::Exchange& x, bool reply, const char* name) {
  const zxlog::FrameSide& side = reply ? x.reply : x.request;
  for (const auto& i : zxlog::DecodeBody(x.function, reply, side.body).items) {
    if (i.name == name) return i.bytes;
  }
  return "<none>";
}

uint32_t Field(const zxlog::Exchange& x, bool reply, const char* name) {
  const zxlog::FrameSide& side = reply ? x.reply : x.request;
  for (const auto& f : zxlog::DecodeBody(x.function, reply, side.body).fields) {
    if (f.name == name) return f.value;
  }
  return 0xDEADBEEF;
}

rig::Reply AnswerEveryFunction(const rig::Request& r) {
  Bytes body;
  switch (r.function) {
    case 2:
      body = Le32s({0, 5, 2});
      rig::Append(&body, std::string("--hello"));
      break;
    case 3:
      body = Le32s({0, 3, 0});
      rig::Append(&body, std::string("etc"));
      break;
    case 6:
      body = Le32s({0, 2, 1, 77, 0, 0, 2, 0});
      rig::Append(&body, std::string("xyz"));
      break;
    case 10:
      body = Le32s({1, 1, 42, 2, 0});
      rig::Append(&body, std::string("tx"));
      break;
    case 11:
      body = Le32s({1, 7});
      break;
    case 14:
      body = Le32s({1, 5, 0});
      rig::Append(&body, std::string("f.bin"));
      break;
    default:
      body = Le32s({static_cast<uint32_t>(0x10 + r.function)});
  }
  return rig::Reply::Normal(body);
}

// A name holding CR LF and what looks like the next record.
const char kTrickyName[] = "x\r\n<funcid>9\r\n.bin";

TEST(ZxlogOnLibraryLogs, EveryFunctionTracedAndDecoded) {
  rig::HostOptions options;
  options.traceSwitch = true;
  rig::HostEnvironment env(options);
  ASSERT_NE(env.Load(), nullptr);
  rig::FakeService service(env.pipeName(), &AnswerEveryFunction);
  {
    const rig::Exports x(env);
    EXPECT_EQ(x.setUrlPath(3, "a/b"), 0x11u);
    void* image = nullptr;
    DWORD size = 0;
    EXPECT_EQ(x.getData(kTrickyName, &image, &size), 0u);
    x.deleteImage(image);
    EXPECT_EQ(x.getEtc("etc.txt", &image, &size), 0u);
    x.deleteImage(image);
    char buffer1[8] = "AB";
    char buffer2[8] = "C";
    ConnectIoBlock io{};
    io.buffer1 = buffer1;
    io.length1 = 2;
    io.buffer2 = buffer2;
    io.length2 = 1;
    io.word = 5;
    EXPECT_EQ(x.connectIo(&io, 0, "hi"), 0u);
    EXPECT_EQ(x.connect(), 0x18u);
    DWORD number = 0;
    EXPECT_EQ(x.start(nullptr, 0x401, "http://h/f", &number, 0), 1u);
    ASSERT_TRUE(service.WaitForRequests(7, 10000));  // the worker's wait too
    ASSERT_TRUE(service.WaitIdle(10000));
    EXPECT_EQ(x.cancel(42), 0x1Cu);
    EXPECT_EQ(x.cancelAll(), 0x1Du);
    char name[64];
    EXPECT_EQ(x.fileName(42, name, sizeof(name)), 1u);
    x.final_();
  }
  ASSERT_TRUE(service.WaitIdle(10000));
  env.Unload();

  const auto events = TraceEvents(env.logDirectory());
  ASSERT_EQ(Kinds(events), "SXXXXXXXXXXXE");
  EXPECT_TRUE(events[0].haveComputer);
  std::vector<int32_t> functions;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    const zxlog::Exchange& x = events[i].exchange;
    functions.push_back(x.function);
    EXPECT_TRUE(x.closed) << x.function;
    EXPECT_EQ(x.pipeName, env.pipeName());
    EXPECT_EQ(x.pipeHandle.size(), 8u);
    EXPECT_THAT(x.notes, ::testing::IsEmpty()) << x.function;
    EXPECT_TRUE(zxlog::DecodeBody(x.function, false, x.request.body).notes.empty()) << x.function;
    EXPECT_TRUE(zxlog::DecodeBody(x.function, true, x.reply.body).notes.empty()) << x.function;
  }
  EXPECT_THAT(functions, ElementsAre(1, 2, 3, 6, 8, 10, 11, 12, 13, 14, 9));
  EXPECT_EQ(Item(events[1].exchange, false, "path"), "a/b");
  EXPECT_EQ(Field(events[1].exchange, false, "kind"), 3u);
  EXPECT_EQ(Item(events[2].exchange, false, "name"), kTrickyName);
  EXPECT_EQ(Item(events[2].exchange, true, "image"), "hello");
  EXPECT_EQ(Item(events[4].exchange, false, "data 1"), "AB");
  EXPECT_EQ(Item(events[4].exchange, false, "text"), "hi");
  EXPECT_EQ(Item(events[4].exchange, true, "data 2"), "z");
  EXPECT_EQ(Item(events[6].exchange, false, "url"), "http://h/f");
  EXPECT_EQ(Field(events[7].exchange, false, "download number"), 42u);
  EXPECT_EQ(Field(events[7].exchange, true, "value"), 7u);
  EXPECT_FALSE(events[5].exchange.request.haveBody);  // function 8 sends no body

  // The view of one exchange, byte for byte but for its time and handle.
  const Result one = Zxlog({"trace", env.logDirectory(), "--function", "2"});
  EXPECT_EQ(one.code, zxlog::kExitOk) << one.err;
  std::string text = std::regex_replace(one.out, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d"), "TIME");
  text = std::regex_replace(text, std::regex("handle [0-9A-F]{8}"), "handle H");
  EXPECT_EQ(text, "TIME  exchange: function 2 Tx_URLGetDataFile, pipe " + env.pipeName() +
                      ", handle H, server " + std::to_string(GetCurrentProcessId()) + " " +
                      rig::OwnUserSid() + " own user, complete\n"
                      "  request: header function 2, length 30\n"
                      "    name length      18\n"
                      "    name offset      0\n"
                      "    name             \"x\\r\\n<funcid>9\\r\\n.bin\"\n"
                      "  reply: header field 2, length 19\n"
                      "    result           0\n"
                      "    image length     5\n"
                      "    image offset     2\n"
                      "    image            \"hello\"\n");
  const Result json = Zxlog({"trace", env.logDirectory(), "--function", "2", "--json"});
  EXPECT_EQ(nlohmann::json::parse(json.out).at("server"),
            std::to_string(GetCurrentProcessId()) + " " + rig::OwnUserSid() + " own user");
  const Result errors = Zxlog({"errors", env.logDirectory()});
  EXPECT_EQ(errors.code, zxlog::kExitOk);
  EXPECT_EQ(errors.out, "");

  // The same trace damaged: random bytes among the records and the file
  // cut inside the last reply body. What can be read still is.
  std::string bytes;
  ASSERT_TRUE(rig::ReadWholeFile(env.logFile("zendarix.F1"), &bytes));
  const size_t finalReply = bytes.rfind("<read pipedata>");
  ASSERT_NE(finalReply, std::string::npos);
  std::string damaged = bytes.substr(0, finalReply + 17);
  const size_t third = damaged.find("--- pipe init infomation ---", damaged.find("<pipehandle>") + 300);
  damaged.insert(third - 21, std::string("\x01\xFE\r\nnot a record\r\n", 18));
  const std::string copy = env.scratch() + "\\damaged";
  ASSERT_TRUE(CreateDirectoryA(copy.c_str(), nullptr));
  ASSERT_TRUE(rig::WriteWholeFile(copy + "\\zendarix.F1", damaged));
  const auto read = TraceEvents(copy);
  EXPECT_EQ(Kinds(read), "SXDXXXXXXXXXX");
  EXPECT_THAT(read.back().exchange.notes, ElementsAre("read pipedata: the record is cut: 2 of 4 bytes present"));
  const Result view = Zxlog({"trace", copy});
  EXPECT_EQ(view.code, zxlog::kExitDamaged);
  EXPECT_THAT(view.out, HasSubstr("zendarix.F1 at byte "));
  EXPECT_THAT(view.out, HasSubstr(": 18 bytes that are no trace record\n"));
  EXPECT_THAT(view.err, HasSubstr("parts of the log could not be read"));
}

// Download workers waiting at once and answered together trace their
// exchanges interleaved: every record is read, none twice, none as damage.
// (Records carry no thread: which of several exchanges of one function
// waiting at once a body belongs to can be told only where lengths or pipe
// handles differ, so whole exchanges and the pairing of requests and
// replies are not asserted here.)
TEST(ZxlogOnLibraryLogs, ConcurrentWorkersReadWithoutLossOrDamage) {
  rig::HostOptions options;
  options.traceSwitch = true;
  rig::HostEnvironment env(options);
  ASSERT_NE(env.Load(), nullptr);
  const HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint32_t next = 100;
  rig::FakeService service(env.pipeName(), [&next, release](const rig::Request& r) {
    if (r.function == 10) return rig::Reply::Normal(Le32s({1, 1, ++next, 0, 0}));
    // The wait's value is its download number, from the request.
    const uint32_t number = r.body.size() >= 12 ? r.body[8] | (r.body[9] << 8) : 0;
    rig::Reply reply = rig::Reply::Normal(Le32s({1, number + 1000}));
    reply.holdUntil = release;
    return reply;
  });
  const auto start = env.Export<decltype(&Tx_OleURLStartDownload)>("Tx_OleURLStartDownload");
  constexpr int kWorkers = 6;
  for (int i = 0; i < kWorkers; ++i) {
    DWORD number = 0;
    ASSERT_EQ(start(nullptr, 0x401, "u", &number, 0), 1u);
  }
  ASSERT_TRUE(service.WaitForRequests(2 * kWorkers, 10000));
  SetEvent(release);
  ASSERT_TRUE(service.WaitIdle(10000));
  env.Unload();
  CloseHandle(release);
  // The library stays loaded until its last worker has ended, and then
  // writes the trace's end.
  std::string trace;
  for (int i = 0; i < 500 && trace.find("*** trace-end ***") == std::string::npos; ++i) {
    Sleep(20);
    rig::ReadWholeFile(env.logFile("zendarix.F1"), &trace);
  }
  ASSERT_THAT(trace, HasSubstr("*** trace-end ***"));

  const auto events = TraceEvents(env.logDirectory());
  std::multiset<uint32_t> numbers, values, expected;
  for (const auto& e : events) {
    ASSERT_NE(e.kind, zxlog::TraceEvent::Kind::Damage) << e.note;
    if (e.kind != zxlog::TraceEvent::Kind::Exchange) continue;
    const zxlog::Exchange& x = e.exchange;
    EXPECT_THAT(x.notes, ::testing::IsEmpty()) << x.function;
    if (x.function != 11) {
      EXPECT_TRUE(x.closed) << x.function;
      continue;
    }
    if (x.request.haveBody) numbers.insert(Field(x, false, "download number") + 1000);
    if (x.reply.haveBody) values.insert(Field(x, true, "value"));
  }
  for (uint32_t n = 1; n <= kWorkers; ++n) expected.insert(1100 + n);
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(values, expected);
}

// ---- A failure chain for each transport reason --------------------------

// The transport's imports failed by the rig's Injector.
using namespace rig::transport;

struct ReasonCase {
  uint32_t rtn, rsn;
  std::vector<Injection> faults;
  bool hugeReply;         // the service announces more than memory holds
  bool unusableBlock;     // VELDAWEB_SHARE names no mapping
  const char* sentence;   // of the whole event, after "Tx_OleURLCanselDownload failed: "
};

const ReasonCase kReasons[] = {
    {0x201, 1, {{kWaitNamedPipe, 1, Mode::Fail, ERROR_FILE_NOT_FOUND}}, false, false,
     "waiting for the pipe failed: ERROR_FILE_NOT_FOUND, the service is not running"},
    {0x201, 2, {{kCreateFile, 1, Mode::Fail, ERROR_FILE_NOT_FOUND}}, false, false,
     "the pipe could not be opened: ERROR_FILE_NOT_FOUND, the service is not running"},
    {0x201, 3,
     {{kCreateFile, 1, Mode::Fail, ERROR_PIPE_BUSY},
      {kWaitNamedPipe, 2, Mode::Fail, ERROR_SEM_TIMEOUT}},
     false, false,
     "waiting again for a busy pipe failed: ERROR_SEM_TIMEOUT, the service did not free an "
     "instance of its pipe"},
    {0x201, 6, {}, false, true, "the host block is unusable or its pipe suffix is no plain name: "},
    {0x202, 1, {{kCreateEvent, 1, Mode::Fail, ERROR_NO_SYSTEM_RESOURCES}}, false, false,
     "the event could not be created: ERROR_NO_SYSTEM_RESOURCES, the system ran out of resources"},
    {0x202, 2, {{kWriteFile, 1, Mode::Fail, ERROR_NO_DATA}}, false, false,
     "the request header write was refused: ERROR_NO_DATA, the service closed the connection"},
    {0x202, 4, {{kOverlappedResult, 1, Mode::Fail, ERROR_BROKEN_PIPE}}, false, false,
     "the request header write did not complete: ERROR_BROKEN_PIPE, the service closed the "
     "connection"},
    {0x202, 5, {{kWriteFile, 2, Mode::Fail, ERROR_NO_DATA}}, false, false,
     "a request body chunk write was refused: ERROR_NO_DATA, the service closed the connection"},
    {0x202, 7, {{kOverlappedResult, 2, Mode::Fail, ERROR_BROKEN_PIPE}}, false, false,
     "a request body chunk write did not complete: ERROR_BROKEN_PIPE, the service closed the "
     "connection"},
    {0x202, 8, {{kOverlappedResult, 2, Mode::Short, 0}}, false, false,
     "a request body chunk was written short: "},
    {0x203, 1, {{kCreateEvent, 2, Mode::Fail, ERROR_NO_SYSTEM_RESOURCES}}, false, false,
     "the event could not be created: ERROR_NO_SYSTEM_RESOURCES, the system ran out of resources"},
    {0x203, 2, {{kReadFile, 1, Mode::Fail, ERROR_BROKEN_PIPE}}, false, false,
     "the reply header read was refused: ERROR_BROKEN_PIPE, the service closed the connection"},
    {0x203, 4, {{kOverlappedResult, 3, Mode::Fail, ERROR_OPERATION_ABORTED}}, false, false,
     "the reply header read did not complete: ERROR_OPERATION_ABORTED, the I/O operation has "
     "been aborted because of either a thread exit or an application request"},
    {0x203, 5, {}, true, false, "no memory for the reply body: "},
    {0x203, 6, {{kReadFile, 2, Mode::Fail, ERROR_BROKEN_PIPE}}, false, false,
     "a reply body chunk read was refused: ERROR_BROKEN_PIPE, the service closed the connection"},
    {0x203, 8, {{kOverlappedResult, 4, Mode::Fail, ERROR_OPERATION_ABORTED}}, false, false,
     "a reply body chunk read did not complete: ERROR_OPERATION_ABORTED, the I/O operation has "
     "been aborted because of either a thread exit or an application request"},
    {0x203, 9, {{kOverlappedResult, 4, Mode::Short, 0}}, false, false,
     "a reply body chunk was read short: "},
};

// One process, one call per reason, all chains in one error log: each is
// read back as one event, whatever comes before and after it.
TEST(ZxlogOnLibraryLogs, FailureChainForEachTransportReason) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  const auto cancel = env.Export<decltype(&Tx_OleURLCanselDownload)>("Tx_OleURLCanselDownload");
  bool huge = false;
  rig::FakeService service(env.pipeName(), [&huge](const rig::Request&) {
    return huge ? rig::Reply::Truncated(0xFFFFFFF0u, {}) : rig::Reply::Normal(Le32s({1}));
  });
  ASSERT_EQ(cancel(1), 1u);  // what is set up once is not a failed call's
  ASSERT_TRUE(service.WaitIdle(10000));
  char share[16];
  snprintf(share, sizeof(share), "%08X",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(env.mapping())));
  // A 64-bit host has the memory for any reply a 32-bit length announces:
  // there the huge reply is no failure, and its case is left out.
  std::vector<ReasonCase> reasons;
  for (const ReasonCase& c : kReasons) {
    if (!(c.hugeReply && sizeof(void*) == 8)) reasons.push_back(c);
  }
  for (const ReasonCase& c : reasons) {
    huge = c.hugeReply;
    if (c.unusableBlock) env.SetShareVariable("1234567");
    {
      Injector injector(env.module(), c.faults);
      ASSERT_TRUE(injector.active());
      EXPECT_EQ(cancel(2), 0u) << std::hex << c.rtn << "/" << c.rsn;
    }
    if (c.unusableBlock) env.SetShareVariable(share);
    ASSERT_TRUE(service.WaitIdle(10000));
  }

  const auto events = ErrorEvents(env.logDirectory());
  ASSERT_EQ(events.size(), reasons.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const ReasonCase& c = reasons[i];
    const zxlog::ErrorEvent& e = events[i];
    ASSERT_FALSE(e.damaged);
    std::vector<std::pair<uint32_t, uint32_t>> chain;
    for (const auto& l : e.lines) chain.emplace_back(l.rtn, l.rsn);
    std::vector<std::pair<uint32_t, uint32_t>> expected{{c.rtn, c.rsn}};
    if (c.rtn == 0x202) expected.emplace_back(0x201, 4);
    if (c.rtn == 0x203) expected.emplace_back(0x201, 5);
    expected.emplace_back(3, 0xB);
    EXPECT_EQ(chain, expected) << i;
    EXPECT_THAT(zxlog::EventSentence(e),
                ::testing::StartsWith(std::string("Tx_OleURLCanselDownload failed: ") + c.sentence));
  }
  // The view a script reads: one object per failure.
  const Result json = Zxlog({"errors", env.logDirectory(), "--json"});
  EXPECT_EQ(json.code, zxlog::kExitOk);
  std::istringstream lines(json.out);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j.at("operation"), "Tx_OleURLCanselDownload");
    EXPECT_EQ(j.at("lines")[0].at("rsn"), reasons[n].rsn);
  }
  EXPECT_EQ(n, events.size());
}

// ---- Rotation, two starts, the console program ---------------------------

TEST(ZxlogOnLibraryLogs, ErrorLinesOfBothFilesInOrderAfterRotation) {
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  const auto release = env.Export<decltype(&Tx_URLDeleteFileImage)>("Tx_URLDeleteFileImage");
  const auto fetch = env.Export<decltype(&Tx_URLGetDataFile)>("Tx_URLGetDataFile");
  // 156 lines fill a file: file 1, then file 2, then file 1 emptied and
  // written again.
  constexpr int kLines = 400;
  constexpr int kPerFile = 156;
  for (int i = 0; i < kLines; ++i) {
    if (i % 3 == 0) {
      void* image;
      DWORD size;
      fetch(nullptr, &image, &size);
    } else {
      release(nullptr);
    }
  }
  env.Unload();
  ASSERT_TRUE(rig::FileExists(env.logFile("zendarix.2")));
  const auto events = ErrorEvents(env.logDirectory());
  ASSERT_EQ(events.size(), static_cast<size_t>(kLines - kPerFile));
  for (size_t k = 0; k < events.size(); ++k) {
    const int i = kPerFile + static_cast<int>(k);
    ASSERT_EQ(events[k].lines.at(0).rtn, i % 3 == 0 ? 9u : 10u) << "line " << i;
    EXPECT_EQ(events[k].lines[0].place.file, i < 2 * kPerFile ? 2 : 1);
  }

  std::string out;
  // A quoted argument must not end in a backslash (it would escape the
  // quote): the log directory, not the root with its trailing one.
  EXPECT_EQ(RunProgram("errors \"" + env.logDirectory() + "\" --last 2", env.scratch(), &out), 0);
  EXPECT_TRUE(std::regex_match(
      out, std::regex("[0-9/: ]{19}  Tx_URLDeleteFileImage failed: a required pointer argument is null\r?\n"
                      " +000A/0001 Tx_URLDeleteFileImage: a required pointer argument is null; "
                      "error=[0-9A-F]{8} [^\n]*\n"
                      "[0-9/: ]{19}  Tx_URLGetDataFile failed: a required pointer argument is null\r?\n"
                      " +0009/0001 Tx_URLGetDataFile: [^\n]*\n")))
      << out;
}

TEST(ZxlogOnLibraryLogs, TraceAcrossBothFilesAndTwoStartsOfTheLibrary) {
  rig::HostOptions options;
  options.traceSwitch = true;
  rig::HostEnvironment env(options);
  rig::FakeService service(env.pipeName(), [](const rig::Request& r) {
    // The word back; no data.
    const uint32_t word = r.body.size() >= 12 ? r.body[8] : 0;
    return rig::Reply::Normal(Le32s({0, 0, 0, word, 0, 0, 0, 0}));
  });
  // The first start of the library makes big exchanges: a trace file takes
  // about two, so the pair turns over. The second makes two small ones.
  std::vector<char> data(60000, 'd');
  constexpr uint32_t kBig = 5;
  uint32_t word = 0;
  for (int start = 0; start < 2; ++start) {
    ASSERT_NE(env.Load(), nullptr);
    const auto io = env.Export<decltype(&wti_connect_io)>("wti_connect_io");
    const uint32_t count = start == 0 ? kBig : 2;
    for (uint32_t i = 0; i < count; ++i) {
      ConnectIoBlock block{};
      block.buffer1 = data.data();
      block.length1 = start == 0 ? static_cast<DWORD>(data.size()) : 1;
      block.buffer2 = data.data();
      block.length2 = start == 0 ? static_cast<DWORD>(data.size()) : 0;
      block.word = ++word;
      ASSERT_EQ(io(&block, 0, nullptr), 0u);
    }
    ASSERT_TRUE(service.WaitIdle(10000));
    env.Unload();
  }
  ASSERT_TRUE(rig::FileExists(env.logFile("zendarix.F2")));

  // The oldest records went with the file emptied for reuse; what is left
  // reads in order: the first start's last exchanges (the first of them
  // perhaps without its start) and its end, then the second start with its
  // header, its exchanges and its end.
  const auto events = TraceEvents(env.logDirectory());
  const std::string kinds = Kinds(events);
  EXPECT_THAT(kinds, ::testing::MatchesRegex("X+ESXXE")) << kinds;
  std::vector<uint32_t> words;
  for (const auto& e : events) {
    if (e.kind != zxlog::TraceEvent::Kind::Exchange || !e.exchange.closed) continue;
    words.push_back(Field(e.exchange, false, "word"));
    EXPECT_EQ(Item(e.exchange, false, "data 1").size(), words.back() <= kBig ? data.size() : 1u);
    EXPECT_THAT(e.exchange.notes, ::testing::IsEmpty());
  }
  ASSERT_GE(words.size(), 4u);
  EXPECT_EQ(words.back(), kBig + 2);
  for (size_t i = 1; i < words.size(); ++i) EXPECT_EQ(words[i], words[i - 1] + 1);
}

}  // namespace
