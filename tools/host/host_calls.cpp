// The inner run of the demo host: every export of ZENDARIX.DLL in turn,
// each call and its result printed. Outcomes are checked against what the
// demo service answers.
// Every export is linked through the import library, as a host would.
#include <cstdio>
#include <cstring>

#include "host/demo_host.h"
#include "transport/host_block.h"
#include "zendarix.h"

namespace {

constexpr UINT kDoneMessage = WM_APP + 1;
// E_FAIL as it arrives in lParam. Any other value of a completion message is taken as a number of
// bytes.
constexpr LPARAM kFailed = static_cast<LPARAM>(0x80004005);
constexpr char kUrlPath[] = "http://files.demo.invalid/pub/";

// Raised by Expect, returned by RunCalls as the result of the whole run.
int g_unexpected = 0;

struct Completion {
  WPARAM number;
  LPARAM value;
};
// Filled by DemoWindowProc and searched by FindCompletion. Both run on the thread that pumps the
// messages, so there is no lock.
Completion g_completions[16];
int g_completionCount = 0;

// Prints only on a mismatch, under the line of the call it belongs to, and lets the run go on.
void Expect(bool met, const char* what) {
  if (met) return;
  ++g_unexpected;
  printf("    ^ unexpected; expected %s\n", what);
}

// The leading space lets callers append the name straight after the hex result. The empty string
// for other values is what LibraryFailed tests, so a code added here also counts as a library
// failure.
const char* CodeName(DWORD result) {
  switch (result) {
    case TX_ERR_PARAM: return " TX_ERR_PARAM";
    case TX_ERR_MEMORY: return " TX_ERR_MEMORY";
    case TX_ERR_LENGTH: return " TX_ERR_LENGTH";
    case TX_ERR_SERVICE: return " TX_ERR_SERVICE";
    default: return "";
  }
}

// Separates the library's own errors from results the service sent, which may also be nonzero.
bool LibraryFailed(DWORD result) { return CodeName(result)[0] != '\0'; }

// The start of an image as text, for the output: line ends as "|".
void ShowImage(const void* image, DWORD size) {
  char shown[64];
  DWORD n = 0;
  DWORD used = 0;
  const auto* bytes = static_cast<const unsigned char*>(image);
  // `n` counts characters shown, `used` bytes consumed; they differ because the CR of a CR LF is
  // dropped. The four bytes "a", CR, LF, "b" show as "a|b" with n = 3 and used = 4. The limit of
  // 56 leaves room in `shown` for the terminator.
  for (; used < size && n < 56; ++used) {
    const unsigned char c = bytes[used];
    if (c == '\r' && used + 1 < size && bytes[used + 1] == '\n') continue;
    shown[n++] = c == '\n' || c == '\r' ? '|' : c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  }
  shown[n] = '\0';
  printf("    image %p, %lu bytes: \"%s%s\"\n", image, size, shown, used < size ? "..." : "");
}

// Whether `name` lies in the install directory the outer run published.
bool InInstallDirectory(const HostOptions& options, const char* name) {
  // An empty path means the outer run published none. Returning here also keeps setupPath[n - 1]
  // below from reading before the array.
  if (options.setupPath[0] == '\0') return false;
  char path[2 * MAX_PATH];
  const size_t n = strlen(options.setupPath);
  const bool separated = options.setupPath[n - 1] == '\\';
  wsprintfA(path, "%s%s%s", options.setupPath, separated ? "" : "\\", name);
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Called from DispatchMessageA inside AwaitCompletion. It only prints and records; whether the
// outcome is the right one is judged later, in ShowOutcome.
LRESULT CALLBACK DemoWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kDoneMessage) {
    char meaning[32];
    if (lParam == kFailed) {
      strcpy(meaning, "E_FAIL");
    } else {
      wsprintfA(meaning, "%ld", static_cast<long>(lParam));
    }
    printf("  window: message %04X arrived, wParam %u, lParam %08lX (%s)\n", message,
           static_cast<unsigned>(wParam), static_cast<unsigned long>(lParam), meaning);
    // Once the array is full, further completions are still printed but no longer recorded.
    if (g_completionCount < static_cast<int>(sizeof(g_completions) / sizeof(g_completions[0]))) {
      g_completions[g_completionCount++] = Completion{wParam, lParam};
    }
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// A message-only window: it receives posted messages and needs no display.
HWND CreateMessageWindow() {
  WNDCLASSA windowClass;
  memset(&windowClass, 0, sizeof(windowClass));
  windowClass.lpfnWndProc = DemoWindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "ZxDemoHostWindow";
  if (RegisterClassA(&windowClass) == 0) return nullptr;
  return CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         windowClass.hInstance, nullptr);
}

const Completion* FindCompletion(DWORD number) {
  for (int i = 0; i < g_completionCount; ++i) {
    if (g_completions[i].number == number) return &g_completions[i];
  }
  return nullptr;
}

// Pumps messages until the completion of `number` has arrived, or `timeoutMs`.
const Completion* AwaitCompletion(DWORD number, DWORD timeoutMs) {
  // Elapsed time is an unsigned difference, so it stays right when the tick count wraps: from
  // FFFFFFF0 to 00000010 is 20 hex, 32 ms.
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    // Looked up after the queue is drained and before the time is checked, so a message already
    // waiting is found even when the time has run out.
    if (const Completion* done = FindCompletion(number)) return done;
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) return nullptr;
    // With no handles to wait for, this sleeps until a message comes or the remaining time is
    // over. Other messages wake it too, hence the loop.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
  }
}

