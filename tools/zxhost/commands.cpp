// The subcommands that call the library: one export family each. Results go
// to standard output, explanations of failures to standard error.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "service/console_board.h"
#include "service/http/url_encode_win32.h"
#include "service/status_client.h"
#include "zxhost/progress_line.h"
#include "zxhost/zxhost.h"

// Must hold a valid event before RunDownload waits, because WaitForMessages waits on it along with
// the message queue. Signalling it means Ctrl+C.
HANDLE g_interruptEvent = nullptr;

namespace {

using zxhost::ProgressItem;
using zxhost::ProgressLines;

constexpr UINT kDoneMessage = WM_APP + 1;
constexpr DWORD kProgressEveryMs = 5000;
// How often download --wait asks the service's status channel.
constexpr DWORD kLookEveryMs = 500;
constexpr DWORD kFileNameSize = 2048;

// Up to 60 bytes as readable text: other bytes as \xNN.
std::string Preview(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string shown;
  size_t i = 0;
  // The limit counts characters shown, not bytes read, and is tested before each append. A hundred
  // zero bytes thus stop after fifteen "\x00", and an escape that starts at 59 characters brings
  // the text to 63.
  for (; i < size && shown.size() < 60; ++i) {
    const unsigned char c = bytes[i];
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      // Quotes and backslashes come here too, so a quote or backslash from the data cannot be
      // taken for the closing quote or for an escape.
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      shown += hex;
    }
  }
  // Bytes left over mean that the text was cut, which the dots after the quote show.
  return "\"" + shown + (i < size ? "\"..." : "\"");
}

// Prints "CALL = RESULT" and, for a failure, what it means. The exit code.
int ReportResult(const HostSession& session, const std::string& call, DWORD result,
                 FILE* out = stdout) {
  const char* name = TxErrorName(result);
  fprintf(out, "%s = %08lX%s%s\n", call.c_str(), result, name ? " " : "", name ? name : "");
  // Flushed before anything goes to standard error, so the result stays ahead of its explanation
  // when both streams end in the same place.
  fflush(out);
  if (result == 0) return kExitOk;
  // A value with a name is an error of the library itself. Any other nonzero value is the
  // service's own answer and is worded as such.
  if (name != nullptr) {
    fprintf(stderr, "zxhost: %s failed: %s (%08lX): %s; %s\n", call.c_str(), name, result,
            TxErrorMeaning(result), ErrorLogHint(session).c_str());
    if (result == TX_ERR_SERVICE) {
      fprintf(stderr, "zxhost: is the service running on this pipe? zxhost doctor checks\n");
    }
  } else {
    fprintf(stderr, "zxhost: the service answered %s with result %s, not 0\n", call.c_str(),
            ServiceResultText(result).c_str());
  }
  return ExitOfResult(result);
}

// For the Tx_OleURL family, whose only failure value is 0.
int ReportZero(const HostSession& session, const std::string& call) {
  fprintf(stderr, "zxhost: %s returned 0: the service refused, or no exchange took place "
                  "(no service on the pipe?); %s, or run zxhost doctor\n",
          call.c_str(), ErrorLogHint(session).c_str());
  return kExitZero;
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  // An empty file sets the fail bit of the string stream here, but its text is simply empty. Only
  // the open is checked, so an empty file counts as read.
  all << in.rdbuf();
  *bytes = all.str();
  return true;
}

// "TEXT" or "@FILE".
bool DataArgument(const std::string& given, std::string* bytes) {
  // Text that itself begins with "@" can therefore be passed only through a file. Empty text is
  // valid data.
  if (given.empty() || given[0] != '@') {
    *bytes = given;
    return true;
  }
  if (ReadWholeFile(given.substr(1), bytes)) return true;
  fprintf(stderr, "zxhost: cannot read %s: %s\n", given.c_str() + 1,
          Win32ErrorText(GetLastError()).c_str());
  return false;
}

// ---- The completion window -------------------------------------------------------

struct Completion {
  // The message's wParam: the download number, which TakeCompletions looks up.
  DWORD number;
  DWORD value;
};
// Filled by CompletionWindowProc and emptied by TakeCompletions. Both run on the thread that
// created the window and pumps its messages, so no lock is needed.
std::vector<Completion> g_completions;

