// What the demo service does for each function number. Results are Win32
// error codes (0 = done); downloads are simulated: a download "fetches" the
// file named by its URL's last path component from the served folder.
#include <cstdlib>
#include <cstring>

#include "service/demo_service.h"
#include "transport/frame.h"

namespace {

// Not owned: InitService keeps the address of its caller's options, so that object must live for
// as long as requests are handled.
const ServiceOptions* g_options = nullptr;

// Guards everything below it.
CRITICAL_SECTION g_lock;
// NUL-terminated, and empty until function 1 sets it. StartDownload puts it in front of URLs that
// have no scheme.
char g_urlPath[4096];

// The slots form a ring: download n lives in slot n % 64. Downloads 1001 and 1065 both map to slot
// 41, so starting the later one replaces the earlier.
constexpr uint32_t kSlots = 64;
constexpr uint32_t kUrlMax = 4096;
constexpr uint32_t kFirstDownloadNumber = 1001;

// One slot of the ring. StartDownload fills it, a cancel only marks and signals it, and function
// 11 ends it by clearing `active`. The number and URL stay after that, so function 14 can still
// name a finished download until a newer one takes the slot. Once InitService has made the events,
// the fields change only under g_lock.
struct Download {
  uint32_t number;  // 0: slot never used
  bool active;      // started, function 11 not yet answered
  bool cancelled;
  int waiters;      // function-11 exchanges waiting on `cancel` right now
  HANDLE cancel;    // manual-reset, set by functions 12 and 13
  char url[kUrlMax];
};
Download g_downloads[kSlots];
// Advances only when a start is accepted, so a refused start uses up no number.
uint32_t g_nextNumber = kFirstDownloadNumber;

// Download statuses of the function-11 reply; only 1 carries a value.
enum : uint32_t {
  kStatusDone = 1,
  kStatusCancelled = 2,
  kStatusNotFound = 3,
  // Also the answer to a malformed request and to a download whose wait has already been answered.
  kStatusUnknownDownload = 4,
};

// Results (Win32 error codes, as 32-bit values for the reply fields).
constexpr uint32_t kResultBadRequest = ERROR_INVALID_PARAMETER;
constexpr uint32_t kResultBadName = ERROR_INVALID_NAME;
constexpr uint32_t kResultTooLarge = ERROR_FILE_TOO_LARGE;
constexpr uint32_t kResultReadFault = ERROR_READ_FAULT;
constexpr uint32_t kResultUnknownFunction = ERROR_INVALID_FUNCTION;

constexpr uint32_t kMaxServedFile = 64u << 20;
// Not zero, so a reader that looks for an item right after the fields, instead of at its offset,
// gets visibly wrong bytes whenever a gap is configured.
constexpr uint8_t kGapFiller = 0xEE;

// One variable-length part of a reply. The bytes are borrowed and need to live only until NewReply
// returns, which copies them.
struct Item {
  const void* bytes;  // null: leave the room for the caller to fill
  uint32_t length;
};

// A reply of `fixedSize` zeroed field bytes, then the configured gap, then
// the items back to back; offsets[i] gets item i's offset, counted from the
// end of the fixed fields. Null when it cannot be allocated.
uint8_t* NewReply(int32_t function, uint32_t fixedSize, const Item* items,
                  size_t count, uint32_t* offsets, ReplyFrame* reply) {
  // Without items there is no gap either, so plain result replies and refusals consist of their
  // fixed fields alone.
  const uint32_t gap = count == 0 ? 0 : g_options->gap;
  // Summed in 64 bits because several 32-bit lengths could wrap a 32-bit total. The check below
  // then keeps header and body together within 32 bits.
  uint64_t total = static_cast<uint64_t>(fixedSize) + gap;
  for (size_t i = 0; i < count; ++i) total += items[i].length;
  if (total > UINT32_MAX - kFrameHeaderSize) return nullptr;
  auto* frame = static_cast<uint8_t*>(malloc(kFrameHeaderSize + static_cast<size_t>(total)));
  if (frame == nullptr) return nullptr;
  EncodeFrameHeader(FrameHeader{function, static_cast<uint32_t>(total)}, frame);
  uint8_t* body = frame + kFrameHeaderSize;
  // malloc does not clear memory, and callers rely on zeros in the fields they leave alone; a
  // refused StartDownload writes none of its fields.
  memset(body, 0, fixedSize);
  memset(body + fixedSize, kGapFiller, gap);
  // Offsets start after the gap, not after the fixed fields: with a gap of 16 and items of 5 and 7
  // bytes they are 16 and 21, and the body is fixedSize + 28 bytes long.
  uint32_t at = gap;
  for (size_t i = 0; i < count; ++i) {
    offsets[i] = at;
    if (items[i].bytes != nullptr && items[i].length != 0) {
      memcpy(body + fixedSize + at, items[i].bytes, items[i].length);
    }
    at += items[i].length;
  }
  // The allocation passes to `reply` here, and only on success; a failed call leaves `reply` as it
  // was. The returned pointer lies inside that frame, just past the header, so callers fill in
  // their fields through it and must not free it.
  reply->frame = frame;
  reply->bodyLength = static_cast<uint32_t>(total);
  return body;
}

// A reply of one result field and nothing else.
bool ResultReply(int32_t function, uint32_t result, ReplyFrame* reply) {
  uint8_t* body = NewReply(function, 4, nullptr, 0, nullptr, reply);
  if (body == nullptr) return false;
  PutU32(body, result);
  return true;
}

// Up to 60 characters of `bytes` for a log line, unprintable ones as ".".
const char* Printable(const uint8_t* bytes, uint32_t length, char out[64]) {
  // 60 characters, three dots and the terminator fill the 64 bytes of `out` exactly.
  uint32_t n = length < 60 ? length : 60;
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
  }
  if (length > n) {
    memcpy(out + n, "...", 3);
    n += 3;
  }
  out[n] = '\0';
  return out;
}

