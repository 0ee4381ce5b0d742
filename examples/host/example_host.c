/*
 * example_host: a minimal windowed host of ZENDARIX.DLL, in C89.
 *
 *   example_host.exe PIPE-ID SUFFIX LOG-ROOT URL
 *
 * It publishes the host block (the service's pipe id and suffix, the log
 * root), loads the library at run time (so that the library finds the block
 * when it loads), starts a download of URL and waits in its message loop for
 * the completion message, which the procedure of its message-only window
 * handles. Exit code 0 when the download completed, 1 when it failed, 2 for
 * bad arguments, 3 when a step of the set-up failed (the host block, the
 * library, an export, the window class, the window; standard error names
 * it), 4 when no message came.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zendarix.h>

#define WM_DOWNLOAD_DONE (WM_APP + 1)
#define ID_GIVE_UP 1
#define GIVE_UP_MS 60000

static PFN_Tx_OleURLGetDownloadFileName g_getFileName;
static int g_outcome = 4;

/* The completion message: wParam is the download number, lParam the
 * service's value, or E_FAIL when the download did not complete. */
static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DOWNLOAD_DONE) {
    char name[MAX_PATH];
    const DWORD number = (DWORD)wParam;
    if ((HRESULT)lParam == E_FAIL) {
      printf("download %lu failed\n", (unsigned long)number);
      g_outcome = 1;
    } else {
      printf("download %lu done: value %ld\n", (unsigned long)number, (long)lParam);
      if (g_getFileName(number, name, sizeof(name))) printf("file name: %s\n", name);
      g_outcome = 0;
    }
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_TIMER && wParam == ID_GIVE_UP) {
    printf("no completion message within %d s\n", GIVE_UP_MS / 1000);
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

/* The host block in a mapping of its own, named through the environment
 * variable. The mapping stays open while the library may read it. */
static HANDLE PublishHostBlock(DWORD pipeId, const char *suffix, const char *logRoot) {
  ZendarixHostBlock *block;
  char handleText[9];
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                      ZENDARIX_HOST_BLOCK_SIZE, NULL);
  if (mapping == NULL) return NULL;
  block = (ZendarixHostBlock *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                             ZENDARIX_HOST_BLOCK_SIZE);
  if (block == NULL) {
    CloseHandle(mapping);
    return NULL;
  }
  block->pipeId = pipeId;
  strcpy(block->logRoot, logRoot);
  strcpy(block->pipeSuffix, suffix);
  UnmapViewOfFile(block);
  sprintf(handleText, "%08lX", (unsigned long)(ULONG_PTR)mapping);
  SetEnvironmentVariableA(ZENDARIX_HOST_BLOCK_VARIABLE, handleText);
  return mapping;
}

int main(int argc, char **argv) {
  HANDLE mapping;
  HMODULE library;
  PFN_Tx_OleURLConnect connect;
  PFN_Tx_OleURLStartDownload startDownload;
  PFN_Tx_OleURLFinal final;
  WNDCLASSA windowClass;
  HWND window;
  MSG message;
  DWORD number = 0;

  if (argc != 5 || strlen(argv[2]) >= sizeof(((ZendarixHostBlock *)0)->pipeSuffix) ||
      strlen(argv[3]) >= sizeof(((ZendarixHostBlock *)0)->logRoot)) {
    fprintf(stderr, "usage: example_host.exe PIPE-ID SUFFIX LOG-ROOT URL\n");
    return 2;
  }
  mapping = PublishHostBlock((DWORD)strtoul(argv[1], NULL, 16), argv[2], argv[3]);
  if (mapping == NULL) {
    fprintf(stderr, "cannot publish the host block (error %lu)\n", (unsigned long)GetLastError());
    return 3;
  }

  /* Only now: the library reads the block's log root when it loads. */
  library = LoadLibraryA(ZENDARIX_DLL_NAME);
  if (library == NULL) {
    fprintf(stderr, "cannot load %s (error %lu)\n", ZENDARIX_DLL_NAME, (unsigned long)GetLastError());
    CloseHandle(mapping);
    return 3;
  }
  /* Through void (*)(void), the function type every other converts to
   * without a warning (GCC's -Wcast-function-type: FARPROC returns INT_PTR,
   * 64-bit wide in a 64-bit host). */
  connect = (PFN_Tx_OleURLConnect)(void (*)(void))GetProcAddress(library, "Tx_OleURLConnect");
  startDownload =
      (PFN_Tx_OleURLStartDownload)(void (*)(void))GetProcAddress(library, "Tx_OleURLStartDownload");
  final = (PFN_Tx_OleURLFinal)(void (*)(void))GetProcAddress(library, "Tx_OleURLFinal");
  g_getFileName = (PFN_Tx_OleURLGetDownloadFileName)(void (*)(void))GetProcAddress(
      library, "Tx_OleURLGetDownloadFileName");

  /* Each step says what failed: an export missing from the library, or
   * the window the completion message goes to. */
  if (connect == NULL || startDownload == NULL || final == NULL || g_getFileName == NULL) {
    fprintf(stderr, "%s lacks an export: Tx_OleURLConnect %s, Tx_OleURLStartDownload %s, "
            "Tx_OleURLFinal %s, Tx_OleURLGetDownloadFileName %s\n", ZENDARIX_DLL_NAME,
            connect ? "found" : "missing", startDownload ? "found" : "missing",
            final ? "found" : "missing", g_getFileName ? "found" : "missing");
    FreeLibrary(library);
    CloseHandle(mapping);
    return 3;
  }
  memset(&windowClass, 0, sizeof(windowClass));
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleA(NULL);
  windowClass.lpszClassName = "ZendarixExampleHost";
  if (RegisterClassA(&windowClass) == 0) {
    fprintf(stderr, "cannot register the window class (error %lu)\n", (unsigned long)GetLastError());
    FreeLibrary(library);
    CloseHandle(mapping);
    return 3;
  }
  /* A message-only window (parent HWND_MESSAGE): it receives posted
   * messages and needs no desktop or display, so the host runs headless,
   * as a service or under Wine without X, too. */
  window = CreateWindowA("ZendarixExampleHost", "ZENDARIX example host", 0, 0, 0, 0, 0,
                         HWND_MESSAGE, NULL, windowClass.hInstance, NULL);
  if (window == NULL) {
    fprintf(stderr, "cannot create the message-only window (error %lu)\n",
            (unsigned long)GetLastError());
    FreeLibrary(library);
    CloseHandle(mapping);
    return 3;
  }

  printf("service greeted: result %lu\n", (unsigned long)connect());
  if (startDownload(window, WM_DOWNLOAD_DONE, argv[4], &number, 0)) {
    printf("download %lu started: %s\n", (unsigned long)number, argv[4]);
    SetTimer(window, ID_GIVE_UP, GIVE_UP_MS, NULL);
  } else {
    printf("the service refused the download of %s\n", argv[4]);
    g_outcome = 1;
    DestroyWindow(window);
  }
  while (GetMessageA(&message, NULL, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }

  final();
  FreeLibrary(library);
  CloseHandle(mapping);
  return g_outcome;
}
