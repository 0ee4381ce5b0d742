#include "service/pipe/function_handlers.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "pipe_server/pipe_server.h"
#include "service/http/url_encode_win32.h"
#include "service/pipe/request_parse.h"
#include "win32/guards.h"
#include "wire/body.h"
#include "wire/frame.h"
#include "wire/functions.h"
#include "wire/values.h"

namespace zxservice {
namespace {

constexpr uint64_t kMaxServedFile = 64ull << 20;

// At most 60 characters of `s` for a log line, unprintable ones as ".".
std::string Shown(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < 60; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  }
  if (s.size() > 60) out += "...";
  return out;
}

const char* FileFunctionName(int32_t function) {
  return function == kFnGetDataFile ? "GetDataFile" : "GetEtcFile";
}

}  // namespace

// A function-2/3 fetch over HTTP, waiting for a thread of the pool.
class FunctionHandlers::Fetch : public FetchJob {
 public:
  Fetch(FunctionHandlers& handlers, uint32_t requestId, int32_t requestFunction,
        std::string fileName, std::string fileUrl, std::string onUrlPath, Responder responder)
      : id(requestId), function(requestFunction), name(std::move(fileName)),
        url(std::move(fileUrl)), urlPath(std::move(onUrlPath)), respond(std::move(responder)),
        handlers_(handlers) {}
  void Run() override { handlers_.RunFetch(*this); }
  void Fail(const std::exception& e) override {
    LogTo(handlers_.log_, "#%u fn %d: fetch failed: %s -> result %u (%s)", id, function, e.what(),
          wire::kResultBusy, wire::ResultName(wire::kResultBusy));
    respond(FileReply(function, wire::kResultBusy, std::string()));
  }

  const uint32_t id;
  const int32_t function;
  const std::string name, url, urlPath;
  const Responder respond;

 private:
  FunctionHandlers& handlers_;
};

FunctionHandlers::FunctionHandlers(const FunctionOptions& options, DownloadEngine& engine,
                                   HttpGetter get, LogSink log)
    : options_(options),
      engine_(engine),
      get_(std::move(get)),
      log_(std::move(log)),
      fetches_(options.maxFetches),
      urlPath_(options.urlPath) {}

std::string FunctionHandlers::UrlPath() {
  std::lock_guard<std::mutex> hold(urlLock_);
  return urlPath_;
}

void FunctionHandlers::Handle(const zxpipe::Request& request, const std::vector<uint8_t>& body,
                              Responder respond) {
  const uint32_t id = request.id;
  const int32_t function = request.function;
  switch (function) {
    case kFnSetUrlPath:
      SetUrlPath(id, body, respond);
      break;
    case kFnGetDataFile:
    case kFnGetEtcFile:
      GetFile(id, function, body, respond);
      break;
    case kFnConnectIo:
      ConnectIo(id, body, respond);
      break;
    case kFnConnect:
      LogTo(log_, "#%u fn 8  Connect -> 1 (connected)", id);
      respond(ResultReply(kFnConnect, wire::kOleDone));
      break;
    case kFnFinal:
      LogTo(log_, "#%u fn 9  Final -> 0", id);
      respond(ResultReply(kFnFinal, wire::kResultOk));
      break;
    case kFnStartDownload:
      StartDownload(id, body, respond);
      break;
    case kFnWaitDownload:
      WaitDownload(id, body, respond);
      break;
    case kFnCancelDownload:
      CancelDownload(id, body, respond);
      break;
    case kFnCancelAll:
      engine_.CancelAll();
      LogTo(log_, "#%u fn 13 CancelDownloadAll -> 1 (every running download cancelled)", id);
      respond(ResultReply(kFnCancelAll, wire::kOleDone));
      break;
    case kFnGetDownloadFileName:
      GetDownloadFileName(id, body, respond);
      break;
    default:
      LogTo(log_, "#%u fn %d: unknown function -> result %u (%s)", id, function,
            wire::kResultUnknownFunction, wire::ResultName(wire::kResultUnknownFunction));
      respond(ResultReply(function, wire::kResultUnknownFunction));
      break;
  }
}