// Only records the completion. The library calls and the printing that follow from it are left to
// TakeCompletions, outside message dispatch.
LRESULT CALLBACK CompletionWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kDoneMessage) {
    g_completions.push_back(Completion{static_cast<DWORD>(wParam), static_cast<DWORD>(lParam)});
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// A message-only window: it receives the workers' posted messages and needs
// no display.
HWND CreateCompletionWindow() {
  WNDCLASSA windowClass;
  memset(&windowClass, 0, sizeof(windowClass));
  windowClass.lpfnWndProc = CompletionWindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "ZxHostCompletions";
  // The class stays registered after the window is destroyed, so a second call in the same process
  // would fail here and return null.
  if (RegisterClassA(&windowClass) == 0) return nullptr;
  return CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         windowClass.hInstance, nullptr);
}

// Empties the thread's queue without blocking. Dispatching is what brings the posted completions
// to CompletionWindowProc.
void PumpMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

// Waits for posted messages or Ctrl+C, at most `ms`. True on Ctrl+C.
bool WaitForMessages(DWORD ms) {
  // The event has index 0, so it wins when a message is waiting as well. The call wakes only for
  // input that is new since the queue was last looked at, so the queue must be pumped empty before
  // each wait; TakeCompletions does that.
  const DWORD woken = MsgWaitForMultipleObjects(1, &g_interruptEvent, FALSE, ms, QS_ALLINPUT);
  return woken == WAIT_OBJECT_0;
}

// One entry per URL in the order given, including those that did not start, so that a position in
// the list is also the position of the URL.
struct Download {
  std::string url;
  DWORD number;
  // When false, number means nothing and the entry is left out of matching, waiting and
  // cancelling.
  bool started;
  bool ended;
  bool cancelled;   // cancelled by this run
  DWORD value;
};

// What the service's status channel says of this run's downloads while
// they run: on a console a progress line each, redrawn in place; where the
// output is no console nothing on standard output (its end lines only),
// and a line on standard error when a download begins to wait for a retry.
// A service that does not answer on the channel shows no progress.
class DownloadWatch {
 public:
  explicit DownloadWatch(const HostSession& session)
      : channel_(zxservice::StatusPipeName(session.pipeId(), session.pipeSuffix())),
        out_(GetStdHandle(STD_OUTPUT_HANDLE)),
        output_(zxservice::ConsoleOutputOf(out_)),
        board_(output_) {}

  // Asks the channel and shows what it says of the downloads still running.
  void Look(const std::vector<Download>& downloads) {
    if (channel_.empty()) return;
    zxservice::StatusSnapshot snapshot;
    std::string problem;
    shows_ = zxservice::AskStatus(channel_, 100, &snapshot, &problem) == zxservice::StatusAsked::kAnswered;
    if (!shows_) return;
    std::map<uint32_t, const zxservice::DownloadStatus*> byNumber;
    for (const zxservice::DownloadStatus& s : snapshot.downloads) byNumber[s.number] = &s;
    std::vector<ProgressItem> items;
    for (const Download& d : downloads) {
      if (!d.started || d.ended) continue;
      const auto found = byNumber.find(d.number);
      if (found == byNumber.end()) continue;
      const zxservice::DownloadStatus& s = *found->second;
      items.push_back(zxhost::ProgressItemOf(s));
      items.back().name = d.url;  // as this run was given it
      if (s.state == zxservice::DownloadState::kWaitingToRetry && toldRetry_[d.number] != s.attempt &&
          output_ == zxservice::ConsoleOutput::kPlain) {
        toldRetry_[d.number] = s.attempt;
        fprintf(stderr, "zxhost: download %lu waits to retry: attempt %u of %u in %.1f s\n", d.number,
                s.attempt + 1, s.attempts, s.retryInMs / 1000.0);
      }
    }
    if (output_ != zxservice::ConsoleOutput::kConsole) return;
    const size_t height = zxservice::ConsoleHeight(out_);
    zxservice::WriteFrame(out_, board_.Draw(ProgressLines(items, zxservice::ConsoleWidth(out_),
                                                          height > 2 ? height - 2 : 1),
                                            zxservice::ConsoleWidth(out_)));
  }
  // Blanks the progress lines, before a line that stays.
  void Clear() {
    if (output_ == zxservice::ConsoleOutput::kConsole)
      zxservice::WriteFrame(out_, board_.Clear(zxservice::ConsoleWidth(out_)));
  }
  // True when progress lines stand on the console.
  bool Showing() const { return shows_ && output_ == zxservice::ConsoleOutput::kConsole; }