// The request's item whose length and offset fields sit at `lengthAt` and
// `offsetAt` of a fixed header of `fixedSize` bytes.
bool RequestItem(const uint8_t* body, uint32_t length, uint32_t fixedSize,
                 uint32_t lengthAt, uint32_t offsetAt, const uint8_t** bytes,
                 uint32_t* itemLength) {
  const ReplyReader request{body, length, fixedSize};
  uint32_t offset = 0;
  // Stops at the first part that fails, so `bytes` and `itemLength` may be used as a pair only
  // when this returns true.
  return ReadReplyField(request, lengthAt, itemLength) &&
         ReadReplyField(request, offsetAt, &offset) &&
         ReadReplyItem(request, offset, *itemLength, bytes);
}

// The last path component of a URL, without query or fragment.
void LeafName(const char* url, char* out, size_t size) {
  const char* start = url;
  const char* end = url + strcspn(url, "?#");
  for (const char* p = url; p < end; ++p) {
    if (*p == '/' || *p == '\\') start = p + 1;
  }
  size_t n = static_cast<size_t>(end - start);
  // A longer name is cut to fit with its terminator; `size` must be at least 1.
  if (n >= size) n = size - 1;
  memcpy(out, start, n);
  out[n] = '\0';
}

// A file name that stays inside the served folder.
bool PlainFileName(const char* name) {
  // Refusing separators and the colon rules out subfolders, drive prefixes and NTFS stream names,
  // while "." and ".." are refused as whole names only, so "a..b" passes.
  return name[0] != '\0' && strpbrk(name, "\\/:*?\"<>|") == nullptr &&
         strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Opens a file of the served folder; the Win32 error code when it cannot.
HANDLE OpenServedFile(const char* name, uint32_t* error) {
  char path[MAX_PATH];
  // The lengths are checked here because strcpy and strcat below have no bound of their own; a sum
  // of MAX_PATH - 1 still leaves room for the terminator. Nothing is put between folder and name,
  // so the configured folder has to end with its separator.
  if (!PlainFileName(name) || strlen(g_options->folder) + strlen(name) >= sizeof(path)) {
    *error = kResultBadName;
    return INVALID_HANDLE_VALUE;
  }
  strcpy(path, g_options->folder);
  strcat(path, name);
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  *error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return file;
}

// Looks for "://" at any position, not just after a leading word. Inputs shorter than three bytes
// never enter the loop.
bool HasScheme(const uint8_t* url, uint32_t length) {
  for (uint32_t i = 0; i + 3 <= length; ++i) {
    if (memcmp(url + i, "://", 3) == 0) return true;
  }
  return false;
}

Download* FindDownload(uint32_t number) {
  // Unused slots hold number 0, so without this check a request for download 0 would match an
  // unused slot 0.
  if (number < kFirstDownloadNumber) return nullptr;
  Download& d = g_downloads[number % kSlots];
  // The slot may by now belong to a later number, hence the comparison. Callers hold g_lock, as
  // the slot can be reused as soon as it is released.
  return d.number == number ? &d : nullptr;
}

bool SetUrlPath(uint32_t id, const uint8_t* body, uint32_t length, ReplyFrame* reply) {
  uint32_t kind = 0;
  const uint8_t* path = nullptr;
  uint32_t n = 0;
  // The length must stay below the buffer size to leave room for the terminator, so 4095 bytes is
  // the longest path taken. A refused request leaves the remembered path unchanged.
  if (!ReadReplyField(ReplyReader{body, length, 12}, 0, &kind) ||
      !RequestItem(body, length, 12, 4, 8, &path, &n) || n >= sizeof(g_urlPath)) {
    PrintLine("#%u fn 1  SetURLPath: malformed request -> result %u", id, kResultBadRequest);
    return ResultReply(kFnSetUrlPath, kResultBadRequest, reply);
  }
  EnterCriticalSection(&g_lock);
  // An empty path is valid and clears the remembered one; memcpy is skipped since it must not be
  // given a null pointer even for zero bytes.
  if (n != 0) memcpy(g_urlPath, path, n);
  g_urlPath[n] = '\0';
  LeaveCriticalSection(&g_lock);
  char shown[64];
  PrintLine("#%u fn 1  SetURLPath: kind %u, path \"%s\" remembered -> result 0", id, kind,
            Printable(path, n, shown));
  return ResultReply(kFnSetUrlPath, 0, reply);
}

// Functions 2 and 3: the file as an image, after the configured gap.
bool GetFile(uint32_t id, int32_t function, const uint8_t* body, uint32_t length,
             ReplyFrame* reply) {
  const char* what = function == kFnGetDataFile ? "GetDataFile" : "GetEtcFile ";
  const uint8_t* nameBytes = nullptr;
  uint32_t n = 0;
  char name[MAX_PATH];
  uint32_t result = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  // A NUL inside the name is refused because the C string functions would stop there and open a
  // different file from the one asked for. An empty name passes here and is turned down by
  // OpenServedFile as a bad name.
  if (!RequestItem(body, length, 8, 0, 4, &nameBytes, &n) || n >= sizeof(name) ||
      (n != 0 && memchr(nameBytes, '\0', n) != nullptr)) {
    name[0] = '\0';
    result = kResultBadRequest;
  } else {
    if (n != 0) memcpy(name, nameBytes, n);
    name[n] = '\0';
    file = OpenServedFile(name, &result);
  }

  uint32_t size = 0;
  if (file != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER fileSize;
    if (!GetFileSizeEx(file, &fileSize)) {
      result = GetLastError();
    } else if (fileSize.QuadPart > kMaxServedFile) {
      result = kResultTooLarge;
    } else {
      size = static_cast<uint32_t>(fileSize.QuadPart);
    }
    // From here on an open file means that `size` is valid and `result` is 0; the steps below test
    // only the handle.
    if (result != 0) {
      CloseHandle(file);
      file = INVALID_HANDLE_VALUE;
    }
  }

  // With no bytes given, NewReply only reserves the room, and ReadFile then fills the reply
  // directly without a second buffer.
  const Item image{nullptr, size};
  uint32_t offset = 0;
  uint8_t* out = NewReply(function, 12, &image, file != INVALID_HANDLE_VALUE ? 1 : 0, &offset, reply);
  if (out == nullptr) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    PrintLine("#%u fn %d  %s \"%s\": no memory for the reply", id, function, what, name);
    return false;
  }
  if (file != INVALID_HANDLE_VALUE) {
    DWORD got = 0;
    // A short read counts as a failure too, as the reply would otherwise carry uninitialised
    // bytes. An empty file needs no read and succeeds with size 0.
    if (size != 0 && (!ReadFile(file, out + 12 + offset, size, &got, nullptr) || got != size)) {
      // Shrink to an empty image: the fields must still describe the body.
      result = kResultReadFault;
      size = 0;
      offset = 0;
      // The length is held both in `reply` and in the encoded header, so both must shrink
      // together. The allocation itself keeps its size.
      reply->bodyLength = 12;
      EncodeFrameHeader(FrameHeader{function, 12}, reply->frame);
    }
    CloseHandle(file);
  }
  PutU32(out, result);
  PutU32(out + 4, size);
  PutU32(out + 8, offset);
  if (result == 0) {
    PrintLine("#%u fn %d  %s \"%s\" -> result 0, %u bytes at offset %u", id, function, what, name,
              size, offset);
  } else {
    PrintLine("#%u fn %d  %s \"%s\" -> result %u, no image", id, function, what, name, result);
  }
  return true;
}

