/*
 * zendarix.h - public interface of ZENDARIX.DLL, the client library of the
 * download service.
 *
 * Every export uses the Windows API calling convention (WINAPI) and is
 * exported under its plain name at a fixed ordinal. Link with the import
 * library (zendarix.lib for the MSVC linker, libzendarix.dll.a for MinGW),
 * or load ZENDARIX.DLL and resolve the names with GetProcAddress through the
 * PFN_ types below. It is built for 32-bit and for 64-bit (x64) programs.
 *
 * Before the library loads, the host publishes the host block (see
 * ZendarixHostBlock): the library reads its log root, and the install
 * directory, once, when it is loaded. A host that links at load time
 * therefore publishes the block from a launcher that starts it; a host that
 * loads at run time publishes it first and then calls LoadLibrary.
 *
 * Result codes: the Tx_URL family and wti_connect_io return the service's
 * result unchanged on success, or one of the TX_ERR_ codes for a failure of
 * the library itself. The Tx_OleURL family returns 0 on every failure.
 * Every failure is also written to the error log.
 *
 * Strings are single-byte, NUL-terminated, in the system code page.
 */
#ifndef ZENDARIX_H
#define ZENDARIX_H

/* 32-bit and 64-bit (x64) hosts alike: the host block is the same bytes for
 * both, ConnectIoBlock holds pointers of the host's width, and a window
 * handle goes to the service as its 32-bit value, valid in both. */

#include <stddef.h>
#if defined(_WIN32)
#include <windows.h>
#else
/* Not for hosts: the library's own pure code (the host block, the names)
 * is also built and tested on other systems. There only the parts below
 * that need no Win32 are declared, with these three Win32 types. */
#include <stdint.h>
typedef uint8_t BYTE;
typedef uint32_t DWORD;
typedef char CHAR;
#endif

#if defined(_WIN32)
/* The SAL annotations of the declarations below, for Windows headers that
 * lack some of them (Wine's sal.h has no _Outptr_result_bytebuffer_maybenull_):
 * each missing one is defined away here and undefined again at the end of
 * this header, so that a sal.h included later still defines its own. */
#ifndef _In_
#define _In_
#define ZENDARIX_SAL_In
#endif
#ifndef _In_z_
#define _In_z_
#define ZENDARIX_SAL_In_z
#endif
#ifndef _In_opt_z_
#define _In_opt_z_
#define ZENDARIX_SAL_In_opt_z
#endif
#ifndef _Inout_
#define _Inout_
#define ZENDARIX_SAL_Inout
#endif
#ifndef _Out_
#define _Out_
#define ZENDARIX_SAL_Out
#endif
#ifndef _Out_writes_opt_z_
#define _Out_writes_opt_z_(size)
#define ZENDARIX_SAL_Out_writes_opt_z
#endif
#ifndef _Outptr_result_bytebuffer_maybenull_
#define _Outptr_result_bytebuffer_maybenull_(size)
#define ZENDARIX_SAL_Outptr_result_bytebuffer_maybenull
#endif
#endif

/* The library's version; its version resource carries the same. */
#define ZENDARIX_VERSION_MAJOR 1
#define ZENDARIX_VERSION_MINOR 0
#define ZENDARIX_VERSION_PATCH 0
#define ZENDARIX_VERSION_STRING "1.0.0"

/* The library's file name, for LoadLibraryA. */
#define ZENDARIX_DLL_NAME "ZENDARIX.DLL"

#if defined(ZENDARIX_BUILDING)
#define ZENDARIX_API
#else
#define ZENDARIX_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The host block: ZENDARIX_HOST_BLOCK_SIZE bytes that the host publishes in a
 * file mapping of its own (read/write, inheritable when a launcher publishes
 * it for a child), naming the mapping's handle value as 8 hexadecimal digits
 * ("%08X") in the environment variable ZENDARIX_HOST_BLOCK_VARIABLE. The
 * library reads the block at load (the log root) and at every call (the
 * pipe); it never writes it. Bytes other than the three fields are carried
 * but not read.
 */
#define ZENDARIX_HOST_BLOCK_SIZE 4436
#define ZENDARIX_HOST_BLOCK_VARIABLE "VELDAWEB_SHARE"

typedef struct ZendarixHostBlock {
  BYTE reserved0[4];
  DWORD pipeId;         /* the service's pipe id, offset 4 */
  BYTE reserved1[8];
  CHAR logRoot[4356];   /* offset 16: logs go to logRoot + "ADM" (no separator added) */
  CHAR pipeSuffix[64];  /* offset 4372: last part of the pipe name, NUL-terminated */
} ZendarixHostBlock;