 private:
  const std::string channel_;
  HANDLE out_;
  const zxservice::ConsoleOutput output_;
  zxservice::ConsoleBoard board_;
  bool shows_ = false;
  std::map<DWORD, uint32_t> toldRetry_;  // the attempt whose wait was told, per download
};

// Marks the download as ended, which takes it out of the running count, and asks the library for
// its file name.
void PrintEnded(const Zendarix& lib, Download* d, DWORD value) {
  d->ended = true;
  d->value = value;
  char name[kFileNameSize];
  name[0] = '\0';
  const DWORD named = lib.OleURLGetDownloadFileName(d->number, name, sizeof(name));
  printf("download %lu ended: value %s, file %s\n", d->number, DownloadValueText(value).c_str(),
         named ? name : "(none: Tx_OleURLGetDownloadFileName returned 0)");
  fflush(stdout);
}

// Takes the completions that arrived; how many downloads are still running.
int TakeCompletions(const Zendarix& lib, std::vector<Download>* downloads, DownloadWatch* watch) {
  PumpMessages();
  for (const Completion& c : g_completions) {
    for (Download& d : *downloads) {
      if (d.started && !d.ended && d.number == c.number) {
        watch->Clear();
        PrintEnded(lib, &d, c.value);
        break;
      }
    }
  }
  g_completions.clear();
  int running = 0;
  for (const Download& d : *downloads) running += d.started && !d.ended;
  return running;
}

// Does not mark the download as ended: it counts as running until its completion message arrives.
// The cancelled flag keeps RunDownload from reporting it as a failure later.
void Cancel(const Zendarix& lib, Download* d) {
  const DWORD r = lib.OleURLCanselDownload(d->number);
  d->cancelled = true;
  printf("download %lu cancelled: Tx_OleURLCanselDownload(%lu) = %lu\n", d->number, d->number, r);
  fflush(stdout);
}

std::string RunningList(const std::vector<Download>& downloads) {
  std::string list;
  for (const Download& d : downloads) {
    if (!d.started || d.ended) continue;
    if (!list.empty()) list += ", ";
    list += std::to_string(d.number);
  }
  return list;
}

}  // namespace

int RunConnect(const Zendarix& lib, const HostSession& session) {
  const DWORD r = lib.OleURLConnect();
  printf("Tx_OleURLConnect() = %lu\n", r);
  // In this family nonzero is success, the reverse of the calls that go through ReportResult.
  return r != 0 ? kExitOk : ReportZero(session, "Tx_OleURLConnect()");
}

int RunFinal(const Zendarix& lib) {
  lib.OleURLFinal();
  // There is no result to test, so the exit code is kExitOk whatever happened.
  printf("Tx_OleURLFinal(): sent (it returns nothing; a failed exchange shows only in the error log)\n");
  return kExitOk;
}

int RunSetUrlPath(const Zendarix& lib, const HostSession& session, uint32_t kind,
                  const std::string& path) {
  const DWORD r = lib.URLSetURLPath(kind, path.c_str());
  return ReportResult(session, "Tx_URLSetURLPath(" + std::to_string(kind) + ", \"" + path + "\")", r);
}

