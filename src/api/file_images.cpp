// The file-image exports: a URL path for the service, files fetched whole
// into memory (other files served from the install directory when they are
// there), and the images released again.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "api/exports.h"
#include "api/local_name.h"
#include "lifecycle/install_dir.h"

namespace {

// The service's buffer for a URL path.
constexpr size_t kUrlPathLimit = 2048;

// The reply block becomes the image: its bytes move to the front and the
// block shrinks to fit, so a fetch never holds the image twice. A heap that
// cannot shrink the block leaves it as it was; it still starts with exactly
// the image, and free() releases it all the same.
void* TakeImage(ServiceReply* reply, const uint8_t* bytes, uint32_t length) {
  uint8_t* block = reply->Take();
  memmove(block, bytes, length);
  void* shrunk = realloc(block, length);
  return shrunk != nullptr ? shrunk : block;
}

static_assert(std::is_same<wire::RequestOf<kFnGetDataFile>, wire::RequestOf<kFnGetEtcFile>>::value &&
                  std::is_same<wire::ReplyOf<kFnGetDataFile>, wire::ReplyOf<kFnGetEtcFile>>::value,
              "functions 2 and 3 share their bodies");

// Asks the service for `name` (function 2 or 3) and hands its image to the
// caller. `image` and `size` are written only where the service answered
// with a usable reply.
DWORD FetchImage(uint32_t rtn, int32_t function, const char* name, LPVOID* image, DWORD* size) {
  wire::RequestOf<kFnGetDataFile> request;
  request.name = wire::TextItem(name, static_cast<uint32_t>(strlen(name)));
  uint32_t bodyLength = 0;
  const HeapBlock<uint8_t> body(wire::NewBody(request, &bodyLength));
  if (body.get() == nullptr) {
    LogError(rtn, kRsnNoMemory);
    return TX_ERR_MEMORY;
  }
  ServiceReply reply;
  if (!ExchangeWithService(rtn, function, body.get(), bodyLength, &reply)) return TX_ERR_SERVICE;

  wire::ReplyOf<kFnGetDataFile> decoded;
  if (!DecodeReply(rtn, reply, &decoded)) return TX_ERR_SERVICE;
  *image = decoded.image.length == 0
               ? nullptr
               : TakeImage(&reply, decoded.image.bytes, decoded.image.length);
  *size = decoded.image.length;
  return decoded.result;
}

// Reads the whole file at `path` into a new image: 1 with `image` and `size`
// describing it, otherwise 0 with `status` TX_ERR_MEMORY when the image could
// not be allocated, 0 for anything else. Once it has tried to allocate,
// `image` is null on failure; once it has tried to read, `size` holds the
// file's size.
int ReadLocalFile(const char* path, LPVOID* image, DWORD* size, DWORD* status) {
  *status = 0;
  // _stat64, not _stat64i32: the 32-bit size of the latter wraps for files of
  // 4 GiB and more, which would then be served cut short.
  struct _stat64 info;
  if (_stat64(path, &info) != 0) return 0;
  const ScopedFile file(fopen(path, "rb"));
  if (file.get() == nullptr) return 0;

  if (static_cast<unsigned long long>(info.st_size) > UINT32_MAX) {
    *image = nullptr;
    *status = TX_ERR_MEMORY;
    return 0;
  }
  const auto fileSize = static_cast<size_t>(info.st_size);
  HeapBlock<void> block(malloc(fileSize));
  if (block.get() == nullptr && fileSize != 0) {
    *image = nullptr;
    *status = TX_ERR_MEMORY;
    return 0;
  }
  *size = static_cast<DWORD>(fileSize);
  // One item of the whole size: a short read or an empty file reads none.
  if (fread(block.get(), fileSize, 1, file.get()) != 1) {
    *image = nullptr;
    return 0;
  }
  *image = block.Take();
  return 1;
}

}  // namespace

extern "C" DWORD WINAPI Tx_URLSetURLPath(DWORD kind, LPCSTR path) {
  if (path == nullptr) {
    LogError(kRtnSetUrlPath, kRsnNullArgument);
    return TX_ERR_PARAM;
  }
  const size_t pathLength = strlen(path);
  if (pathLength + 2 > kUrlPathLimit) {
    LogError(kRtnSetUrlPath, kRsnTooLong);
    return TX_ERR_LENGTH;
  }
  wire::RequestOf<kFnSetUrlPath> request;
  request.kind = kind;
  request.path = wire::TextItem(path, static_cast<uint32_t>(pathLength));
  uint32_t bodyLength = 0;
  const HeapBlock<uint8_t> body(wire::NewBody(request, &bodyLength));
  if (body.get() == nullptr) {
    LogError(kRtnSetUrlPath, kRsnNoMemory);
    return TX_ERR_MEMORY;
  }
  ServiceReply reply;
  if (!ExchangeWithService(kRtnSetUrlPath, kFnSetUrlPath, body.get(), bodyLength, &reply)) {
    return TX_ERR_SERVICE;
  }
  wire::ReplyOf<kFnSetUrlPath> decoded;
  if (!DecodeReply(kRtnSetUrlPath, reply, &decoded)) return TX_ERR_SERVICE;
  return decoded.result;
}

extern "C" DWORD WINAPI Tx_URLGetDataFile(LPCSTR name, LPVOID* image, DWORD* size) {
  if (name == nullptr || image == nullptr || size == nullptr) {
    LogError(kRtnGetDataFile, kRsnNullArgument);
    return TX_ERR_PARAM;
  }
  return FetchImage(kRtnGetDataFile, kFnGetDataFile, name, image, size);
}

extern "C" DWORD WINAPI Tx_URLGetEtcFile(LPCSTR name, LPVOID* image, DWORD* size) {
  if (name == nullptr || image == nullptr || size == nullptr) {
    LogError(kRtnGetEtcFile, kRsnNullArgument);
    return TX_ERR_PARAM;
  }
  if (g_setupPath.present) {
    const size_t directoryLength = strlen(g_setupPath.path);
    const size_t nameLength = strlen(name);
    if (directoryLength + nameLength + 1 > kSetupPathSize) {
      LogError(kRtnGetEtcFile, kRsnTooLong);
      return TX_ERR_LENGTH;
    }
    // A name that could lead out of the install directory is fetched as if
    // the file were not there.
    if (StaysInInstallDirectory(name)) {
      char path[kSetupPathSize];
      memcpy(path, g_setupPath.path, directoryLength);
      memcpy(path + directoryLength, name, nameLength + 1);
      DWORD status = 0;
      if (ReadLocalFile(path, image, size, &status) == 1) return 0;
      if (status == TX_ERR_MEMORY) {
        LogError(kRtnGetEtcFile, kRsnNoMemory);
        return TX_ERR_MEMORY;
      }
    }
  }
  return FetchImage(kRtnGetEtcFile, kFnGetEtcFile, name, image, size);
}

extern "C" DWORD WINAPI Tx_URLDeleteFileImage(LPVOID image) {
  if (image == nullptr) {
    LogError(kRtnDeleteFileImage, kRsnNullArgument);
    return TX_ERR_PARAM;
  }
  free(image);
  return 0;
}