// Function 6: the two items come back swapped, the word plus one.
bool ConnectIo(uint32_t id, const uint8_t* body, uint32_t length, ReplyFrame* reply) {
  uint32_t word = 0;
  const uint8_t* data1 = nullptr;
  const uint8_t* data2 = nullptr;
  const uint8_t* text = nullptr;
  uint32_t len1 = 0, len2 = 0, tlen = 0;
  // The 28-byte request header holds the two data lengths, the word and the text length, followed
  // by the three offsets in the same order as the lengths.
  if (!ReadReplyField(ReplyReader{body, length, 28}, 8, &word) ||
      !RequestItem(body, length, 28, 0, 16, &data1, &len1) ||
      !RequestItem(body, length, 28, 4, 20, &data2, &len2) ||
      !RequestItem(body, length, 28, 12, 24, &text, &tlen)) {
    // Even an error reply has the full 32 bytes of fields, all zero but the result.
    uint8_t* out = NewReply(kFnConnectIo, 32, nullptr, 0, nullptr, reply);
    if (out == nullptr) return false;
    PutU32(out, kResultBadRequest);
    PrintLine("#%u fn 6  ConnectIo: malformed request -> result %u", id, kResultBadRequest);
    return true;
  }
  // The order here sets the order in the body, so offsets[0] belongs to the second request item
  // and must be stored next to len2's field.
  const Item items[2] = {{data2, len2}, {data1, len1}};
  uint32_t offsets[2] = {0, 0};
  uint8_t* out = NewReply(kFnConnectIo, 32, items, 2, offsets, reply);
  if (out == nullptr) {
    PrintLine("#%u fn 6  ConnectIo: no memory for the reply", id);
    return false;
  }
  PutU32(out, 0);
  PutU32(out + 4, len2);
  PutU32(out + 8, len1);
  PutU32(out + 12, word + 1);
  PutU32(out + 20, offsets[0]);
  PutU32(out + 24, offsets[1]);
  char shown1[64], shown2[64], shownText[64];
  PrintLine("#%u fn 6  ConnectIo: \"%s\" (%u) / \"%s\" (%u), word %u, text \"%s\" -> result 0, "
            "items swapped, word %u",
            id, Printable(data1, len1, shown1), len1, Printable(data2, len2, shown2), len2, word,
            Printable(text, tlen, shownText), word + 1);
  return true;
}