int RunGetFile(const Zendarix& lib, const HostSession& session, bool etc, const std::string& name,
               const std::string& output) {
  // The library provides this memory; it goes back through URLDeleteFileImage once the preview has
  // been printed.
  void* image = nullptr;
  DWORD size = 0;
  const DWORD r = etc ? lib.URLGetEtcFile(name.c_str(), &image, &size)
                      : lib.URLGetDataFile(name.c_str(), &image, &size);
  const std::string call = std::string(etc ? "Tx_URLGetEtcFile" : "Tx_URLGetDataFile") + "(\"" +
                           name + "\")";
  const bool toStdout = output == "-";
  int rc = kExitOk;
  if (toStdout) {
    // In text mode the C runtime would turn each "\n" byte of the image into "\r\n" and so change
    // the file.
    _setmode(_fileno(stdout), _O_BINARY);
    if (size > 0) fwrite(image, 1, size, stdout);
    fflush(stdout);
  } else {
    // Opened whatever the call returned, so a call that yields no bytes leaves an empty output
    // file.
    FILE* out = fopen(output.c_str(), "wb");
    bool written = out != nullptr && (size == 0 || fwrite(image, 1, size, out) == size);
    // Buffered bytes may be written only now, so a full disk can show up first in fclose.
    if (out != nullptr && fclose(out) != 0) written = false;
    if (!written) {
      fprintf(stderr, "zxhost: cannot write %s: %s\n", output.c_str(), strerror(errno));
      rc = kExitFile;
    }
  }
  // With the image on standard output, the result line goes to standard error.
  const int result = ReportResult(session, call, r, toStdout ? stderr : stdout);
  if (!toStdout) {
    printf("  %lu bytes %s, %s %s\n", size, size > 0 ? Preview(image, size).c_str() : "(no image)",
           rc == kExitOk ? "written to" : "not written to", output.c_str());
  }
  if (image != nullptr) lib.URLDeleteFileImage(image);
  // A failed call outranks a failed write in the exit code.
  return result != kExitOk ? result : rc;
}

namespace {

// Why the service refuses `url` at once, by its own check of a URL (for a
// URL of a scheme; a name relative to the URL path is the service's to
// resolve): empty when the check takes it.
std::string Refusal(const std::string& url) {
  if (url.find("://") == std::string::npos) return std::string();
  std::string request, why;
  return zxservice::RequestUrlFromCodePage(url, CP_ACP, &request, &why) ? std::string() : why;
}

// Starts a download of each URL, in order, and says so; the exit code so
// far (kExitZero when one was not started).
int StartDownloads(const Zendarix& lib, const HostSession& session, HWND window,
                   const std::vector<std::string>& urls, std::vector<Download>* downloads) {
  int rc = kExitOk;
  for (const std::string& url : urls) {
    Download d{url, 0, false, false, false, 0};
    d.started = lib.OleURLStartDownload(window, kDoneMessage, url.c_str(), &d.number, 0) != 0;
    if (d.started) {
      printf("download %lu started: %s\n", d.number, url.c_str());
    } else {
      const std::string why = Refusal(url);
      printf("download not started: %s%s%s\n", url.c_str(), why.empty() ? "" : ": ", why.c_str());
      rc = ReportZero(session, "Tx_OleURLStartDownload(\"" + url + "\")");
    }
    downloads->push_back(d);
  }
  fflush(stdout);
  return rc;
}

enum class WaitEnd { AllEnded, Interrupted, TimedOut };

// Takes every completion message as it comes, saying how long the wait
// has been every kProgressEveryMs, cancelling the download --cancel-after
// names when its time comes; until none runs, Ctrl+C or --timeout.
WaitEnd AwaitDownloads(const Zendarix& lib, const DownloadOptions& options,
                       std::vector<Download>* downloads, DownloadWatch* watch) {
  Download* toCancel = nullptr;
  DWORD cancelAt = 0;
  if (options.cancelAfter.size() == 2) {
    const uint32_t index = options.cancelAfter[1];
    if (index >= 1 && index <= downloads->size() && (*downloads)[index - 1].started) {
      toCancel = &(*downloads)[index - 1];
      cancelAt = options.cancelAfter[0];
    }
  }
  const DWORD start = GetTickCount();
  DWORD nextProgress = kProgressEveryMs;
  DWORD nextLook = 0;
  while (TakeCompletions(lib, downloads, watch) > 0) {
    const DWORD elapsed = GetTickCount() - start;
    if (toCancel != nullptr && elapsed >= cancelAt) {
      if (!toCancel->ended) {
        watch->Clear();
        Cancel(lib, toCancel);
      }
      toCancel = nullptr;
      continue;
    }
    if (options.timeoutMs != 0 && elapsed >= options.timeoutMs) return WaitEnd::TimedOut;
    if (elapsed >= nextLook) {
      watch->Look(*downloads);
      nextLook = elapsed + kLookEveryMs;
    }
    if (elapsed >= nextProgress) {
      // The progress lines on the console say it already.
      if (!watch->Showing()) {
        fprintf(stderr, "zxhost: waiting for download %s (%lu s; Ctrl+C cancels)\n",
                RunningList(*downloads).c_str(), elapsed / 1000);
      }
      nextProgress += kProgressEveryMs;
    }
    DWORD until = std::min(nextProgress, nextLook);
    if (toCancel != nullptr) until = std::min(until, cancelAt);
    if (options.timeoutMs != 0) until = std::min<DWORD>(until, options.timeoutMs);
    if (WaitForMessages(until > elapsed ? until - elapsed : 0)) return WaitEnd::Interrupted;
  }
  return WaitEnd::AllEnded;
}

// Nothing left behind: cancels what still runs and takes its last word
// (for at most 3 s).
void CancelTheRest(const Zendarix& lib, std::vector<Download>* downloads, DownloadWatch* watch) {
  watch->Clear();
  fprintf(stderr, "zxhost: interrupted; cancelling download %s\n", RunningList(*downloads).c_str());
  for (Download& d : *downloads) {
    if (d.started && !d.ended) Cancel(lib, &d);
  }
  const DWORD stop = GetTickCount();
  while (TakeCompletions(lib, downloads, watch) > 0 && GetTickCount() - stop < 3000) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
  }
}

