// What the reference service does for each function number, and the one
// line it logs per request.
#include <windows.h>

#include <process.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "service/http/http_get.h"
#include "service/pipe/request_parse.h"
#include "service/service.h"
#include "wire/body.h"
#include "wire/frame.h"
#include "wire/functions.h"
#include "wire/values.h"

namespace zxservice {
namespace {

constexpr uint64_t kMaxServedFile = 64ull << 20;
// Fetches beyond --max-fetches wait in turn, up to this many times
// --max-fetches (a fetch then waits at most this many stall timeouts); the
// rest are answered busy.
constexpr size_t kFetchesWaitingPerRunning = 4;

const ServiceOptions* g_options = nullptr;
HttpGetter g_get;
DownloadEngine* g_engine = nullptr;
std::mutex g_urlLock;
std::string g_urlPath;
uint32_t g_urlKind = 0;

std::string UrlPath() {
  std::lock_guard<std::mutex> hold(g_urlLock);
  return g_urlPath;
}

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

// Reads a file of the content folder into *image, its bytes held in *held.
// kResultNotFound when it is not there (also when the path would be too long
// to name a file: the HTTP fallback then runs).
uint32_t ReadContentFile(const std::string& name, std::string* image, BudgetHold* held) {
  const std::string path = g_options->content + name;
  if (path.size() >= MAX_PATH) return wire::kResultNotFound;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
                   e == ERROR_FILENAME_EXCED_RANGE
               ? wire::kResultNotFound
               : wire::kResultReadFailed;
  }
  uint32_t result = wire::kResultOk;
  LARGE_INTEGER size{};
  // A device name ("CON", "NUL", ...) opens something other than a disk file.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    result = wire::kResultNameRefused;
  } else if (!GetFileSizeEx(file, &size)) {
    result = wire::kResultReadFailed;
  } else if (static_cast<uint64_t>(size.QuadPart) > kMaxServedFile) {
    result = wire::kResultTooLarge;
  } else if (!held->GrowTo(static_cast<size_t>(size.QuadPart))) {
    result = wire::kResultBusy;
  } else {
    image->resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!image->empty() &&
        (!ReadFile(file, &(*image)[0], static_cast<DWORD>(image->size()), &got, nullptr) ||
         got != image->size())) {
      result = wire::kResultReadFailed;
    }
  }
  CloseHandle(file);
  if (result != wire::kResultOk) {
    std::string().swap(*image);
    held->Release();
  }
  return result;
}

void SetUrlPath(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond) {
  wire::RequestOf<kFnSetUrlPath> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogLine("#%u fn 1  SetURLPath: malformed request -> result %u (%s)", id,
            wire::kResultBadRequest, wire::ResultName(wire::kResultBadRequest));
    respond(ResultReply(kFnSetUrlPath, wire::kResultBadRequest));
    return;
  }
  const std::string path = ItemText(r.path);
  {
    std::lock_guard<std::mutex> hold(g_urlLock);
    g_urlPath = path;
    g_urlKind = r.kind;
  }
  LogLine("#%u fn 1  SetURLPath kind %u \"%s\" -> result 0 (ok)", id, r.kind, Shown(path).c_str());
  respond(ResultReply(kFnSetUrlPath, wire::kResultOk));
}

struct FetchJob {
  uint32_t id;
  int32_t function;
  std::string name, url, urlPath;
  Responder respond;
};

// Fetches run on at most --max-fetches threads of their own; the others wait here.
struct FetchQueue {
  std::mutex lock;
  std::deque<std::unique_ptr<FetchJob>> waiting;
  uint32_t threads = 0;
};
FetchQueue g_fetches;