void FunctionHandlers::SetUrlPath(uint32_t id, const std::vector<uint8_t>& body,
                                  const Responder& respond) {
  wire::RequestOf<kFnSetUrlPath> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 1  SetURLPath: malformed request -> result %u (%s)", id,
          wire::kResultBadRequest, wire::ResultName(wire::kResultBadRequest));
    respond(ResultReply(kFnSetUrlPath, wire::kResultBadRequest));
    return;
  }
  const std::string path = ItemText(r.path);
  {
    std::lock_guard<std::mutex> hold(urlLock_);
    urlPath_ = path;
    urlKind_ = r.kind;
  }
  LogTo(log_, "#%u fn 1  SetURLPath kind %u \"%s\" -> result 0 (ok)", id, r.kind,
        Shown(path).c_str());
  respond(ResultReply(kFnSetUrlPath, wire::kResultOk));
}

// Reads a file of the content folder into *image, its bytes held in *held.
// kResultNotFound when it is not there (also when the path would be too long
// to name a file: the HTTP fallback then runs).
uint32_t FunctionHandlers::ReadContentFile(const std::string& name, std::string* image,
                                           BudgetHold* held) {
  const std::string path = options_.content + name;
  if (path.size() >= MAX_PATH) return wire::kResultNotFound;
  const ScopedHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
                   e == ERROR_FILENAME_EXCED_RANGE
               ? wire::kResultNotFound
               : wire::kResultReadFailed;
  }
  uint32_t result = wire::kResultOk;
  LARGE_INTEGER size{};
  // A device name ("CON", "NUL", ...) opens something other than a disk file.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    result = wire::kResultNameRefused;
  } else if (!GetFileSizeEx(file.get(), &size)) {
    result = wire::kResultReadFailed;
  } else if (static_cast<uint64_t>(size.QuadPart) > kMaxServedFile) {
    result = wire::kResultTooLarge;
  } else if (!held->GrowTo(static_cast<size_t>(size.QuadPart))) {
    result = wire::kResultBusy;
  } else {
    image->resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!image->empty() &&
        (!ReadFile(file.get(), &(*image)[0], static_cast<DWORD>(image->size()), &got, nullptr) ||
         got != image->size())) {
      result = wire::kResultReadFailed;
    }
  }
  if (result != wire::kResultOk) {
    std::string().swap(*image);
    held->Release();
  }
  return result;
}

void FunctionHandlers::GetFile(uint32_t id, int32_t function, const std::vector<uint8_t>& body,
                               const Responder& respond) {
  const char* what = FileFunctionName(function);
  wire::RequestOf<kFnGetDataFile> r;  // functions 2 and 3 send the same body
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn %d  %s: malformed request -> result %u (%s)", id, function, what,
          wire::kResultBadRequest, wire::ResultName(wire::kResultBadRequest));
    respond(FileReply(function, wire::kResultBadRequest, std::string()));
    return;
  }
  const std::string name = ItemText(r.name);
  if (!ContentNameAllowed(name)) {
    LogTo(log_, "#%u fn %d  %s \"%s\": refused -> result %u (%s)", id, function, what,
          Shown(name).c_str(), wire::kResultNameRefused,
          wire::ResultName(wire::kResultNameRefused));
    respond(FileReply(function, wire::kResultNameRefused, std::string()));
    return;
  }
  std::string image;
  BudgetHold held(*options_.budget);
  const uint32_t result = ReadContentFile(name, &image, &held);
  const std::string urlPath = UrlPath();
  if (result == wire::kResultNotFound && !urlPath.empty()) {
    const std::string url = urlPath + name;
    // The name must not take the fetch to another server ("http://host" + ".evil/...").
    if (!SameServer(urlPath, url)) {
      LogTo(log_, "#%u fn %d  %s \"%s\": %s is on another server -> result %u (%s)", id,
            function, what, Shown(name).c_str(), Shown(url).c_str(), wire::kResultNameRefused,
            wire::ResultName(wire::kResultNameRefused));
      respond(FileReply(function, wire::kResultNameRefused, std::string()));
      return;
    }
    std::unique_ptr<FetchJob> fetch(new Fetch(*this, id, function, name, url, urlPath, respond));
    if (fetches_.Queue(fetch)) return;
    LogTo(log_, "#%u fn %d  %s \"%s\": %zu fetches waiting already -> result %u (%s)", id,
          function, what, Shown(name).c_str(), fetches_.maxWaiting(), wire::kResultBusy,
          wire::ResultName(wire::kResultBusy));
    respond(FileReply(function, wire::kResultBusy, std::string()));
    return;
  }
  LogTo(log_, "#%u fn %d  %s \"%s\" from the content folder -> result %u (%s), %zu bytes", id,
        function, what, Shown(name).c_str(), result, wire::ResultName(result), image.size());
  respond(FileReply(function, result, image));
}