// Says which downloads ended with a failure value; kExitDownload for any,
// unless `rc` says something went wrong before.
int ReportFailures(const std::vector<Download>& downloads, int rc) {
  for (const Download& d : downloads) {
    if (d.ended && !d.cancelled && !DownloadValueIsSuccess(d.value)) {
      fprintf(stderr, "zxhost: download %lu (%s) failed: value %s\n", d.number, d.url.c_str(),
              DownloadValueText(d.value).c_str());
      if (rc == kExitOk) rc = kExitDownload;
    }
  }
  return rc;
}

}  // namespace

bool ReadUrlList(const std::string& path, std::vector<std::string>* urls) {
  std::string text;
  if (path == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    text = all.str();
  } else if (!ReadWholeFile(path, &text)) {
    fprintf(stderr, "zxhost: cannot read the URL list %s: %s\n", path.c_str(),
            Win32ErrorText(GetLastError()).c_str());
    return false;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t last = line.find_last_not_of(" \t\r");
    urls->push_back(line.substr(first, last - first + 1));
  }
  return true;
}

int RunDownload(const Zendarix& lib, const HostSession& session, const DownloadOptions& options) {
  HWND window = CreateCompletionWindow();
  if (window == nullptr) {
    fprintf(stderr, "zxhost: cannot create the message window: %s\n",
            Win32ErrorText(GetLastError()).c_str());
    return kExitSetup;
  }
  std::vector<Download> downloads;
  const int rc = StartDownloads(lib, session, window, options.urls, &downloads);
  if (!options.wait) {
    DestroyWindow(window);
    return rc;
  }
  DownloadWatch watch(session);
  const WaitEnd end = AwaitDownloads(lib, options, &downloads, &watch);
  if (end == WaitEnd::Interrupted) CancelTheRest(lib, &downloads, &watch);
  watch.Clear();
  if (end == WaitEnd::TimedOut) {
    fprintf(stderr, "zxhost: no completion message for download %s within %lu ms; is the service "
                    "still downloading? (zxhost cancel N stops one)\n",
            RunningList(downloads).c_str(), static_cast<unsigned long>(options.timeoutMs));
  }
  DestroyWindow(window);
  if (end == WaitEnd::Interrupted) return kExitInterrupted;
  if (end == WaitEnd::TimedOut) return kExitTimeout;
  return ReportFailures(downloads, rc);
}

int RunCancel(const Zendarix& lib, const HostSession& session, uint32_t number) {
  const DWORD r = lib.OleURLCanselDownload(number);
  printf("Tx_OleURLCanselDownload(%lu) = %lu\n", static_cast<unsigned long>(number), r);
  return r != 0 ? kExitOk : ReportZero(session, "Tx_OleURLCanselDownload(" + std::to_string(number) + ")");
}