void RunFetch(FetchJob* job) {
  std::string image;
  BudgetHold held(*g_options->budget);
  bool overBudget = false;
  HttpLimits limits;
  limits.maxBytes = kMaxServedFile;
  limits.stallMs = g_options->stallMs;
  limits.stayOn = job->urlPath;
  // The image grows with the bytes that come, whatever the server announces.
  const HttpResult r = g_get(
      job->url, limits, [](const HttpBody&) { return true; },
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
  LogLine("#%u fn %d  %s \"%s\" from %s: %s (HTTP %u, error %u) -> result %u (%s), %zu bytes",
          job->id, job->function, job->function == kFnGetDataFile ? "GetDataFile" : "GetEtcFile",
          Shown(job->name).c_str(), Shown(job->url).c_str(),
          overBudget ? "at the memory budget" : HttpOutcomeText(r.outcome), r.status, r.error,
          result, wire::ResultName(result), image.size());
  job->respond(FileReply(job->function, result, image));
}

unsigned __stdcall FetchThread(void*) {
  for (;;) {
    std::unique_ptr<FetchJob> job;
    {
      std::lock_guard<std::mutex> hold(g_fetches.lock);
      if (g_fetches.waiting.empty()) {
        --g_fetches.threads;
        return 0;
      }
      job = std::move(g_fetches.waiting.front());
      g_fetches.waiting.pop_front();
    }
    try {
      RunFetch(job.get());
    } catch (const std::exception& e) {
      LogLine("#%u fn %d: fetch failed: %s -> result %u (%s)", job->id, job->function, e.what(),
              wire::kResultBusy, wire::ResultName(wire::kResultBusy));
      job->respond(FileReply(job->function, wire::kResultBusy, std::string()));
    }
  }
}

// Queues a fetch, starting a thread for it while fewer than --max-fetches
// run. False when too many wait already (the job is then not taken).
bool QueueFetch(std::unique_ptr<FetchJob>& job) {
  std::lock_guard<std::mutex> hold(g_fetches.lock);
  if (g_fetches.waiting.size() >= kFetchesWaitingPerRunning * g_options->maxFetches) return false;
  g_fetches.waiting.push_back(std::move(job));
  if (g_fetches.threads < g_options->maxFetches) {
    HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, FetchThread, nullptr, 0, nullptr));
    if (thread != nullptr) {
      CloseHandle(thread);
      ++g_fetches.threads;
    } else if (g_fetches.threads == 0) {
      // No thread to run it: give it back.
      job = std::move(g_fetches.waiting.back());
      g_fetches.waiting.pop_back();
      return false;
    }
  }
  return true;
}

void GetFile(uint32_t id, int32_t function, const std::vector<uint8_t>& body,
             const Responder& respond) {
  const char* what = function == kFnGetDataFile ? "GetDataFile" : "GetEtcFile";
  wire::RequestOf<kFnGetDataFile> r;  // functions 2 and 3 send the same body
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogLine("#%u fn %d  %s: malformed request -> result %u (%s)", id, function, what,
            wire::kResultBadRequest, wire::ResultName(wire::kResultBadRequest));
    respond(FileReply(function, wire::kResultBadRequest, std::string()));
    return;
  }
  const std::string name = ItemText(r.name);
  if (!ContentNameAllowed(name)) {
    LogLine("#%u fn %d  %s \"%s\": refused -> result %u (%s)", id, function, what,
            Shown(name).c_str(), wire::kResultNameRefused,
            wire::ResultName(wire::kResultNameRefused));
    respond(FileReply(function, wire::kResultNameRefused, std::string()));
    return;
  }
  std::string image;
  BudgetHold held(*g_options->budget);
  uint32_t result = ReadContentFile(name, &image, &held);
  const std::string urlPath = UrlPath();
  if (result == wire::kResultNotFound && !urlPath.empty()) {
    const std::string url = urlPath + name;
    // The name must not take the fetch to another server ("http://host" + ".evil/...").
    if (!SameServer(urlPath, url)) {
      LogLine("#%u fn %d  %s \"%s\": %s is on another server -> result %u (%s)", id, function, what,
              Shown(name).c_str(), Shown(url).c_str(), wire::kResultNameRefused,
              wire::ResultName(wire::kResultNameRefused));
      respond(FileReply(function, wire::kResultNameRefused, std::string()));
      return;
    }
    std::unique_ptr<FetchJob> job(new FetchJob{id, function, name, url, urlPath, respond});
    if (QueueFetch(job)) return;
    LogLine("#%u fn %d  %s \"%s\": %zu fetches waiting already -> result %u (%s)", id, function,
            what, Shown(name).c_str(), kFetchesWaitingPerRunning * g_options->maxFetches,
            wire::kResultBusy, wire::ResultName(wire::kResultBusy));
    respond(FileReply(function, wire::kResultBusy, std::string()));
    return;
  }
  LogLine("#%u fn %d  %s \"%s\" from the content folder -> result %u (%s), %zu bytes", id, function,
          what, Shown(name).c_str(), result, wire::ResultName(result), image.size());
  respond(FileReply(function, result, image));
}

