// zxhost commands: exit codes and messages, against no service, a scripted
// one, and a broken command line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "rig/fake_service.h"
#include "rig/host_fixture.h"
#include "zxhost/tool_run.h"

namespace {

// Runs the zxhost program and holds its exit code, standard output and standard error against
// literal text. Each test that needs a set-up of its own builds a Host, whose pipe name, scratch
// folder and log root keep the files and pipe of that run together. Where an answer is wanted, a
// FakeService is started on that pipe name before the command runs and lives until the test ends;
// its lambda builds the reply body by hand. The table of failures runs with no service at all, so
// its exchanges fail.
struct Host : zxtest::TestHost {
  Host() : TestHost("cmd") {}
  // The result of the read is ignored, so a log that could not be read reaches the caller as text
  // in which its find fails.
  std::string errorLog() const {
    std::string text;
    rig::ReadWholeFile(logRoot + "ADM\\zendarix.1", &text);
    return text;
  }
};

// One row of the table below. The name becomes the last part of the test's name, so it must be
// unique and made of letters, digits and underscores; err is searched for as a fragment, not
// compared whole.
struct ExitCase {
  const char* name;
  std::vector<std::string> command;  // "{scratch}" is replaced
  int exitCode;
  std::string err;                   // part of standard error
};

// Exit codes group by cause: 15 for a call that returned 0 or found nothing, 13 for a failed
// exchange, 12 for a string the library refuses, 4 for a library that does not load, 5 for a local
// file, 2 for the command line.
const ExitCase kNoService[] = {
    {"ConnectReturnsZero", {"connect"}, 15,
     "zxhost: Tx_OleURLConnect() returned 0: the service refused, or no exchange took place"},
    {"GetDataTransportFails", {"get-data", "a.txt", "-o", "{scratch}a.txt"}, 13,
     "zxhost: Tx_URLGetDataFile(\"a.txt\") failed: TX_ERR_SERVICE (0D00000B): the exchange with the "
     "service failed"},
    {"UrlPathTooLong", {"set-url-path", "1", std::string(2047, 'p')}, 12,
     "failed: TX_ERR_LENGTH (0D000006): a string is too long for the library"},
    {"CancelReturnsZero", {"cancel", "5"}, 15, "zxhost: Tx_OleURLCanselDownload(5) returned 0"},
    {"NoFileName", {"file-name", "5"}, 15, "zxhost: the service knows no file of download 5"},
    {"DownloadNotStarted", {"download", "http://127.0.0.1:9/x", "--wait"}, 15,
     "zxhost: Tx_OleURLStartDownload(\"http://127.0.0.1:9/x\") returned 0"},
    {"LibraryMissing", {"--dll", "{scratch}none.dll", "connect"}, 4, "zxhost: cannot load {scratch}none.dll: "},
    {"RawDataFileMissing", {"raw", "--data1", "@{scratch}none.bin"}, 5, "zxhost: cannot read {scratch}none.bin"},
    {"BadPipeId", {"--pipe-id", "XYZ", "connect"}, 2, "--pipe-id wants 1 to 8 hexadecimal digits"},
    {"UnknownCommand", {"frobnicate"}, 2, "A subcommand is required"},
    {"MissingArgument", {"cancel"}, 2, "N is required"},
};

class ZxhostWithoutService : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ZxhostWithoutService, ExitsWithTheCodeOfItsFailureAndSaysWhy) {
  Host host;
  std::vector<std::string> command = GetParam().command;
  // Used on the arguments and on the expected message alike, because the scratch path given on the
  // command line comes back in the text of the error.
  auto fill = [&](const std::string& text) { return zxtest::FillIn(text, {{"{scratch}", host.scratch}}); };
  for (std::string& a : command) a = fill(a);
  const zxtest::ToolRun run = host.Zxhost(command);
  EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.out << run.err;
  EXPECT_NE(run.err.find(fill(GetParam().err)), std::string::npos) << fill(GetParam().err) << "\n---\n" << run.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, ZxhostWithoutService, ::testing::ValuesIn(kNoService),
                         [](const ::testing::TestParamInfo<ExitCase>& c) { return c.param.name; });

TEST(ZxhostCommands, AFailedExchangeLeavesTheLibrarysErrorLineInTheLogRootGiven) {
  Host host;
  const zxtest::ToolRun run = host.Zxhost({"connect"});
  EXPECT_EQ(run.exitCode, 15);
  // zxhost made the ADM folder, so the library's line is there: rtn 1, rsn 11.
  EXPECT_NE(host.errorLog().find(" qorn_rtn=0001 qorn_rsn=000B "), std::string::npos) << host.errorLog();
}

TEST(ZxhostCommands, HelpOfEachCommandListsTheExitCodes) {
  for (const char* command : {"download", "doctor", "raw"}) {
    const zxtest::ToolRun run = zxtest::RunTool("zxhost.exe", {command, "--help"});
    EXPECT_EQ(run.exitCode, 0) << command;
    EXPECT_NE(run.out.find("Exit codes:\n  0    success\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  16   a download ended with a failure value\n"), std::string::npos) << run.out;
  }
}