#if defined(_WIN32)

#if defined(_MSC_VER)
#define ZENDARIX_INLINE __inline
#elif defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define ZENDARIX_INLINE inline
#else
#define ZENDARIX_INLINE __inline__
#endif

/*
 * ZendarixPublishHostBlock: what a launcher does before it starts a host, so
 * that the library finds the block when it loads - also in a host linked at
 * load time, whose library loads before its main. It creates an inheritable
 * mapping of ZENDARIX_HOST_BLOCK_SIZE bytes, fills in pipeId, pipeSuffix and
 * logRoot (NULL or "" for no log) and sets ZENDARIX_HOST_BLOCK_VARIABLE in
 * the calling process's environment, which a child started with
 * CreateProcess (NULL environment, bInheritHandles TRUE) inherits along with
 * the handle. Returns the mapping, which the launcher keeps open until the
 * child has ended, or NULL with GetLastError() set (ERROR_INVALID_PARAMETER:
 * pipeSuffix is NULL or longer than 63 characters, or logRoot longer than
 * 4,355). Uses only KERNEL32.
 *
 *   HANDLE block = ZendarixPublishHostBlock(0xD3E0, "zendarix", "C:\\App\\");
 *   ... CreateProcessA(NULL, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, ...);
 *   ... wait for the child ...
 *   CloseHandle(block);
 */