void ConnectIo(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond) {
  wire::RequestOf<kFnConnectIo> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogLine("#%u fn 6  ConnectIo: malformed request -> result %u (%s)", id, wire::kResultBadRequest,
            wire::ResultName(wire::kResultBadRequest));
    respond(ConnectIoReply(wire::kResultBadRequest, 0, std::string_view(), std::string_view()));
    return;
  }
  // The echo is built straight from the request; the budget must have room for it.
  BudgetHold held(*g_options->budget);
  if (!held.GrowTo(kFrameHeaderSize + 32 + size_t{r.data1.length} + r.data2.length)) {
    LogLine(
        "#%u fn 6  ConnectIo (%u + %u bytes): the echo would take the service past its memory "
        "budget -> result %u (%s)",
        id, r.data1.length, r.data2.length, wire::kResultBusy, wire::ResultName(wire::kResultBusy));
    respond(ConnectIoReply(wire::kResultBusy, 0, std::string_view(), std::string_view()));
    return;
  }
  LogLine(
      "#%u fn 6  ConnectIo \"%s\" (%u) / \"%s\" (%u), word %u, text \"%s\" -> result 0 (ok), "
      "echoed, word %u",
      id, Shown(std::string(ItemView(r.data1).substr(0, 61))).c_str(), r.data1.length,
      Shown(std::string(ItemView(r.data2).substr(0, 61))).c_str(), r.data2.length, r.word,
      Shown(std::string(ItemView(r.text).substr(0, 61))).c_str(), r.word + 1);
  respond(ConnectIoReply(wire::kResultOk, r.word + 1, ItemView(r.data1), ItemView(r.data2)));
}

void StartDownloadFn(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond) {
  wire::RequestOf<kFnStartDownload> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogLine("#%u fn 10 StartDownload: malformed request -> not accepted", id);
    respond(StartDownloadReply(wire::kRefused, 0, 0, "malformed request"));
    return;
  }
  const std::string name = ItemText(r.url);
  const std::string urlPath = UrlPath();
  std::string url = ResolveDownloadUrl(urlPath, name);
  // A relative name with no URL path set still starts, and ends at once as bad-url.
  if (url.empty()) url = name;
  const StartOutcome s = g_engine->Start(url, HasUrlScheme(name) ? std::string() : urlPath);
  if (!s.accepted) {
    LogLine("#%u fn 10 StartDownload \"%s\": %s -> not accepted", id, Shown(name).c_str(),
            s.text.c_str());
    respond(StartDownloadReply(wire::kRefused, 0, 0, s.text));
    return;
  }
  char queued[64] = "";
  if (s.queued) snprintf(queued, sizeof(queued), ", queued (%zu ahead)", s.ahead);
  LogLine(
      "#%u fn 10 StartDownload \"%s\" (window %08X, message %04X) -> accepted, mode 1, download "
      "%u%s",
      id, Shown(url).c_str(), r.window, r.message, s.number, queued);
  respond(StartDownloadReply(wire::kAccepted, wire::kModeAwait, s.number, s.text));
}