// The command blocks while its box is open, so it runs on a second thread and this one looks for
// the window and closes it.
TEST(ZxhostCommands, BoxWaitsUntilTheBoxIsClosed) {
  Host host;
  zxtest::ToolRun run{-1, "", ""};
  std::atomic<bool> done{false};
  std::thread box([&] {
    run = host.Zxhost({"box"});
    done = true;
  });
  // Close any box of that caption (another test's box too: each closes
  // until its own call returns).
  const DWORD start = GetTickCount();
  // Unsigned subtraction keeps the 30 s limit right when the tick count wraps: from 0xFFFFFF00 to
  // 0x00000100 it still gives 512 ms.
  while (!done && GetTickCount() - start < 30000) {
    // The box may not be up yet, so a null window just means another round. PostMessageA returns
    // without waiting for the box to handle the command.
    if (HWND window = FindWindowA(nullptr, "wta_get_request")) PostMessageA(window, WM_COMMAND, IDOK, 0);
    Sleep(20);
  }
  // The thread writes run, so nothing may read it before this join.
  box.join();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("wta_get_request(0) = 0\n"), std::string::npos) << run.out;
}

// A scripted service: what zxhost writes out is what the service sent.
TEST(ZxhostCommands, GetDataWritesTheImageTheServiceSent) {
  Host host;
  // The length is given because the image holds a zero byte; without it the string would end after
  // "image". 5 + 1 + 5 + 2 makes 13.
  const std::string image("image\0bytes\r\n", 13);
  rig::FakeService service(host.pipeName(), [&](const rig::Request&) {
    // Result 0, length 13, offset 3. The offset counts from the end of these three words, so a
    // reader that ignored it would write "gap" and the first 10 bytes of the image.
    std::vector<uint8_t> body = rig::Le32s({0, static_cast<uint32_t>(image.size()), 3});
    rig::Append(&body, std::string("gap"));
    rig::Append(&body, image);
    return rig::Reply::Normal(body);
  });
  const std::string out = host.scratch + "image.bin";
  const zxtest::ToolRun run = host.Zxhost({"get-data", "pic.bin", "-o", out});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::string written;
  ASSERT_TRUE(rig::ReadWholeFile(out, &written));
  EXPECT_EQ(written, image);
  EXPECT_NE(run.out.find("Tx_URLGetDataFile(\"pic.bin\") = 00000000\n  13 bytes \"image\\x00bytes\\r\\n\", "
                         "written to " + out + "\n"),
            std::string::npos)
      << run.out;
}

TEST(ZxhostCommands, AnImageThatCannotBeWrittenOutIsItsOwnExitCode) {
  Host host;
  rig::FakeService service(host.pipeName(), [](const rig::Request&) {
    std::vector<uint8_t> body = rig::Le32s({0, 2, 0});
    rig::Append(&body, std::string("ab"));
    return rig::Reply::Normal(body);
  });
  // The folder is never created, so the exchange succeeds and only the writing fails; standard
  // output must still show the 2 bytes received.
  const std::string out = host.scratch + "no-such-folder\\a.bin";
  const zxtest::ToolRun run = host.Zxhost({"get-data", "a.bin", "-o", out});
  EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
  EXPECT_NE(run.err.find("zxhost: cannot write " + out), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("  2 bytes \"ab\", not written to " + out), std::string::npos) << run.out;
}

TEST(ZxhostCommands, AServiceResultOtherThanZeroIsItsOwnExitCode) {
  Host host;
  rig::FakeService service(host.pipeName(), [](const rig::Request&) {
    return rig::Reply::Normal(rig::Le32s({3, 0, 0}));
  });
  const zxtest::ToolRun run = host.Zxhost({"get-data", "missing.txt", "-o", host.scratch + "m.txt"});
  EXPECT_EQ(run.exitCode, 14);
  EXPECT_NE(run.err.find("the service answered Tx_URLGetDataFile(\"missing.txt\") with result 3 not-found (the file is "
                     "not in the content folder and not on the HTTP server), not 0\n"),
            std::string::npos)
      << run.err;
}

TEST(ZxhostCommands, RawPrintsWhatCameBackAndSendsTheBuffersWordAndText) {
  Host host;
  rig::FakeService service(host.pipeName(), [](const rig::Request&) {
    // result 0, len1 2, len2 3, word 99, -, offsets 0 and 2, -, data
    std::vector<uint8_t> body = rig::Le32s({0, 2, 3, 99, 0, 0, 2, 0});
    // Offset 0 with length 2 picks "ok", offset 2 with length 3 picks "yes".
    rig::Append(&body, std::string("okyes"));
    return rig::Reply::Normal(body);
  });
  const zxtest::ToolRun run = host.Zxhost({"raw", "--data1", "ping", "--data2", "pong!", "--word", "41", "--text", "hi"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("  word 99, data1 2 bytes \"ok\", data2 3 bytes \"yes\"\n"), std::string::npos) << run.out;
  const std::vector<rig::Request> requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Lengths 4 and 5, word 41, text length 2, then the offsets 0, 4 and 9: "ping" ends at 4 and
  // "pong!" at 4 + 5 = 9, where "hi" begins. A zero word closes the body.
  std::vector<uint8_t> expected = rig::Le32s({4, 5, 41, 2, 0, 4, 9});
  rig::Append(&expected, std::string("pingpong!hi"));
  rig::AppendLe32(&expected, 0);
  EXPECT_EQ(requests[0].function, 6);
  EXPECT_EQ(requests[0].body, expected);
}

}  // namespace
