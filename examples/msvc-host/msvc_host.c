/*
 * A host linked by the MSVC linker against zendarix.lib: compiled in MSVC
 * mode, its own entry point (HostMain), no C run-time, the Windows API only,
 * as a host is built in MSVC mode where there is no MSVC run-time (clang and
 * lld-link on Linux: the package README's "Building a host in MSVC mode on
 * Linux"; kernel32.def lists the KERNEL32 functions it calls, for the import
 * library).
 *
 *   msvc_host.exe PIPE-ID SUFFIX LOG-ROOT FILE
 *
 * It refers to all twelve exports, so the loader resolves every import the
 * library gives (a wrong name or a decorated one fails the load), then
 * greets the service, fetches FILE as an image and writes it to standard
 * output between "image:" and ":end", and releases it. The block is published
 * after the library loaded (as a load-time linked host without a launcher
 * does), so the library runs without a log, while every call reads the pipe
 * from the block. Exit code 0 when every call gave what it should.
 */
#include <zendarix.h>

static void Write(const void *bytes, DWORD length) {
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes, length, &written, NULL);
}

static void Say(const char *text) {
  DWORD n = 0;
  while (text[n] != '\0') ++n;
  Write(text, n);
}

static void SayNumber(const char *label, DWORD value) {
  char digits[11];
  int at = 10;
  digits[at] = '\0';
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  Say(label);
  Say(digits + at);
  Say("\r\n");
}

/* The next argument of the command line, NUL-terminated in place. */
static char *NextArgument(char **cursor) {
  char *at = *cursor;
  char *start;
  while (*at == ' ' || *at == '\t') ++at;
  if (*at == '\0') return NULL;
  if (*at == '"') {
    start = ++at;
    while (*at != '\0' && *at != '"') ++at;
  } else {
    start = at;
    while (*at != '\0' && *at != ' ' && *at != '\t') ++at;
  }
  if (*at != '\0') *at++ = '\0';
  *cursor = at;
  return start;
}

static void CopyText(char *to, const char *from, unsigned size) {
  unsigned i;
  for (i = 0; i + 1 < size && from[i] != '\0'; ++i) to[i] = from[i];
  to[i] = '\0';
}

static int Run(void) {
  static const char kHex[] = "0123456789ABCDEF";
  char *cursor = GetCommandLineA();
  char *pipeId, *suffix, *logRoot, *file;
  HANDLE mapping;
  ZendarixHostBlock *block;
  char handleText[9];
  DWORD value = 0, handleValue, size = 0, result;
  void *image = NULL;
  int i, failures = 0;
  /* Every export through the import records of zendarix.lib; volatile, so
   * that the references stay. */
  const void *volatile exports[12];
  exports[0] = (const void *)Tx_OleURLConnect;
  exports[1] = (const void *)Tx_OleURLFinal;
  exports[2] = (const void *)Tx_OleURLCanselDownload;
  exports[3] = (const void *)Tx_OleURLCanselDownloadAll;
  exports[4] = (const void *)Tx_OleURLGetDownloadFileName;
  exports[5] = (const void *)Tx_OleURLStartDownload;
  exports[6] = (const void *)Tx_URLSetURLPath;
  exports[7] = (const void *)Tx_URLGetEtcFile;
  exports[8] = (const void *)Tx_URLGetDataFile;
  exports[9] = (const void *)Tx_URLDeleteFileImage;
  exports[10] = (const void *)wti_connect_io;
  exports[11] = (const void *)wta_get_request;

  NextArgument(&cursor); /* the program */
  pipeId = NextArgument(&cursor);
  suffix = NextArgument(&cursor);
  logRoot = NextArgument(&cursor);
  file = NextArgument(&cursor);
  if (file == NULL) {
    Say("usage: msvc_host.exe PIPE-ID SUFFIX LOG-ROOT FILE\r\n");
    return 2;
  }
  for (i = 0; i < 12; ++i) {
    if (exports[i] == NULL) return 3;
  }

  mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                               ZENDARIX_HOST_BLOCK_SIZE, NULL);
  if (mapping == NULL) return 3;
  block = (ZendarixHostBlock *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                             ZENDARIX_HOST_BLOCK_SIZE);
  if (block == NULL) return 3;
  for (i = 0; pipeId[i] != '\0'; ++i) {
    const char c = pipeId[i];
    value = value << 4 | (DWORD)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  block->pipeId = value;
  CopyText(block->pipeSuffix, suffix, sizeof(block->pipeSuffix));
  CopyText(block->logRoot, logRoot, sizeof(block->logRoot));
  UnmapViewOfFile(block);
  handleValue = (DWORD)(ULONG_PTR)mapping;
  for (i = 7; i >= 0; --i, handleValue >>= 4) handleText[i] = kHex[handleValue & 0xF];
  handleText[8] = '\0';
  SetEnvironmentVariableA(ZENDARIX_HOST_BLOCK_VARIABLE, handleText);

  SayNumber("connect: ", Tx_OleURLConnect());
  result = Tx_URLGetDataFile(file, &image, &size);
  SayNumber("data file result: ", result);
  SayNumber("data file size: ", size);
  if (result != 0 || image == NULL) ++failures;
  if (image != NULL) {
    Say("image:");
    Write(image, size);
    Say(":end\r\n");
  }
  if (Tx_URLDeleteFileImage(image) != 0) ++failures;
  if (Tx_URLDeleteFileImage(NULL) != TX_ERR_PARAM) ++failures;
  Tx_OleURLFinal();
  CloseHandle(mapping);
  return failures == 0 ? 0 : 1;
}

void __stdcall HostMain(void) { ExitProcess((UINT)Run()); }