// Fetches one file image, shows it and gives it back.
void FetchFile(const HostOptions& options, bool etc, const char* name, bool mustExist) {
  const char* what = etc ? "Tx_URLGetEtcFile" : "Tx_URLGetDataFile";
  void* image = nullptr;
  DWORD size = 0;
  const DWORD result = etc ? Tx_URLGetEtcFile(name, &image, &size)
                           : Tx_URLGetDataFile(name, &image, &size);
  // Worked out here from the file's presence, not reported by the library.
  const char* source = !etc ? "" : InInstallDirectory(options, name)
                                       ? " (in the install directory: read there, no request)"
                                       : " (not in the install directory: asked the service)";
  printf("%s(\"%s\") = %08lX%s%s\n", what, name, result, CodeName(result), source);
  if (!mustExist && !LibraryFailed(result)) printf("    (the service's result: no such file)\n");
  if (image != nullptr) ShowImage(image, size);
  if (mustExist) {
    Expect(result == 0 && image != nullptr, "result 0 and an image");
  } else {
    // A missing file must give a nonzero result that is none of the library's error codes, which
    // shows that the answer came from the service.
    Expect(!LibraryFailed(result) && result != 0 && image == nullptr,
           "the service's \"not found\" result and no image");
  }
  // There is nothing to give back without an image, and a null pointer would be refused with
  // TX_ERR_PARAM, as RunCalls shows.
  if (image == nullptr) return;
  const DWORD freed = Tx_URLDeleteFileImage(image);
  printf("Tx_URLDeleteFileImage(%p) = %08lX%s\n", image, freed, CodeName(freed));
  Expect(freed == 0, "0");
}

void ConnectIo() {
  // The record carries no capacities: the buffers are sized for what the
  // service may send back.
  char first[64] = "ping";
  char second[64] = "a longer second buffer";
  ConnectIoBlock io;
  // Marker values, compared after the call to show that the library leaves these words alone.
  io.reserved[0] = 0xA1;
  io.reserved[1] = 0xA2;
  io.reserved[2] = 0xA3;
  io.buffer1 = first;
  io.length1 = static_cast<DWORD>(strlen(first));
  io.buffer2 = second;
  io.length2 = static_cast<DWORD>(strlen(second));
  io.word = 41;
  // The call overwrites the lengths and both buffers, so the originals are kept to compare with.
  const DWORD sent1 = io.length1;
  const DWORD sent2 = io.length2;
  char before1[64], before2[64];
  strcpy(before1, first);
  strcpy(before2, second);
  printf("wti_connect_io: buffer1 \"%s\" (%lu), buffer2 \"%s\" (%lu), word %lu, text \"swap\"\n",
         first, io.length1, second, io.length2, io.word);
  const DWORD result = wti_connect_io(&io, 0, "swap");
  // The text is ended at the returned length, held to the last place of the array. After the swap
  // "ping" (4) and the second text (22) have changed places, so first[22] and second[4] become the
  // terminators.
  first[io.length1 < sizeof(first) ? io.length1 : sizeof(first) - 1] = '\0';
  second[io.length2 < sizeof(second) ? io.length2 : sizeof(second) - 1] = '\0';
  printf("wti_connect_io(...) = %08lX%s: buffer1 \"%s\" (%lu), buffer2 \"%s\" (%lu), word %lu\n",
         result, CodeName(result), first, io.length1, second, io.length2, io.word);
  Expect(result == 0 && io.length1 == sent2 && io.length2 == sent1 && io.word == 42 &&
             strcmp(first, before2) == 0 && strcmp(second, before1) == 0,
         "result 0, the two buffers swapped and word 42");
  Expect(io.reserved[0] == 0xA1 && io.reserved[1] == 0xA2 && io.reserved[2] == 0xA3,
         "the record's three leading words untouched");
}

// Starts one download; 0 when it was not accepted.
DWORD StartDownload(HWND window, const char* url) {
  DWORD number = 0;
  const DWORD started = Tx_OleURLStartDownload(window, kDoneMessage, url, &number, 0);
  printf("Tx_OleURLStartDownload(window, %04X, \"%s\") = %lu, download number %lu\n", kDoneMessage,
         url, started, number);
  Expect(started == 1 && number != 0, "1 and a download number");
  // Callers take 0 as "skip the rest of this download", which is why an accepted download must
  // have a nonzero number.
  return started == 1 ? number : 0;
}