static ZENDARIX_INLINE HANDLE ZendarixPublishHostBlock(DWORD pipeId, LPCSTR pipeSuffix, LPCSTR logRoot) {
  SECURITY_ATTRIBUTES inherit;
  HANDLE mapping;
  ZendarixHostBlock *block;
  char digits[9];
  DWORD value, i, rootLength = 0, suffixLength = 0;
  if (pipeSuffix == NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  while (pipeSuffix[suffixLength] != '\0') ++suffixLength;
  while (logRoot != NULL && logRoot[rootLength] != '\0') ++rootLength;
  if (suffixLength >= sizeof(block->pipeSuffix) || rootLength >= sizeof(block->logRoot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  inherit.nLength = sizeof(inherit);
  inherit.lpSecurityDescriptor = NULL;
  inherit.bInheritHandle = TRUE;
  mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                               ZENDARIX_HOST_BLOCK_SIZE, NULL);
  if (mapping == NULL) return NULL;
  block = (ZendarixHostBlock *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                             ZENDARIX_HOST_BLOCK_SIZE);
  if (block == NULL) {
    value = GetLastError();
    CloseHandle(mapping);
    SetLastError(value);
    return NULL;
  }
  /* A new mapping is zero-filled: the terminators are there already. */
  block->pipeId = pipeId;
  for (i = 0; i < suffixLength; ++i) block->pipeSuffix[i] = pipeSuffix[i];
  for (i = 0; i < rootLength; ++i) block->logRoot[i] = logRoot[i];
  UnmapViewOfFile(block);
  value = (DWORD)(ULONG_PTR)mapping;
  for (i = 0; i < 8; ++i) digits[i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 0xF];
  digits[8] = '\0';
  if (!SetEnvironmentVariableA(ZENDARIX_HOST_BLOCK_VARIABLE, digits)) {
    value = GetLastError();
    CloseHandle(mapping);
    SetLastError(value);
    return NULL;
  }
  return mapping;
}

#endif /* _WIN32 */

/* The service's pipe: printf-style from pipeId and pipeSuffix. */
#define ZENDARIX_PIPE_NAME_FORMAT "\\\\.\\pipe\\VELDA_FIFDL_PIPE_%08X_%s"

/* While a mutex of this name exists when the library loads, it also writes
 * the trace log; only the mutex's existence matters. */
#define ZENDARIX_TRACE_MUTEX "VELDA/LOG/MUTEX/TP1"

/* The install directory: a REG_SZ value under HKEY_CURRENT_USER, read at
 * load. Tx_URLGetEtcFile serves the files it finds there. */
#define ZENDARIX_SETUP_KEY "Software\\dornvik\\VELDA\\Localinformation\\Web"
#define ZENDARIX_SETUP_VALUE "SetupPath"

/* The block's layout, checked when the header is compiled (C89 has no
 * static assertion: a negative array size stands in for it). */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define ZENDARIX_LAYOUT_CHECK(name, condition) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ZENDARIX_LAYOUT_CHECK(name, condition) _Static_assert(condition, #name)
#else
#define ZENDARIX_LAYOUT_CHECK(name, condition) typedef char name[(condition) ? 1 : -1]
#endif
ZENDARIX_LAYOUT_CHECK(ZendarixHostBlockSize, sizeof(ZendarixHostBlock) == ZENDARIX_HOST_BLOCK_SIZE);
ZENDARIX_LAYOUT_CHECK(ZendarixHostBlockPipeId, offsetof(ZendarixHostBlock, pipeId) == 4);
ZENDARIX_LAYOUT_CHECK(ZendarixHostBlockLogRoot, offsetof(ZendarixHostBlock, logRoot) == 16);
ZENDARIX_LAYOUT_CHECK(ZendarixHostBlockPipeSuffix, offsetof(ZendarixHostBlock, pipeSuffix) == 4372);

/* Failures of the library itself (the Tx_URL family, wti_connect_io). */
#define TX_ERR_PARAM   0x0D000001u /* a required pointer argument is null */
#define TX_ERR_MEMORY  0x0D000005u /* a heap allocation failed */
#define TX_ERR_LENGTH  0x0D000006u /* a string is too long */
#define TX_ERR_SERVICE 0x0D00000Bu /* the exchange with the service failed */

#if defined(_WIN32)

/* Greets the service; its result, or 0 on failure. Ordinal 1. */
ZENDARIX_API DWORD WINAPI Tx_OleURLConnect(void);

/* Takes leave of the service; the reply is not examined. Ordinal 2. */
ZENDARIX_API void WINAPI Tx_OleURLFinal(void);

/* Cancels one download; the service's result, or 0 on failure. Ordinal 3. */
ZENDARIX_API DWORD WINAPI Tx_OleURLCanselDownload(_In_ DWORD downloadNumber);

/* Cancels every download; the service's result, or 0 on failure. Ordinal 4. */
ZENDARIX_API DWORD WINAPI Tx_OleURLCanselDownloadAll(void);

/* Copies a download's file name, NUL-terminated, into buffer when it fits in
 * bufferSize bytes; 1 when copied, otherwise 0 with buffer untouched.
 * buffer may be NULL only when bufferSize is 0. Ordinal 5. */
ZENDARIX_API DWORD WINAPI Tx_OleURLGetDownloadFileName(_In_ DWORD downloadNumber,
                                                       _Out_writes_opt_z_(bufferSize) LPSTR buffer,
                                                       _In_ DWORD bufferSize);

/* Hands a URL to the service; 1 when it accepted the download, 0 otherwise.
 * *downloadNumber receives the download's number once accepted (even when 0
 * is returned after that) and is untouched before. When the service asks
 * for it, the download's worker awaits the outcome (in the system thread
 * pool: no thread is held while it waits) and then posts message to window
 * with wParam = the download number and lParam = the service's value, or
 * E_FAIL (0x80004005) when there is none. The library stays loaded until
 * every such worker has posted its message. Ordinal 6. */
ZENDARIX_API DWORD WINAPI Tx_OleURLStartDownload(_In_ HWND window, _In_ UINT message,
                                                 _In_z_ LPCSTR url, _Out_ DWORD* downloadNumber,
                                                 _In_ DWORD reserved);

/* Passes a URL path of at most 2,046 characters and a kind to the service;
 * the service's result. Ordinal 7. */
ZENDARIX_API DWORD WINAPI Tx_URLSetURLPath(_In_ DWORD kind, _In_z_ LPCSTR path);

/* Fetches a file as an image in memory: the non-empty file of that name
 * under the install directory when it is there (result 0), otherwise from
 * the service (its result). Install directory and name together must be
 * shorter than 2,048 characters. A name that could lead out of the install
 * directory (starting with "\" or "/", holding ":" or a ".." component) is
 * always fetched from the service. An empty image comes back as NULL with
 * size 0. Release the image with Tx_URLDeleteFileImage. Ordinal 8. */
ZENDARIX_API DWORD WINAPI Tx_URLGetEtcFile(_In_z_ LPCSTR name,
                                           _Outptr_result_bytebuffer_maybenull_(*size) LPVOID* image,
                                           _Out_ DWORD* size);

/* Fetches a file from the service as an image in memory; the service's
 * result. An empty image comes back as NULL with size 0. Release the image
 * with Tx_URLDeleteFileImage. Ordinal 9. */
ZENDARIX_API DWORD WINAPI Tx_URLGetDataFile(_In_z_ LPCSTR name,
                                            _Outptr_result_bytebuffer_maybenull_(*size) LPVOID* image,
                                            _Out_ DWORD* size);

/* Releases an image of Tx_URLGetDataFile or Tx_URLGetEtcFile; 0, or
 * TX_ERR_PARAM for NULL. Ordinal 10. */
ZENDARIX_API DWORD WINAPI Tx_URLDeleteFileImage(_In_ LPVOID image);

/*
 * The caller's record of a raw exchange (wti_connect_io): 32 bytes in a
 * 32-bit host, 48 in a 64-bit one (its pointers' width and alignment). The
 * library never reads or writes the three leading words, and it does not
 * know the buffers' sizes: each must hold what the service sends back.
 */
typedef struct ConnectIoBlock {
  DWORD reserved[3];
  void *buffer1;  /* in: the first data buffer */
  DWORD length1;  /* in: bytes of buffer1 to send; out: bytes received into it */
  void *buffer2;  /* in: the second data buffer */
  DWORD length2;  /* in: bytes of buffer2 to send; out: bytes received into it */
  DWORD word;     /* in: a value for the service; out: the service's value */
} ConnectIoBlock;

/*
 * Sends both buffers, the word and the text (may be null) to the service and
 * stores what it sends back: both buffers, both lengths and the word. A
 * buffer may be NULL only with length 0; the service must then send nothing
 * back for it. The service's result, or TX_ERR_PARAM (null io, or a null
 * buffer with a non-zero length: nothing is sent), TX_ERR_MEMORY or
 * TX_ERR_SERVICE (the exchange failed, the reply was too short, or it holds
 * bytes for a null buffer); on any of those the record and buffers are as
 * they were. Ordinal 11.
 */
ZENDARIX_API DWORD WINAPI wti_connect_io(_Inout_ ConnectIoBlock *io, _In_ DWORD reserved,
                                         _In_opt_z_ LPCSTR text);

/* Shows the modal box "wta_get_request" with an OK button and no owner; 0
 * once it is closed. Ordinal 12. */
ZENDARIX_API DWORD WINAPI wta_get_request(_In_ DWORD reserved);

ZENDARIX_LAYOUT_CHECK(ConnectIoBlockSize, sizeof(ConnectIoBlock) == (sizeof(void *) == 8 ? 48 : 32));

/* The exports as pointer types, for hosts that load the library at run time
 * and resolve them with GetProcAddress (by name or by ordinal). */
typedef DWORD(WINAPI *PFN_Tx_OleURLConnect)(void);
typedef void(WINAPI *PFN_Tx_OleURLFinal)(void);
typedef DWORD(WINAPI *PFN_Tx_OleURLCanselDownload)(DWORD downloadNumber);
typedef DWORD(WINAPI *PFN_Tx_OleURLCanselDownloadAll)(void);
typedef DWORD(WINAPI *PFN_Tx_OleURLGetDownloadFileName)(DWORD downloadNumber, LPSTR buffer,
                                                        DWORD bufferSize);
typedef DWORD(WINAPI *PFN_Tx_OleURLStartDownload)(HWND window, UINT message, LPCSTR url,
                                                  DWORD *downloadNumber, DWORD reserved);
typedef DWORD(WINAPI *PFN_Tx_URLSetURLPath)(DWORD kind, LPCSTR path);
typedef DWORD(WINAPI *PFN_Tx_URLGetEtcFile)(LPCSTR name, LPVOID *image, DWORD *size);
typedef DWORD(WINAPI *PFN_Tx_URLGetDataFile)(LPCSTR name, LPVOID *image, DWORD *size);
typedef DWORD(WINAPI *PFN_Tx_URLDeleteFileImage)(LPVOID image);
typedef DWORD(WINAPI *PFN_wti_connect_io)(ConnectIoBlock *io, DWORD reserved, LPCSTR text);
typedef DWORD(WINAPI *PFN_wta_get_request)(DWORD reserved);

#endif /* _WIN32 */
#undef ZENDARIX_LAYOUT_CHECK
#ifdef ZENDARIX_SAL_In
#undef _In_
#undef ZENDARIX_SAL_In
#endif
#ifdef ZENDARIX_SAL_In_z
#undef _In_z_
#undef ZENDARIX_SAL_In_z
#endif
#ifdef ZENDARIX_SAL_In_opt_z
#undef _In_opt_z_
#undef ZENDARIX_SAL_In_opt_z
#endif
#ifdef ZENDARIX_SAL_Inout
#undef _Inout_
#undef ZENDARIX_SAL_Inout
#endif
#ifdef ZENDARIX_SAL_Out
#undef _Out_
#undef ZENDARIX_SAL_Out
#endif
#ifdef ZENDARIX_SAL_Out_writes_opt_z
#undef _Out_writes_opt_z_
#undef ZENDARIX_SAL_Out_writes_opt_z
#endif
#ifdef ZENDARIX_SAL_Outptr_result_bytebuffer_maybenull
#undef _Outptr_result_bytebuffer_maybenull_
#undef ZENDARIX_SAL_Outptr_result_bytebuffer_maybenull
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZENDARIX_H */
