/*
 * Answers clients' requests: Handle picks the branch by function number, and the replies go out
 * through the responder. A file request tries the content folder first; when the file is not there
 * and a URL path applies, it becomes a Fetch on the pool's threads, and RunFetch replies later.
 * Download requests go to the engine with the client's user and process id, and a wait is answered
 * from the engine's callback. The URL paths and the process watches that end them change together
 * under urlLock_, while contentLock_ guards the content folder's final path. Room for file images
 * and echoes is claimed from the memory budget before they are built.
 */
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

// 64 MiB (67,108,864 bytes), the bound both for a file read from the content folder and for one
// fetched over HTTP.
constexpr uint64_t kMaxServedFile = 64ull << 20;

// At most 60 characters of `s` for a log line, unprintable ones as ".".
std::string Shown(const std::string& s) {
  // Works on bytes, so a character of several bytes outside ASCII shows as several dots. A text of
  // 61 bytes gives its first 60 and "...", one of exactly 60 has no mark.
  std::string out;
  for (size_t i = 0; i < s.size() && i < 60; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  }
  if (s.size() > 60) out += "...";
  return out;
}

// Handle sends only the two file functions here, so whatever is not kFnGetDataFile is the other
// one.
const char* FileFunctionName(int32_t function) {
  return function == kFnGetDataFile ? "GetDataFile" : "GetEtcFile";
}

// Host processes with a URL path of their own at once (each watched one
// costs a wait of the system's thread pool).
constexpr size_t kMaxClientPaths = 256;

// The path of an open file or folder after every link, in the form
// GetFinalPathNameByHandleW gives (\\?\C:\...); empty when the system will not say.
std::wstring FinalPath(HANDLE file) {
  wchar_t path[MAX_PATH * 2];
  // On success n leaves out the terminating null; when the buffer is too small it is the size
  // needed, which is why n at or above the 520 characters of the buffer counts as a failure and
  // not as a length to copy.
  const DWORD n = GetFinalPathNameByHandleW(file, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= MAX_PATH * 2) return std::wstring();
  return std::wstring(path, n);
}