void FunctionHandlers::RunFetch(const Fetch& fetch) {
  std::string image;
  BudgetHold held(*options_.budget);
  bool overBudget = false;
  HttpLimits limits;
  limits.maxBytes = kMaxServedFile;
  limits.stallMs = options_.stallMs;
  // As the request sends them (one that cannot be fetched fails in the GET as it stands).
  std::string url = fetch.url, why;
  RequestUrlFromCodePage(fetch.url, CP_ACP, &url, &why);
  limits.stayOn = fetch.urlPath;
  RequestUrlFromCodePage(fetch.urlPath, CP_ACP, &limits.stayOn, &why);
  // The image grows with the bytes that come, whatever the server announces.
  const HttpResult r = get_(
      url, limits, [](const HttpBody&) { return true; },
      [&](const uint8_t* bytes, size_t length) {
        size_t capacity = image.capacity();
        if (image.size() + length > capacity) {
          capacity = std::max(image.size() + length, std::min<size_t>(2 * capacity, kMaxServedFile));
          if (!held.GrowTo(capacity)) {
            overBudget = true;
            return false;
          }
          image.reserve(capacity);
        }
        image.append(reinterpret_cast<const char*>(bytes), length);
        return true;
      },
      nullptr);
  const uint32_t result = overBudget ? wire::kResultBusy : RowOf(r.outcome).fetchResult;
  if (result != wire::kResultOk) std::string().swap(image);
  LogTo(log_, "#%u fn %d  %s \"%s\" from %s: %s (HTTP %u, error %u) -> result %u (%s), %zu bytes",
        fetch.id, fetch.function, FileFunctionName(fetch.function), Shown(fetch.name).c_str(),
        Shown(fetch.url).c_str(), overBudget ? "at the memory budget" : HttpOutcomeText(r.outcome),
        r.status, r.error, result, wire::ResultName(result), image.size());
  fetch.respond(FileReply(fetch.function, result, image));
}

void FunctionHandlers::ConnectIo(uint32_t id, const std::vector<uint8_t>& body,
                                 const Responder& respond) {
  wire::RequestOf<kFnConnectIo> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 6  ConnectIo: malformed request -> result %u (%s)", id,
          wire::kResultBadRequest, wire::ResultName(wire::kResultBadRequest));
    respond(ConnectIoReply(wire::kResultBadRequest, 0, std::string_view(), std::string_view()));
    return;
  }
  // The echo is built straight from the request; the budget must have room for it.
  BudgetHold held(*options_.budget);
  if (!held.GrowTo(kFrameHeaderSize + 32 + size_t{r.data1.length} + r.data2.length)) {
    LogTo(log_,
          "#%u fn 6  ConnectIo (%u + %u bytes): the echo would take the service past its memory "
          "budget -> result %u (%s)",
          id, r.data1.length, r.data2.length, wire::kResultBusy, wire::ResultName(wire::kResultBusy));
    respond(ConnectIoReply(wire::kResultBusy, 0, std::string_view(), std::string_view()));
    return;
  }
  LogTo(log_,
        "#%u fn 6  ConnectIo \"%s\" (%u) / \"%s\" (%u), word %u, text \"%s\" -> result 0 (ok), "
        "echoed, word %u",
        id, Shown(std::string(ItemView(r.data1).substr(0, 61))).c_str(), r.data1.length,
        Shown(std::string(ItemView(r.data2).substr(0, 61))).c_str(), r.data2.length, r.word,
        Shown(std::string(ItemView(r.text).substr(0, 61))).c_str(), r.word + 1);
  respond(ConnectIoReply(wire::kResultOk, r.word + 1, ItemView(r.data1), ItemView(r.data2)));
}

