/*
 * A host linked at load time against the import library, in C89: the
 * loader maps ZENDARIX.DLL before main, so the library reads the host block
 * before any code of this program runs.
 *
 *   zx_loadtime_host args ARG...          each argument on a line, as "[ARG]"
 *   zx_loadtime_host exit N               exit code N
 *   zx_loadtime_host handle HEX           whether the handle value HEX is open here
 *   zx_loadtime_host get NAME             Tx_URLGetDataFile(NAME), its result
 *   zx_loadtime_host block NAME           tries to change its host block (a view for
 *                                         writing, a handle for writing, a view made
 *                                         writable) and says how each went, then get NAME
 *   zx_loadtime_host break                presses Ctrl+C on its console (every
 *                                         process of it gets it) and waits for it,
 *                                         at most 20 s: "break", exit code 3
 *   zx_loadtime_host doctor [late PIPE-ID SUFFIX LOG-ROOT] [ARG...]
 *       zxhost --inherit doctor ARG... as a child, its exit code; with
 *       "late", after publishing a block of its own (too late for its
 *       library) with ZendarixPublishHostBlock
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zendarix.h>

static int RunDoctor(int argc, char **argv) {
  char line[4096];
  char exe[MAX_PATH];
  char *slash;
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  DWORD code = 0;
  HANDLE block = NULL;
  int i;
  if (argc >= 6 && strcmp(argv[2], "late") == 0) {
    block = ZendarixPublishHostBlock(strtoul(argv[3], NULL, 16), argv[4], argv[5]);
    if (block == NULL) {
      printf("ZendarixPublishHostBlock failed: error %lu\n", (unsigned long)GetLastError());
      return 90;
    }
    argv += 4;
    argc -= 4;
  }
  GetModuleFileNameA(NULL, exe, sizeof(exe));
  slash = strrchr(exe, '\\');
  if (slash != NULL) slash[1] = '\0';
  sprintf(line, "\"%szxhost.exe\" --inherit doctor", exe);
  for (i = 2; i < argc; ++i) {
    strcat(line, " ");
    strcat(line, argv[i]);
  }
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  fflush(stdout);
  if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    printf("cannot start %s: error %lu\n", line, (unsigned long)GetLastError());
    return 91;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (block != NULL) CloseHandle(block);
  return (int)code;
}

static void OwnFolder(char *exe) {
  char *slash;
  GetModuleFileNameA(NULL, exe, MAX_PATH);
  slash = strrchr(exe, '\\');
  if (slash != NULL) slash[1] = '\0';
}

static int Launch(char **argv) {
  char exe[MAX_PATH];
  char line[4096];
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  const HANDLE block = ZendarixPublishHostBlock(strtoul(argv[2], NULL, 16), argv[3], argv[4]);
  if (block == NULL) return 90;
  OwnFolder(exe);
  sprintf(line, "\"%szx_loadtime_host.exe\" doctor-to %lu \"%s\"", exe,
          (unsigned long)GetCurrentProcessId(), argv[5]);
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) return 91;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(block);
  return 0;
}

static int DoctorTo(char **argv) {
  char exe[MAX_PATH];
  char line[4096];
  char done[MAX_PATH + 8];
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  SECURITY_ATTRIBUTES inherit;
  DWORD code = 0;
  HANDLE out;
  FILE *marker;
  const HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, strtoul(argv[2], NULL, 10));
  if (parent != NULL) {
    WaitForSingleObject(parent, 20000);
    CloseHandle(parent);
  }
  inherit.nLength = sizeof(inherit);
  inherit.lpSecurityDescriptor = NULL;
  inherit.bInheritHandle = TRUE;
  out = CreateFileA(argv[3], GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, NULL);
  if (out == INVALID_HANDLE_VALUE) return 92;
  OwnFolder(exe);
  sprintf(line, "\"%szxhost.exe\" --inherit doctor", exe);
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  if (CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    code = 93;
  }
  CloseHandle(out);
  sprintf(done, "%s.done", argv[3]);
  marker = fopen(done, "w");
  if (marker == NULL) return 94;
  fprintf(marker, "%lu", (unsigned long)code);
  fclose(marker);
  return 0;
}

static void SayHow(const char *what, BOOL done) {
  if (done) {
    printf("%s: done\n", what);
  } else {
    printf("%s: error %lu\n", what, (unsigned long)GetLastError());
  }
}

static int Get(const char *name) {
  LPVOID image = NULL;
  DWORD size = 0;
  const DWORD result = Tx_URLGetDataFile(name, &image, &size);
  printf("Tx_URLGetDataFile(\"%s\") = %08lX, %lu bytes\n", name, (unsigned long)result,
         (unsigned long)size);
  if (image != NULL) Tx_URLDeleteFileImage(image);
  return 0;
}

static int TryBlock(const char *name) {
  char digits[16];
  HANDLE mapping;
  HANDLE writable = NULL;
  void *view;
  DWORD old;
  if (GetEnvironmentVariableA(ZENDARIX_HOST_BLOCK_VARIABLE, digits, sizeof(digits)) != 8) {
    printf("no host block\n");
    return 5;
  }
  mapping = (HANDLE)(ULONG_PTR)strtoul(digits, NULL, 16);
  view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, ZENDARIX_HOST_BLOCK_SIZE);
  SayHow("view for writing", view != NULL);
  if (view != NULL) UnmapViewOfFile(view);
  SayHow("handle for writing", DuplicateHandle(GetCurrentProcess(), mapping, GetCurrentProcess(),
                                               &writable, FILE_MAP_WRITE, FALSE, 0));
  if (writable != NULL) CloseHandle(writable);
  view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, ZENDARIX_HOST_BLOCK_SIZE);
  SayHow("view for reading", view != NULL);
  if (view == NULL) return 6;
  SayHow("view made writable", VirtualProtect(view, 1, PAGE_READWRITE, &old));
  UnmapViewOfFile(view);
  return Get(name);
}

static HANDLE g_broken;

static BOOL WINAPI OnBreak(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(g_broken);
  return TRUE;
}

int main(int argc, char **argv) {
  int i;
  if (argc >= 2 && strcmp(argv[1], "args") == 0) {
    for (i = 2; i < argc; ++i) printf("[%s]\n", argv[i]);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
  if (argc == 3 && strcmp(argv[1], "handle") == 0) {
    DWORD flags = 0;
    const HANDLE handle = (HANDLE)(ULONG_PTR)strtoul(argv[2], NULL, 16);
    printf("handle %s: %s\n", argv[2], GetHandleInformation(handle, &flags) ? "open" : "not open");
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "get") == 0) return Get(argv[2]);
  if (argc == 3 && strcmp(argv[1], "block") == 0) return TryBlock(argv[2]);
  if (argc >= 2 && strcmp(argv[1], "doctor") == 0) return RunDoctor(argc, argv);
  if (argc == 6 && strcmp(argv[1], "launch") == 0) return Launch(argv);
  if (argc == 4 && strcmp(argv[1], "doctor-to") == 0) return DoctorTo(argv);
  if (argc == 2 && strcmp(argv[1], "break") == 0) {
    g_broken = CreateEventA(NULL, TRUE, FALSE, NULL);
    SetConsoleCtrlHandler(OnBreak, TRUE);
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      printf("GenerateConsoleCtrlEvent failed: error %lu\n", (unsigned long)GetLastError());
      return 5;
    }
    if (WaitForSingleObject(g_broken, 20000) != WAIT_OBJECT_0) return 4;
    printf("break\n");
    return 3;
  }
  printf("usage: zx_loadtime_host args ARG... | exit N | handle HEX | get NAME | block NAME | break | "
         "doctor ...\n");
  return 2;
}