std::wstring FolderFinalPath(const std::string& folder) {
  // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS. Asking for its attributes alone
  // and sharing everything keeps this short open from getting in the way of other users of the
  // folder.
  const ScopedHandle dir(CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return std::wstring();
  std::wstring path = FinalPath(dir.get());
  // Inside needs the closing separator. The root of a drive ("\\?\C:\") has it already, other
  // folders do not.
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path;
}

// True when `path` lies inside `folder` (which ends in "\"), in any case.
bool Inside(const std::wstring& path, const std::wstring& folder) {
  // Compares just the first folder.size() characters. The folder's closing "\" is among them, so
  // with the folder "\\?\C:\data\" the file "\\?\C:\data2\a" is outside, as is the folder itself,
  // which is not longer. An empty folder, one whose final path is unknown, contains nothing, so no
  // file is served from it.
  return !folder.empty() && path.size() > folder.size() &&
         CompareStringOrdinal(path.data(), static_cast<int>(folder.size()), folder.data(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

// The client of a request, as a download's owner or caller: its user is
// read here (a few system calls).
DownloadOwner ClientOf(const zxpipe::Request& r) {
  // The engine gets this same pair when a download is started, awaited, cancelled or asked for its
  // file.
  return DownloadOwner{r.client.User(), r.client.processId};
}

}  // namespace

// A client process whose end forgets its URL path: the process (held, so
// that its id is not given to another meanwhile) and the wait on it.
struct FunctionHandlers::Watch {
  FunctionHandlers* handlers;
  uint32_t processId;
  HANDLE process = nullptr;
  HANDLE wait = nullptr;

  // Runs on a thread of the system's pool. The BOOLEAN would tell a timeout, which a wait
  // registered with INFINITE does not have.
  static void CALLBACK Ended(void* argument, BOOLEAN) {
    auto* w = static_cast<Watch*>(argument);
    w->handlers->ProcessEnded(w->processId);
  }
};

// A function-2/3 fetch over HTTP, waiting for a thread of the pool.
class FunctionHandlers::Fetch : public FetchJob {
 public:
  // Takes its own copies of the strings and the responder, because the request and its body need
  // not outlast Handle, while the fetch may wait long for a thread. The handlers are held by
  // reference only and must outlive it.
  Fetch(FunctionHandlers& handlers, uint32_t requestId, int32_t requestFunction,
        std::string fileName, std::string fileUrl, std::string onUrlPath, Responder responder)
      : id(requestId), function(requestFunction), name(std::move(fileName)),
        url(std::move(fileUrl)), urlPath(std::move(onUrlPath)), respond(std::move(responder)),
        handlers_(handlers) {}
  void Run() override { handlers_.RunFetch(*this); }
  // Called by the pool's thread when Run throws. The client still gets a reply, with kResultBusy
  // and no bytes, and the thread goes on with the next fetch.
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
      paths_(kMaxClientPaths) {
  // Called for its side effect: it fills options_.contentFinal now if the folder exists already.
  // If it does not, a later file request tries again.
  ContentFinal();
}

FunctionHandlers::~FunctionHandlers() {
  std::vector<Watch*> watches;
  {
    // The watches are moved out under the lock, but waited for without it: a callback that is just
    // starting needs urlLock_ in ProcessEnded, and would never finish if it were held here. With
    // the table empty, such a callback finds nothing and leaves the Watch to this destructor.
    std::lock_guard<std::mutex> hold(urlLock_);
    for (auto& w : watches_) watches.push_back(w.second);
    watches_.clear();
  }
  for (Watch* w : watches) {
    // INVALID_HANDLE_VALUE makes the call wait for a callback of this wait that is running, so the
    // Watch may be deleted after it.
    UnregisterWaitEx(w->wait, INVALID_HANDLE_VALUE);
    CloseHandle(w->process);
    delete w;
  }
}

std::string FunctionHandlers::UrlPath(const zxpipe::Request& r) {
  // The lock is held until UrlPathFor has copied the path out, since another request or a
  // process's end may change the entry. The client's user is read under it too, though only for an
  // entry that is not watched.
  std::lock_guard<std::mutex> hold(urlLock_);
  return UrlPathFor(paths_, r.client.processId, options_.urlPath,
                    [&r] { return r.client.User(); });
}

void FunctionHandlers::ProcessEnded(uint32_t processId) {
  Watch* w = nullptr;
  {
    std::lock_guard<std::mutex> hold(urlLock_);
    // Whoever takes the Watch out of the table owns it: either this callback or the destructor, so
    // it is let go once.
    auto it = watches_.find(processId);
    if (it == watches_.end()) return;  // the handlers are going
    w = it->second;
    watches_.erase(it);
    // The path goes while the process handle is still open, so a new process that gets the same id
    // cannot be given the old one's path.
    paths_.Forget(processId);
  }
  // On a thread of the pool's waits: the wait is let go without waiting for itself.
  UnregisterWaitEx(w->wait, nullptr);
  // Only now may the process id go to another process.
  CloseHandle(w->process);
  // The log line below uses the parameter processId, which is a copy and stays valid after this.
  delete w;
  LogTo(log_, "process %u ended: its URL path is forgotten", processId);
}

std::wstring FunctionHandlers::ContentFinal() {
  // Held during the lookup as well, as requests and pool threads may ask at once. Once found, the
  // path is kept and not looked up again; an empty one is tried anew at the next call.
  std::lock_guard<std::mutex> hold(contentLock_);
  // Made after the start: looked for again.
  if (options_.contentFinal.empty()) options_.contentFinal = FolderFinalPath(options_.content);
  return options_.contentFinal;
}

bool FunctionHandlers::KeepUrlPath(const zxpipe::Request& r, const std::string& path,
                                   uint32_t kind) {
  const uint32_t pid = r.client.processId;
  // Process id 0 names no client process whose path could be kept, so nothing is stored under it.
  if (pid == 0) return false;
  ClientPaths::Entry entry;
  entry.path = path;
  entry.kind = kind;
  // A process the service may open is watched until it ends: held open,
  // its id stays its own meanwhile. One it may not open keeps its path for
  // its user only.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // From here either the handle is open and the entry is watched, or the entry must carry a user:
  // UrlPathFor compares it with that of the later request, and an empty one would match nobody.
  entry.watched = process != nullptr;
  if (!entry.watched) {
    entry.user = r.client.User();
    if (entry.user.empty()) return false;
  }
  Watch* w = nullptr;
  {
    std::lock_guard<std::mutex> hold(urlLock_);
    // Watched already (an earlier request of the process): the same watch goes on.
    const bool watchedBefore = watches_.count(pid) != 0;
    // Also when OpenProcess failed this time: the earlier watch still holds the process and will
    // forget the path at its end.
    if (watchedBefore) entry.watched = true;
    // Set may drop another process's entry to make room, but only one that is not watched, so no
    // Watch is left behind without its path. A process that already has an entry is never refused
    // for lack of room.
    if (paths_.Set(pid, std::move(entry)) == ClientPaths::Put::kFull) {
      if (process != nullptr) CloseHandle(process);
      return false;
    }
    if (process != nullptr && !watchedBefore) {
      // The Watch takes over the handle; clearing `process` keeps the close below from closing it
      // a second time. A handle that was opened for a process watched already is not needed and is
      // closed there.
      w = new Watch{this, pid, process};
      watches_[pid] = w;
      process = nullptr;
    }
  }
  if (process != nullptr) CloseHandle(process);
  // Once the watch is in the table: its end, however soon, finds it there.
  if (w != nullptr &&
      !RegisterWaitForSingleObject(&w->wait, w->process, Watch::Ended, w, INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    {
      // No callback will come for a wait that was not registered, so the path must go as well: as
      // a watched entry it would otherwise hold its place for good, and might pass to a later
      // process with the same id.
      std::lock_guard<std::mutex> hold(urlLock_);
      watches_.erase(pid);
      paths_.Forget(pid);
    }
    CloseHandle(w->process);
    delete w;
    return false;
  }
  return true;
}

void FunctionHandlers::Handle(const zxpipe::Request& request, const std::vector<uint8_t>& body,
                              Responder respond) {
  const uint32_t id = request.id;
  const int32_t function = request.function;
  // The responder goes to the methods by reference; those that reply after Handle has returned, a
  // fetch and a wait, keep a copy. Success has two values on the wire: Connect answers kOleDone
  // (1), Final kResultOk (0).
  switch (function) {
    case kFnSetUrlPath:
      SetUrlPath(request, body, respond);
      break;
    case kFnGetDataFile:
    case kFnGetEtcFile:
      GetFile(request, body, respond);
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
      StartDownload(request, body, respond);
      break;
    case kFnWaitDownload:
      WaitDownload(request, body, respond);
      break;
    case kFnCancelDownload:
      CancelDownload(request, body, respond);
      break;
    case kFnCancelAll:
      CancelAll(request, respond);
      break;
    case kFnGetDownloadFileName:
      GetDownloadFileName(request, body, respond);
      break;
    // An unknown number is answered under that same number, so the client is not left waiting for
    // a reply.
    default:
      LogTo(log_, "#%u fn %d: unknown function -> result %u (%s)", id, function,
            wire::kResultUnknownFunction, wire::ResultName(wire::kResultUnknownFunction));
      respond(ResultReply(function, wire::kResultUnknownFunction));
      break;
  }
}

void FunctionHandlers::SetUrlPath(const zxpipe::Request& request, const std::vector<uint8_t>& body,
                                  const Responder& respond) {
  const uint32_t id = request.id;
  wire::RequestOf<kFnSetUrlPath> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 1  SetURLPath: malformed request -> result %u (%s)", id,
          wire::kResultBadRequest, wire::ResultName(wire::kResultBadRequest));
    respond(ResultReply(kFnSetUrlPath, wire::kResultBadRequest));
    return;
  }
  const std::string path = ItemText(r.path);
  // False covers more than a full table: process id 0, a user that cannot be read and a wait that
  // cannot be registered get the same kResultBusy.
  if (!KeepUrlPath(request, path, r.kind)) {
    LogTo(log_,
          "#%u fn 1  SetURLPath kind %u \"%s\" for process %u: no room for another process's URL "
          "path (%zu kept) -> result %u (%s)",
          id, r.kind, Shown(path).c_str(), request.client.processId, kMaxClientPaths,
          wire::kResultBusy, wire::ResultName(wire::kResultBusy));
    respond(ResultReply(kFnSetUrlPath, wire::kResultBusy));
    return;
  }
  LogTo(log_, "#%u fn 1  SetURLPath kind %u \"%s\" for process %u -> result 0 (ok)", id, r.kind,
        Shown(path).c_str(), request.client.processId);
  respond(ResultReply(kFnSetUrlPath, wire::kResultOk));
}

// Reads a file of the content folder into *image, its bytes held in *held.
// kResultNotFound when it is not there (also when the path would be too long
// to name a file: the HTTP fallback then runs).
uint32_t FunctionHandlers::ReadContentFile(const std::string& name, std::string* image,
                                           BudgetHold* held) {
  const std::string path = options_.content + name;
  // MAX_PATH (260) counts the terminating null, so 259 characters is the longest path tried.
  if (path.size() >= MAX_PATH) return wire::kResultNotFound;
  // Others may read the file meanwhile but not write it, so its size and bytes belong together. If
  // someone has it open for writing already, the open fails with a sharing violation, which is
  // kResultReadFailed and not kResultNotFound: the HTTP fallback does not run for a file that is
  // there.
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
  // A device name ("CON", "NUL", ...) opens something other than a disk
  // file; a link may lead out of the folder.
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      !Inside(FinalPath(file.get()), ContentFinal())) {
    result = wire::kResultNameRefused;
  } else if (!GetFileSizeEx(file.get(), &size)) {
    result = wire::kResultReadFailed;
  } else if (static_cast<uint64_t>(size.QuadPart) > kMaxServedFile) {
    result = wire::kResultTooLarge;
  } else if (!held->GrowTo(static_cast<size_t>(size.QuadPart))) {
    result = wire::kResultBusy;
  } else {
    // Done only after the budget has granted the size. The bound of 64 MiB checked above also
    // keeps the size within the DWORD that ReadFile takes.
    image->resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    // An empty file is a success without a read. A short read counts as failed, since the rest of
    // the image would be zero bytes that are not in the file.
    if (!image->empty() &&
        (!ReadFile(file.get(), &(*image)[0], static_cast<DWORD>(image->size()), &got, nullptr) ||
         got != image->size())) {
      result = wire::kResultReadFailed;
    }
  }
  if (result != wire::kResultOk) {
    // The swap gives the memory back, which clear() need not do, and only then is its share of the
    // budget released. The caller thus gets either the whole file or an empty image.
    std::string().swap(*image);
    held->Release();
  }
  return result;
}

void FunctionHandlers::GetFile(const zxpipe::Request& request, const std::vector<uint8_t>& body,
                               const Responder& respond) {
  const uint32_t id = request.id;
  const int32_t function = request.function;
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
  // Only kResultNotFound leads on to HTTP; a name refused, a file too large or a budget used up is
  // the final answer. UrlPath is asked only then, as it may have to read the client's token.
  const std::string urlPath = result == wire::kResultNotFound ? UrlPath(request) : std::string();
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
    // Once queued, the fetch belongs to the pool and sends the reply itself, perhaps before Queue
    // returns, so nothing may be answered here. When refused, it was not taken, and `respond` is
    // still usable because the fetch has only a copy.
    if (fetches_.Queue(fetch)) return;
    LogTo(log_, "#%u fn %d  %s \"%s\": %zu fetches waiting already -> result %u (%s)", id,
          function, what, Shown(name).c_str(), fetches_.maxWaiting(), wire::kResultBusy,
          wire::ResultName(wire::kResultBusy));
    respond(FileReply(function, wire::kResultBusy, std::string()));
    return;
  }
  // Also reached when the file is not there and no URL path applies: the reply is then
  // kResultNotFound with an empty image. `held` lasts until the return, so the image stays counted
  // while the reply is built from it.
  LogTo(log_, "#%u fn %d  %s \"%s\" from the content folder -> result %u (%s), %zu bytes", id,
        function, what, Shown(name).c_str(), result, wire::ResultName(result), image.size());
  respond(FileReply(function, result, image));
}

void FunctionHandlers::RunFetch(const Fetch& fetch) {
  std::string image;
  BudgetHold held(*options_.budget);
  bool overBudget = false;
  HttpLimits limits;
  // The same bound as for a file on disk, so the size a client can get does not depend on where
  // the file comes from.
  limits.maxBytes = kMaxServedFile;
  limits.stallMs = options_.stallMs;
  // As the request sends them (one that cannot be fetched fails in the GET as it stands).
  std::string url = fetch.url, why;
  RequestUrlFromCodePage(fetch.url, CP_ACP, &url, &why);
  // The URL path in force when the request came, not the one the process may have set since. It is
  // converted like the URL itself, so that the two are compared in the same form.
  limits.stayOn = fetch.urlPath;
  RequestUrlFromCodePage(fetch.urlPath, CP_ACP, &limits.stayOn, &why);
  // The image grows with the bytes that come, whatever the server announces.
  const HttpResult r = get_(
      url, limits, [](const HttpBody&) { return true; },
      [&](const uint8_t* bytes, size_t length) {
        size_t capacity = image.capacity();
        if (image.size() + length > capacity) {
          // Doubling keeps the copying low for many small pieces. A full image of 1 MiB that gets
          // 16 KiB more grows to 2 MiB; a full one of 40 MiB grows to 64 MiB, not 80. The sum wins
          // when one piece needs more than the doubled size.
          capacity = std::max(image.size() + length, std::min<size_t>(2 * capacity, kMaxServedFile));
          // The budget is asked for the whole new capacity before it is reserved. The flag is
          // needed because the false returned here only ends the transfer: the outcome of the GET
          // does not say that the budget was the reason.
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
  // A transfer that broke off may have left part of the file; the client must get no bytes with a
  // failure.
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
  // Claims the size of the reply, not only of the data: for items of 1000 and 500 bytes it is
  // kFrameHeaderSize + 1532. The hold lasts until the reply has been handed over.
  if (!held.GrowTo(kFrameHeaderSize + 32 + size_t{r.data1.length} + r.data2.length)) {
    LogTo(log_,
          "#%u fn 6  ConnectIo (%u + %u bytes): the echo would take the service past its memory "
          "budget -> result %u (%s)",
          id, r.data1.length, r.data2.length, wire::kResultBusy, wire::ResultName(wire::kResultBusy));
    respond(ConnectIoReply(wire::kResultBusy, 0, std::string_view(), std::string_view()));
    return;
  }
  // The items are cut to 61 bytes before they are copied for the log: a large one is not copied
  // whole, and the one byte past 60 still lets Shown add its "...".
  LogTo(log_,
        "#%u fn 6  ConnectIo \"%s\" (%u) / \"%s\" (%u), word %u, text \"%s\" -> result 0 (ok), "
        "echoed, word %u",
        id, Shown(std::string(ItemView(r.data1).substr(0, 61))).c_str(), r.data1.length,
        Shown(std::string(ItemView(r.data2).substr(0, 61))).c_str(), r.data2.length, r.word,
        Shown(std::string(ItemView(r.text).substr(0, 61))).c_str(), r.word + 1);
  respond(ConnectIoReply(wire::kResultOk, r.word + 1, ItemView(r.data1), ItemView(r.data2)));
}

void FunctionHandlers::StartDownload(const zxpipe::Request& request,
                                     const std::vector<uint8_t>& body, const Responder& respond) {
  const uint32_t id = request.id;
  wire::RequestOf<kFnStartDownload> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 10 StartDownload: malformed request -> not accepted", id);
    respond(StartDownloadReply(wire::kRefused, 0, 0, "malformed request"));
    return;
  }
  const std::string name = ItemText(r.url);
  const DownloadOwner owner = ClientOf(request);
  // A download belongs to a user and a process; without the user, later calls could not be matched
  // to their owner, so it is not started.
  if (owner.user.empty()) {
    LogTo(log_, "#%u fn 10 StartDownload \"%s\": the client's user cannot be told -> not accepted",
          id, Shown(name).c_str());
    respond(StartDownloadReply(wire::kRefused, 0, 0, "the service cannot tell the client's user"));
    return;
  }
  // A name with a scheme is a whole URL: the client's URL path is not looked up, and stayOn stays
  // empty. Any other name is resolved against the URL path, which is also what the download must
  // stay on.
  const std::string urlPath = HasUrlScheme(name) ? std::string() : UrlPath(request);
  std::string url = ResolveDownloadUrl(urlPath, name);
  // A relative name with no URL path set still starts, and ends at once as bad-url.
  if (url.empty()) url = name;
  // The host's URL (its code page's bytes) as the request sends it; one that
  // can never be fetched is refused at once, with the reason.
  std::string asSent = url, stayOn = HasUrlScheme(name) ? std::string() : urlPath, why;
  // A name left without a scheme skips the conversion and reaches the engine as it is.
  if (HasUrlScheme(url) && !RequestUrlFromCodePage(url, CP_ACP, &asSent, &why)) {
    LogTo(log_, "#%u fn 10 StartDownload \"%s\": %s -> not accepted", id, Shown(name).c_str(),
          why.c_str());
    respond(StartDownloadReply(wire::kRefused, 0, 0, why));
    return;
  }
  if (!stayOn.empty()) RequestUrlFromCodePage(urlPath, CP_ACP, &stayOn, &why);
  StartOutcome s = engine_.Start(asSent, stayOn, owner);
  if (!s.accepted) {
    LogTo(log_, "#%u fn 10 StartDownload \"%s\": %s -> not accepted", id, Shown(name).c_str(),
          s.text.c_str());
    respond(StartDownloadReply(wire::kRefused, 0, 0, s.text));
    return;
  }
  s.text = url;  // the URL as the host gave it
  // Stays empty for a download that starts at once. 64 bytes are enough: the words take 17
  // characters and the largest 64-bit count 20.
  char queued[64] = "";
  if (s.queued) snprintf(queued, sizeof(queued), ", queued (%zu ahead)", s.ahead);
  LogTo(log_,
        "#%u fn 10 StartDownload \"%s\" (window %08X, message %04X) -> accepted, mode 1, download "
        "%u%s",
        id, Shown(url).c_str(), r.window, r.message, s.number, queued);
  respond(StartDownloadReply(wire::kAccepted, wire::kModeAwait, s.number, s.text));
}

void FunctionHandlers::WaitDownload(const zxpipe::Request& request,
                                    const std::vector<uint8_t>& body, const Responder& respond) {
  const uint32_t id = request.id;
  wire::RequestOf<kFnWaitDownload> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 11 WaitDownload: malformed request -> status %u (%s)", id,
          wire::kStatusBadRequest, wire::WaitStatusName(wire::kStatusBadRequest));
    respond(WaitReply(wire::kStatusBadRequest, 0));
    return;
  }
  if (options_.hangWait) {
    LogTo(log_, "#%u fn 11 WaitDownload %u: held for ever (--hang-wait)", id, r.number);
    // Returns without a reply and without asking the engine, so the client's wait stays open
    // whatever becomes of the download.
    return;
  }
  const uint32_t number = r.number;
  LogTo(log_, "#%u fn 11 WaitDownload %u: waiting", id, number);
  // The callback may run after this method has returned, so it holds the number, the id and the
  // responder by value. It also uses `this` for the log, so the handlers must still exist when the
  // engine calls it.
  engine_.Await(number, ClientOf(request), [this, id, number, respond](uint32_t status, uint32_t value) {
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

void FunctionHandlers::CancelDownload(const zxpipe::Request& request,
                                      const std::vector<uint8_t>& body, const Responder& respond) {
  const uint32_t id = request.id;
  wire::RequestOf<kFnCancelDownload> r;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 12 CancelDownload: malformed request -> 0 (failed)", id);
    respond(ResultReply(kFnCancelDownload, wire::kOleFailed));
    return;
  }
  const uint32_t number = r.number;
  // The client's identity goes along with the number. A false result is answered with the same
  // kOleFailed as a malformed request; only the log tells them apart.
  const bool cancelled = engine_.Cancel(number, ClientOf(request));
  LogTo(log_, "#%u fn 12 CancelDownload %u -> %s", id, number,
        cancelled ? "1 (cancelled)" : "0 (no such download running)");
  respond(ResultReply(kFnCancelDownload, cancelled ? wire::kOleDone : wire::kOleFailed));
}

void FunctionHandlers::CancelAll(const zxpipe::Request& request, const Responder& respond) {
  // This request has no body to parse, and the answer is kOleDone even when the client had no
  // download running.
  engine_.CancelAllOf(ClientOf(request));
  LogTo(log_,
        "#%u fn 13 CancelDownloadAll -> 1 (every running download of process %u cancelled)",
        request.id, request.client.processId);
  respond(ResultReply(kFnCancelAll, wire::kOleDone));
}

void FunctionHandlers::GetDownloadFileName(const zxpipe::Request& request,
                                           const std::vector<uint8_t>& body,
                                           const Responder& respond) {
  const uint32_t id = request.id;
  wire::RequestOf<kFnGetDownloadFileName> r;
  std::string path;
  if (!wire::ReadBody(body.data(), static_cast<uint32_t>(body.size()), &r)) {
    LogTo(log_, "#%u fn 14 GetDownloadFileName: malformed request -> not found", id);
  } else if (!engine_.FilePath(r.number, ClientOf(request), &path)) {
    LogTo(log_, "#%u fn 14 GetDownloadFileName %u -> not found", id, r.number);
  } else {
    LogTo(log_, "#%u fn 14 GetDownloadFileName %u -> \"%s\"", id, r.number, path.c_str());
  }
  // The path alone decides the answer: a malformed request never fills it, so it is answered as
  // not found, like an unknown download.
  respond(FileNameReply(path.empty() ? wire::kNotFound : wire::kFound, path));
}

}  // namespace zxservice