void FunctionHandlers::StartDownload(uint32_t id, const std::vector<uint8_t>& body,
                                     const Responder& respond) {
  wire::RequestOf<kFnStartDownload> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 10 StartDownload: malformed request -> not accepted", id);
    respond(StartDownloadReply(wire::kRefused, 0, 0, "malformed request"));
    return;
  }
  const std::string name = ItemText(r.url);
  const std::string urlPath = UrlPath();
  std::string url = ResolveDownloadUrl(urlPath, name);
  // A relative name with no URL path set still starts, and ends at once as bad-url.
  if (url.empty()) url = name;
  // The host's URL (its code page's bytes) as the request sends it; one that
  // can never be fetched is refused at once, with the reason.
  std::string request = url, stayOn = HasUrlScheme(name) ? std::string() : urlPath, why;
  if (HasUrlScheme(url) && !RequestUrlFromCodePage(url, CP_ACP, &request, &why)) {
    LogTo(log_, "#%u fn 10 StartDownload \"%s\": %s -> not accepted", id, Shown(name).c_str(),
          why.c_str());
    respond(StartDownloadReply(wire::kRefused, 0, 0, why));
    return;
  }
  if (!stayOn.empty()) RequestUrlFromCodePage(urlPath, CP_ACP, &stayOn, &why);
  StartOutcome s = engine_.Start(request, stayOn);
  if (!s.accepted) {
    LogTo(log_, "#%u fn 10 StartDownload \"%s\": %s -> not accepted", id, Shown(name).c_str(),
          s.text.c_str());
    respond(StartDownloadReply(wire::kRefused, 0, 0, s.text));
    return;
  }
  s.text = url;  // the URL as the host gave it
  char queued[64] = "";
  if (s.queued) snprintf(queued, sizeof(queued), ", queued (%zu ahead)", s.ahead);
  LogTo(log_,
        "#%u fn 10 StartDownload \"%s\" (window %08X, message %04X) -> accepted, mode 1, download "
        "%u%s",
        id, Shown(url).c_str(), r.window, r.message, s.number, queued);
  respond(StartDownloadReply(wire::kAccepted, wire::kModeAwait, s.number, s.text));
}

void FunctionHandlers::WaitDownload(uint32_t id, const std::vector<uint8_t>& body,
                                    const Responder& respond) {
  wire::RequestOf<kFnWaitDownload> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 11 WaitDownload: malformed request -> status %u (%s)", id,
          wire::kStatusBadRequest, wire::WaitStatusName(wire::kStatusBadRequest));
    respond(WaitReply(wire::kStatusBadRequest, 0));
    return;
  }
  if (options_.hangWait) {
    LogTo(log_, "#%u fn 11 WaitDownload %u: held for ever (--hang-wait)", id, r.number);
    return;
  }
  const uint32_t number = r.number;
  LogTo(log_, "#%u fn 11 WaitDownload %u: waiting", id, number);
  engine_.Await(number, [this, id, number, respond](uint32_t status, uint32_t value) {
    if (status == wire::kStatusEnded) {
      LogTo(log_, "#%u fn 11 WaitDownload %u -> status 1, value %u (%s)", id, number, value,
            wire::DownloadValueName(value));
    } else {
      LogTo(log_, "#%u fn 11 WaitDownload %u -> status %u (%s)", id, number, status,
            wire::WaitStatusName(status));
    }
    respond(WaitReply(status, value));
  });
}

void FunctionHandlers::CancelDownload(uint32_t id, const std::vector<uint8_t>& body,
                                      const Responder& respond) {
  wire::RequestOf<kFnCancelDownload> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 12 CancelDownload: malformed request -> 0 (failed)", id);
    respond(ResultReply(kFnCancelDownload, wire::kOleFailed));
    return;
  }
  const uint32_t number = r.number;
  const bool cancelled = engine_.Cancel(number);
  LogTo(log_, "#%u fn 12 CancelDownload %u -> %s", id, number,
        cancelled ? "1 (cancelled)" : "0 (no such download running)");
  respond(ResultReply(kFnCancelDownload, cancelled ? wire::kOleDone : wire::kOleFailed));
}

void FunctionHandlers::GetDownloadFileName(uint32_t id, const std::vector<uint8_t>& body,
                                           const Responder& respond) {
  wire::RequestOf<kFnGetDownloadFileName> r;
  std::string path;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 14 GetDownloadFileName: malformed request -> not found", id);
  } else if (!engine_.FilePath(r.number, &path)) {
    LogTo(log_, "#%u fn 14 GetDownloadFileName %u -> not found", id, r.number);
  } else {
    LogTo(log_, "#%u fn 14 GetDownloadFileName %u -> \"%s\"", id, r.number, path.c_str());
  }
  respond(FileNameReply(path.empty() ? wire::kNotFound : wire::kFound, path));
}

}  // namespace zxservice
