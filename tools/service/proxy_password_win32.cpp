// The proxy password's protection on the system: DPAPI in machine scope
// with the service's own entropy, and the verb protect-password reading
// its line from a console without echo or from a pipe.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <string>

#include "service/proxy_password.h"
#include "win32/guards.h"

namespace zxservice {
namespace {

// Mixed into every protection and unprotection: data another program
// protected (without it, or with its own) does not unprotect here.
constexpr char kEntropy[] = "zx_service proxy-password 1";
constexpr wchar_t kDescription[] = L"zx_service: the proxy's password";
// A line longer than this is no password.
constexpr size_t kLineMax = 4096;

DATA_BLOB BlobOf(const std::string& bytes) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

DATA_BLOB Entropy() {
  DATA_BLOB blob;
  blob.cbData = sizeof(kEntropy) - 1;
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy));
  return blob;
}

void Wipe(std::string* s) {
  if (!s->empty()) SecureZeroMemory(&(*s)[0], s->size());
  s->clear();
}

// The console's mode while the password is typed, restored also on Ctrl+C.
HANDLE g_console = nullptr;
DWORD g_consoleMode = 0;

BOOL WINAPI RestoreEcho(DWORD) {
  if (g_console != nullptr) SetConsoleMode(g_console, g_consoleMode);
  return FALSE;  // and the program ends as it would
}

// A line typed on the console, without echo, as UTF-8. False when nothing came.
bool ReadConsoleLine(HANDLE in, DWORD mode, std::string* line) {
  fputs("proxy password (not shown): ", stderr);
  fflush(stderr);
  g_console = in;
  g_consoleMode = mode;
  SetConsoleCtrlHandler(RestoreEcho, TRUE);
  SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  std::wstring typed;
  wchar_t piece[256];
  DWORD got = 0;
  while (typed.find(L'\n') == std::wstring::npos && typed.size() <= kLineMax &&
         ReadConsoleW(in, piece, 256, &got, nullptr) && got > 0) {
    typed.append(piece, got);
  }
  SetConsoleMode(in, mode);
  SetConsoleCtrlHandler(RestoreEcho, FALSE);
  g_console = nullptr;
  fputs("\n", stderr);  // the Enter that was not echoed
  if (typed.empty()) return false;
  const int n = WideCharToMultiByte(CP_UTF8, 0, typed.data(), static_cast<int>(typed.size()), nullptr, 0,
                                    nullptr, nullptr);
  line->assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, typed.data(), static_cast<int>(typed.size()), &(*line)[0], n, nullptr,
                        nullptr);
  SecureZeroMemory(&typed[0], typed.size() * sizeof(wchar_t));
  SecureZeroMemory(piece, sizeof(piece));
  return true;
}

// The bytes of a pipe or file up to its first line end. False when nothing came.
bool ReadPipedLine(HANDLE in, std::string* text) {
  char piece[256];
  DWORD got = 0;
  while (text->find('\n') == std::string::npos && text->size() <= kLineMax &&
         ReadFile(in, piece, sizeof(piece), &got, nullptr) && got > 0) {
    text->append(piece, got);
  }
  SecureZeroMemory(piece, sizeof(piece));
  return !text->empty();
}

}  // namespace

bool ProtectPassword(const std::string& password, std::string* blob, std::string* why) {
  DATA_BLOB in = BlobOf(password), entropy = Entropy(), out{};
  if (!CryptProtectData(&in, kDescription, &entropy, nullptr, nullptr,
                        CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    *why = "error " + std::to_string(GetLastError());
    return false;
  }
  const ScopedLocalBlock<BYTE> held(out.pbData);
  blob->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  return true;
}

bool UnprotectPassword(const std::string& blob, std::string* password, std::string* why) {
  DATA_BLOB in = BlobOf(blob), entropy = Entropy(), out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    *why = "error " + std::to_string(GetLastError());
    return false;
  }
  const ScopedLocalBlock<BYTE> held(out.pbData);
  password->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  return true;
}

int RunProtectPassword() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  std::string text;
  const bool console = in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
  if (!(console ? ReadConsoleLine(in, mode, &text) : ReadPipedLine(in, &text))) {
    fputs("zx_service: protect-password: no password came on standard input (type it, or give it "
          "one line)\n",
          stderr);
    return 2;
  }
  std::string password = FirstLine(text);
  const bool tooLong = password.size() > kLineMax;
  Wipe(&text);
  if (password.empty() || tooLong) {
    fprintf(stderr, "zx_service: protect-password: %s\n",
            tooLong ? "the line is longer than 4096 bytes: that is no password"
                    : "the password is empty: nothing to protect");
    Wipe(&password);
    return 2;
  }
  std::string blob, why;
  const bool protectedOk = ProtectPassword(password, &blob, &why);
  Wipe(&password);
  if (!protectedOk) {
    fprintf(stderr, "zx_service: protect-password: the system did not protect it (%s)\n", why.c_str());
    return 1;
  }
  printf("%s\n", ProtectedPasswordLine(blob).c_str());
  return 0;
}

}  // namespace zxservice