bool StartDownload(uint32_t id, const uint8_t* body, uint32_t length, ReplyFrame* reply) {
  const ReplyReader request{body, length, 16};
  uint32_t window = 0, message = 0;
  const uint8_t* urlBytes = nullptr;
  uint32_t n = 0;
  char url[kUrlMax];
  url[0] = '\0';
  const char* refusal = nullptr;
  // On failure `urlBytes` and `n` can't be relied on, so the steps below run only while `refusal`
  // is still null.
  if (!ReadReplyField(request, 0, &window) || !ReadReplyField(request, 4, &message) ||
      !RequestItem(body, length, 16, 8, 12, &urlBytes, &n)) {
    refusal = "malformed request";
  }

  // Held across both the joining of the URL and the taking of a slot, so another request can
  // change neither the remembered path nor the next number in between.
  EnterCriticalSection(&g_lock);
  if (refusal == nullptr) {
    // A URL without a scheme is taken relative to the remembered URL path.
    const bool relative = !HasScheme(urlBytes, n);
    const size_t base = relative ? strlen(g_urlPath) : 0;
    // Equality is refused as well, to keep a byte for the terminator: a base of 10 with 4086 more
    // bytes makes 4096 and is too long. This bound also makes the strcpy into the equally large
    // slot fit.
    if (base + n >= sizeof(url)) {
      refusal = "URL too long";
    } else {
      memcpy(url, g_urlPath, base);
      if (n != 0) memcpy(url + base, urlBytes, n);
      url[base + n] = '\0';
    }
  }
  uint32_t number = 0;
  if (refusal == nullptr) {
    Download& d = g_downloads[g_nextNumber % kSlots];
    // A waiting function 11 still uses this slot and its event after releasing the lock, so the
    // slot must not be reused under it. Other slots are not tried, and the next start tests this
    // same one again.
    if (d.waiters != 0) {
      refusal = "too many downloads in progress";
    } else {
      number = g_nextNumber++;
      d.number = number;
      d.active = true;
      d.cancelled = false;
      // The event may still be set from a cancelled download that had the slot before; left set,
      // it would end the new download's first wait at once.
      ResetEvent(d.cancel);
      strcpy(d.url, url);
    }
  }
  LeaveCriticalSection(&g_lock);

  // Measured with strlen rather than taken as base + n, so that it matches what strcpy stored if
  // the request's URL contains a NUL.
  const Item text{url, refusal == nullptr ? static_cast<uint32_t>(strlen(url)) : 0};
  uint32_t offset = 0;
  uint8_t* out = NewReply(kFnStartDownload, 20, &text, refusal == nullptr ? 1 : 0, &offset, reply);
  if (out == nullptr) {
    PrintLine("#%u fn 10 StartDownload: no memory for the reply", id);
    return false;
  }
  if (refusal != nullptr) {
    PrintLine("#%u fn 10 StartDownload: %s -> not accepted", id, refusal);
    // A refusal is still a reply: the zeroed fields say "not accepted", and false is kept for
    // having no reply to send.
    return true;
  }
  PutU32(out, 1);
  PutU32(out + 4, 1);
  PutU32(out + 8, number);
  PutU32(out + 12, text.length);
  PutU32(out + 16, offset);
  PrintLine("#%u fn 10 StartDownload \"%s\" (window %08X, message %04X) -> accepted, mode 1, "
            "download %u",
            id, url, window, message, number);
  return true;
}