int RunCancelAll(const Zendarix& lib, const HostSession& session) {
  const DWORD r = lib.OleURLCanselDownloadAll();
  printf("Tx_OleURLCanselDownloadAll() = %lu\n", r);
  return r != 0 ? kExitOk : ReportZero(session, "Tx_OleURLCanselDownloadAll()");
}

int RunFileName(const Zendarix& lib, const HostSession& session, uint32_t number) {
  char name[kFileNameSize];
  name[0] = '\0';
  const DWORD r = lib.OleURLGetDownloadFileName(number, name, sizeof(name));
  if (r != 0) {
    printf("download %lu: %s\n", static_cast<unsigned long>(number), name);
    return kExitOk;
  }
  printf("download %lu: no file name\n", static_cast<unsigned long>(number));
  fprintf(stderr, "zxhost: the service knows no file of download %lu (unknown number, or the "
                  "file does not exist yet), or the name is longer than %lu bytes; %s\n",
          static_cast<unsigned long>(number), kFileNameSize - 1, ErrorLogHint(session).c_str());
  return kExitZero;
}

int RunRaw(const Zendarix& lib, const HostSession& session, const RawOptions& options) {
  std::string data1, data2;
  if (!DataArgument(options.data1, &data1) || !DataArgument(options.data2, &data2)) return kExitFile;
  // The record carries no capacities: room for what the service may send back.
  constexpr size_t kSlack = 1 << 20;
  // Both buffers serve as input and output. Five bytes of data get a buffer of 1048581 bytes,
  // zero-filled after the data.
  std::vector<char> buffer1(data1.size() + kSlack), buffer2(data2.size() + kSlack);
  std::copy(data1.begin(), data1.end(), buffer1.begin());
  std::copy(data2.begin(), data2.end(), buffer2.begin());
  ConnectIoBlock io;
  memset(&io, 0, sizeof(io));
  io.buffer1 = buffer1.data();
  // Only the real data is announced, not the spare room. After the call the same field is read as
  // the length of what came back.
  io.length1 = static_cast<DWORD>(data1.size());
  io.buffer2 = buffer2.data();
  io.length2 = static_cast<DWORD>(data2.size());
  io.word = options.word;
  // Null and an empty text are different arguments here, which is why hasText exists beside text.
  const DWORD r = lib.connect_io(&io, 0, options.hasText ? options.text.c_str() : nullptr);
  char call[160];
  // The string that Preview returns lives until the end of this statement, so its c_str() is valid
  // for the call. Output that does not fit is cut.
  snprintf(call, sizeof(call), "wti_connect_io(data1 %zu bytes, data2 %zu bytes, word %lu, text %s)",
           data1.size(), data2.size(), static_cast<unsigned long>(options.word),
           options.hasText ? Preview(options.text.data(), options.text.size()).c_str() : "null");
  const int rc = ReportResult(session, call, r);
  // With an error of the library there is no answer to show. A nonzero result from the service
  // still comes with its fields.
  if (TxErrorName(r) == nullptr) {
    // The lengths now come from the answer and may exceed the buffers. The preview is limited to
    // what the buffer holds, while the line prints the length as reported.
    const DWORD n1 = std::min<DWORD>(io.length1, static_cast<DWORD>(buffer1.size()));
    const DWORD n2 = std::min<DWORD>(io.length2, static_cast<DWORD>(buffer2.size()));
    printf("  word %lu, data1 %lu bytes %s, data2 %lu bytes %s\n", io.word, io.length1,
           Preview(buffer1.data(), n1).c_str(), io.length2, Preview(buffer2.data(), n2).c_str());
  }
  return rc;
}

int RunBox(const Zendarix& lib) {
  printf("wta_get_request(0): the box \"wta_get_request\" is shown; close it to go on\n");
  // The next call returns only when the box is closed, so the hint must be out before it.
  fflush(stdout);
  const DWORD r = lib.get_request(0);
  printf("wta_get_request(0) = %lu\n", r);
  return kExitOk;
}