void WaitDownloadFn(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond) {
  wire::RequestOf<kFnWaitDownload> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogLine("#%u fn 11 WaitDownload: malformed request -> status %u (%s)", id,
            wire::kStatusBadRequest, wire::WaitStatusName(wire::kStatusBadRequest));
    respond(WaitReply(wire::kStatusBadRequest, 0));
    return;
  }
  if (g_options->hangWait) {
    LogLine("#%u fn 11 WaitDownload %u: held for ever (--hang-wait)", id, r.number);
    return;
  }
  const uint32_t number = r.number;
  LogLine("#%u fn 11 WaitDownload %u: waiting", id, number);
  g_engine->Await(number, [id, number, respond](uint32_t status, uint32_t value) {
    if (status == wire::kStatusEnded) {
      LogLine("#%u fn 11 WaitDownload %u -> status 1, value %u (%s)", id, number, value,
              wire::DownloadValueName(value));
    } else {
      LogLine("#%u fn 11 WaitDownload %u -> status %u (%s)", id, number, status,
              wire::WaitStatusName(status));
    }
    respond(WaitReply(status, value));
  });
}

void CancelFn(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond) {
  wire::RequestOf<kFnCancelDownload> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogLine("#%u fn 12 CancelDownload: malformed request -> 0 (failed)", id);
    respond(ResultReply(kFnCancelDownload, wire::kOleFailed));
    return;
  }
  const uint32_t number = r.number;
  const bool cancelled = g_engine->Cancel(number);
  LogLine("#%u fn 12 CancelDownload %u -> %s", id, number,
          cancelled ? "1 (cancelled)" : "0 (no such download running)");
  respond(ResultReply(kFnCancelDownload, cancelled ? wire::kOleDone : wire::kOleFailed));
}

void FileNameFn(uint32_t id, const std::vector<uint8_t>& body, const Responder& respond) {
  wire::RequestOf<kFnGetDownloadFileName> r;
  std::string path;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogLine("#%u fn 14 GetDownloadFileName: malformed request -> not found", id);
  } else if (!g_engine->FilePath(r.number, &path)) {
    LogLine("#%u fn 14 GetDownloadFileName %u -> not found", id, r.number);
  } else {
    LogLine("#%u fn 14 GetDownloadFileName %u -> \"%s\"", id, r.number, path.c_str());
  }
  respond(FileNameReply(path.empty() ? wire::kNotFound : wire::kFound, path));
}

}  // namespace

void InitFunctions(const ServiceOptions& options, HttpGetter get, DownloadEngine& engine) {
  g_options = &options;
  g_get = std::move(get);
  g_engine = &engine;
  g_urlPath = options.urlPath;
}

void HandleRequest(uint32_t id, int32_t function, const std::vector<uint8_t>& body,
                   Responder respond) {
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
      LogLine("#%u fn 8  Connect -> 1 (connected)", id);
      respond(ResultReply(kFnConnect, wire::kOleDone));
      break;
    case kFnFinal:
      LogLine("#%u fn 9  Final -> 0", id);
      respond(ResultReply(kFnFinal, wire::kResultOk));
      break;
    case kFnStartDownload:
      StartDownloadFn(id, body, respond);
      break;
    case kFnWaitDownload:
      WaitDownloadFn(id, body, respond);
      break;
    case kFnCancelDownload:
      CancelFn(id, body, respond);
      break;
    case kFnCancelAll:
      g_engine->CancelAll();
      LogLine("#%u fn 13 CancelDownloadAll -> 1 (every running download cancelled)", id);
      respond(ResultReply(kFnCancelAll, wire::kOleDone));
      break;
    case kFnGetDownloadFileName:
      FileNameFn(id, body, respond);
      break;
    default:
      LogLine("#%u fn %d: unknown function -> result %u (%s)", id, function,
              wire::kResultUnknownFunction, wire::ResultName(wire::kResultUnknownFunction));
      respond(ResultReply(function, wire::kResultUnknownFunction));
      break;
  }
}

}  // namespace zxservice