// Function 11: holds the reply for the configured time, or less when the
// download is cancelled meanwhile.
bool WaitDownload(uint32_t id, const uint8_t* body, uint32_t length, ReplyFrame* reply) {
  uint32_t number = 0;
  const uint8_t* text = nullptr;
  uint32_t tlen = 0;
  // The text item is used only for the log line, yet a bad one makes the whole request malformed
  // and leads to status 4.
  const bool wellFormed = ReadReplyField(ReplyReader{body, length, 20}, 8, &number) &&
                          RequestItem(body, length, 20, 12, 16, &text, &tlen);
  uint32_t status = kStatusUnknownDownload;
  uint32_t value = 0;
  char leaf[MAX_PATH] = "";
  HANDLE cancel = nullptr;

  EnterCriticalSection(&g_lock);
  Download* d = wellFormed ? FindDownload(number) : nullptr;
  if (d != nullptr && d->active) {
    // Counting the waiter before the lock is released is what keeps StartDownload off this slot,
    // so `d` and `cancel` stay valid during the wait.
    ++d->waiters;
    cancel = d->cancel;
    // Copied now, so that the file can be looked up after the wait without taking the lock again.
    LeafName(d->url, leaf, sizeof(leaf));
  }
  LeaveCriticalSection(&g_lock);

  DWORD waited = 0;
  if (cancel != nullptr) {
    const DWORD start = GetTickCount();
    // The wait runs outside g_lock; otherwise no cancel could get in to end it. Because the event
    // is manual-reset, one cancel releases every waiter, and a download cancelled before its wait
    // began returns at once with status 2.
    const bool cancelled = WaitForSingleObject(cancel, g_options->waitMs) == WAIT_OBJECT_0;
    // Unsigned subtraction stays right when the tick count wraps during the wait.
    waited = GetTickCount() - start;
    EnterCriticalSection(&g_lock);
    --d->waiters;
    // The answer ends the download, whether it was cancelled or ran its time, so a later function
    // 11 or 12 for this number finds nothing in progress.
    d->active = false;
    LeaveCriticalSection(&g_lock);
    if (cancelled) {
      status = kStatusCancelled;
    } else {
      uint32_t error = 0;
      HANDLE file = OpenServedFile(leaf, &error);
      LARGE_INTEGER size;
      // "Done" depends only on the file being there once the time is up; its size is the reply's
      // value and no content is sent.
      if (file != INVALID_HANDLE_VALUE && GetFileSizeEx(file, &size)) {
        status = kStatusDone;
        value = static_cast<uint32_t>(size.QuadPart);
      } else {
        status = kStatusNotFound;
      }
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
  }

  uint8_t* out = NewReply(kFnWaitDownload, 8, nullptr, 0, nullptr, reply);
  if (out == nullptr) {
    PrintLine("#%u fn 11 WaitDownload %u: no memory for the reply", id, number);
    return false;
  }
  PutU32(out, status);
  PutU32(out + 4, value);
  char shown[64];
  switch (status) {
    case kStatusDone:
      PrintLine("#%u fn 11 WaitDownload %u (text \"%s\"): done after %lu ms -> status 1, %u bytes",
                id, number, Printable(text, tlen, shown), waited, value);
      break;
    case kStatusCancelled:
      PrintLine("#%u fn 11 WaitDownload %u: cancelled after %lu ms -> status 2", id, number, waited);
      break;
    case kStatusNotFound:
      PrintLine("#%u fn 11 WaitDownload %u: \"%s\" not in the served folder -> status 3", id,
                number, leaf);
      break;
    default:
      PrintLine("#%u fn 11 WaitDownload %u: no such download in progress -> status 4", id, number);
      break;
  }
  return true;
}

bool CancelDownload(uint32_t id, const uint8_t* body, uint32_t length, ReplyFrame* reply) {
  uint32_t number = 0;
  uint32_t result = 0;
  if (ReadReplyField(ReplyReader{body, length, 4}, 0, &number)) {
    EnterCriticalSection(&g_lock);
    Download* d = FindDownload(number);
    // A second cancel gives result 0, as does one after the download was answered. `active` stays
    // set, so that a function 11 still to come can report the cancellation.
    if (d != nullptr && d->active && !d->cancelled) {
      d->cancelled = true;
      SetEvent(d->cancel);
      result = 1;
    }
    LeaveCriticalSection(&g_lock);
  }
  PrintLine("#%u fn 12 CancelDownload %u -> result %u (%s)", id, number, result,
            result != 0 ? "cancelled" : "not in progress");
  return ResultReply(kFnCancelDownload, result, reply);
}

bool CancelAll(uint32_t id, ReplyFrame* reply) {
  uint32_t count = 0;
  EnterCriticalSection(&g_lock);
  for (Download& d : g_downloads) {
    // Downloads already cancelled but not yet answered are skipped, so the result counts only
    // those this call cancelled.
    if (d.number != 0 && d.active && !d.cancelled) {
      d.cancelled = true;
      SetEvent(d.cancel);
      ++count;
    }
  }
  LeaveCriticalSection(&g_lock);
  PrintLine("#%u fn 13 CancelAll -> result %u (downloads cancelled)", id, count);
  return ResultReply(kFnCancelAll, count, reply);
}

bool DownloadFileName(uint32_t id, const uint8_t* body, uint32_t length, ReplyFrame* reply) {
  uint32_t number = 0;
  char leaf[MAX_PATH] = "";
  bool found = false;
  if (ReadReplyField(ReplyReader{body, length, 4}, 0, &number)) {
    EnterCriticalSection(&g_lock);
    Download* d = FindDownload(number);
    // Unlike the wait and the cancel, this doesn't ask for `active`: a finished download keeps its
    // name until its slot is reused.
    if (d != nullptr) {
      found = true;
      LeafName(d->url, leaf, sizeof(leaf));
    }
    LeaveCriticalSection(&g_lock);
  }
  char name[MAX_PATH + 32];
  // A URL ending in a slash has no leaf, so a name is made from the number, such as
  // "download-1001.bin". The same happens when nothing was found, but that name is never sent,
  // since the reply then has no item.
  if (found && leaf[0] != '\0') {
    strcpy(name, leaf);
  } else {
    wsprintfA(name, "download-%u.bin", number);
  }
  const Item item{name, static_cast<uint32_t>(strlen(name))};
  uint32_t offset = 0;
  uint8_t* out = NewReply(kFnGetDownloadFileName, 12, &item, found ? 1 : 0, &offset, reply);
  if (out == nullptr) {
    PrintLine("#%u fn 14 DownloadFileName %u: no memory for the reply", id, number);
    return false;
  }
  if (!found) {
    PrintLine("#%u fn 14 DownloadFileName %u -> not found", id, number);
    return true;
  }
  PutU32(out, 1);
  PutU32(out + 4, item.length);
  PutU32(out + 8, offset);
  PrintLine("#%u fn 14 DownloadFileName %u -> \"%s\"", id, number, name);
  return true;
}

}  // namespace