// Waits for the message, then checks its lParam: E_FAIL for a cancelled download, anything else
// for one that ran to its end.
void ShowOutcome(DWORD number, DWORD timeoutMs, bool cancelled) {
  const Completion* done = AwaitCompletion(number, timeoutMs);
  if (done == nullptr) {
    printf("  no completion message for download %lu within %lu ms\n", number, timeoutMs);
    Expect(false, "a completion message");
    return;
  }
  if (cancelled) {
    Expect(done->value == kFailed, "lParam 80004005 (the download was cancelled)");
  } else {
    Expect(done->value != kFailed, "lParam = the bytes downloaded");
  }
}

// One window serves all three downloads and is destroyed only after the last wait, as the
// completions are posted to it. Each download is waited for before the next starts; the number
// tells their messages apart.
void Downloads(const HostOptions& options) {
  HWND window = CreateMessageWindow();
  if (window == nullptr) {
    printf("host: cannot create the message window (error %lu)\n", GetLastError());
    Expect(false, "a message window");
    return;
  }
  printf("host: message-only window %p receives message %04X on completion\n",
         static_cast<void*>(window), kDoneMessage);

  // One that runs to its end.
  const DWORD first = StartDownload(window, options.url);
  if (first != 0) {
    char name[MAX_PATH];
    name[0] = '\0';
    // Asked before any wait, so the name must be available as soon as the download is accepted.
    const DWORD got = Tx_OleURLGetDownloadFileName(first, name, sizeof(name));
    printf("Tx_OleURLGetDownloadFileName(%lu) = %lu, \"%s\"\n", first, got, name);
    Expect(got == 1, "1 and the file name");
    printf("host: waiting for the completion of download %lu\n", first);
    ShowOutcome(first, options.waitMs, false);
  }

  // One cancelled on its own.
  const DWORD second = StartDownload(window, options.url);
  if (second != 0) {
    // Cancelled straight after the start, with no messages pumped in between. A completion posted
    // meanwhile stays queued until ShowOutcome pumps.
    const DWORD cancelled = Tx_OleURLCanselDownload(second);
    printf("Tx_OleURLCanselDownload(%lu) = %lu\n", second, cancelled);
    Expect(cancelled != 0, "the service's result for a download in progress");
    ShowOutcome(second, options.waitMs, true);
  }

  // One cancelled with all others.
  const DWORD third = StartDownload(window, options.url);
  if (third != 0) {
    const DWORD all = Tx_OleURLCanselDownloadAll();
    printf("Tx_OleURLCanselDownloadAll() = %lu\n", all);
    Expect(all != 0, "the number of downloads cancelled");
    ShowOutcome(third, options.waitMs, true);
  }
  DestroyWindow(window);
}

}  // namespace

int RunCalls(const HostOptions& options) {
  // Only looks up the module, which the import library has already brought in; it loads nothing
  // and needs no FreeLibrary.
  HMODULE module = GetModuleHandleA("ZENDARIX.DLL");
  char path[MAX_PATH] = "?";
  if (module != nullptr) GetModuleFileNameA(module, path, sizeof(path));
  char share[16] = "";
  GetEnvironmentVariableA(kHostBlockVariable, share, sizeof(share));
  printf("host: ZENDARIX.DLL loaded from %s, %s=%s\n", path, kHostBlockVariable, share);

  // Printed but not checked, so its value does not affect the count of unexpected outcomes.
  const DWORD connected = Tx_OleURLConnect();
  printf("Tx_OleURLConnect() = %lu\n", connected);

  const DWORD pathSet = Tx_URLSetURLPath(1, kUrlPath);
  printf("Tx_URLSetURLPath(1, \"%s\") = %08lX%s\n", kUrlPath, pathSet, CodeName(pathSet));
  Expect(pathSet == 0, "0");

  FetchFile(options, false, options.dataFile, true);
  FetchFile(options, false, "no-such-file.txt", false);
  FetchFile(options, true, options.etcFile, true);
  // The data file's name asked for as an etc file: an image is expected whether it comes from the
  // install directory or from the service.
  FetchFile(options, true, options.dataFile, true);

  // A null pointer on purpose: here the library's own error is the expected outcome.
  const DWORD refused = Tx_URLDeleteFileImage(nullptr);
  printf("Tx_URLDeleteFileImage(NULL) = %08lX%s (goes to the error log)\n", refused,
         CodeName(refused));
  Expect(refused == TX_ERR_PARAM, "TX_ERR_PARAM");

  ConnectIo();
  Downloads(options);

  // Comes last, after each accepted download has been waited for.
  Tx_OleURLFinal();
  printf("Tx_OleURLFinal()\n");

  printf("\nhost: %d unexpected outcome%s\n", g_unexpected, g_unexpected == 1 ? "" : "s");
  return g_unexpected;
}