// Must run once before the first HandleRequest, as the lock, the options and the events are used
// there without a check.
void InitService(const ServiceOptions& options) {
  g_options = &options;
  InitializeCriticalSection(&g_lock);
  // Each slot gets one manual-reset event, initially unset, which is kept and reset for every
  // download that later uses the slot.
  for (Download& d : g_downloads) d.cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

bool HandleRequest(uint32_t id, int32_t function, const uint8_t* body, uint32_t length,
                   ReplyFrame* reply) {
  // A true return means `reply` holds a frame, even if it reports an error; false means none could
  // be built and `reply` must not be sent.
  switch (function) {
    case kFnSetUrlPath:
      return SetUrlPath(id, body, length, reply);
    case kFnGetDataFile:
    case kFnGetEtcFile:
      return GetFile(id, function, body, length, reply);
    case kFnConnectIo:
      return ConnectIo(id, body, length, reply);
    case kFnConnect:
      PrintLine("#%u fn 8  Connect -> result 0", id);
      return ResultReply(function, 0, reply);
    case kFnFinal:
      PrintLine("#%u fn 9  Final -> result 0", id);
      return ResultReply(function, 0, reply);
    case kFnStartDownload:
      return StartDownload(id, body, length, reply);
    case kFnWaitDownload:
      return WaitDownload(id, body, length, reply);
    case kFnCancelDownload:
      return CancelDownload(id, body, length, reply);
    case kFnCancelAll:
      return CancelAll(id, reply);
    case kFnGetDownloadFileName:
      return DownloadFileName(id, body, length, reply);
    default:
      PrintLine("#%u fn %d: unknown function (%u body bytes) -> result %u", id, function, length,
                kResultUnknownFunction);
      // An unknown number is answered under that same number with a result field, so the client
      // gets a reply instead of waiting for one.
      return ResultReply(function, kResultUnknownFunction, reply);
  }
}
