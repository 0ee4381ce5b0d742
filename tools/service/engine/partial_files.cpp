#include "service/engine/partial_files.h"

#include <map>

#include "service/engine/download_files.h"
#include "service/engine/download_naming.h"
#include "service/engine/retry_policy.h"

namespace zxservice {
namespace {

// Final names tried on collisions: the leaf, then stem-1.ext ... stem-999.ext.
constexpr unsigned kCollisionNames = 1000;
// Tries, 100 ms apart, of a move that another process's open handle refuses.
constexpr unsigned kSharingWaits = 50;
// A sidecar is at most a URL and a validator.
constexpr size_t kSidecarLimit = kMaxUrlLength + 1024;

// Calls `each(kind, base, entry)` for every file of the engine (a partial
// file or a sidecar) in the folder that `pattern` matches.
template <typename Each>
void ForEachEngineFile(DownloadFolder& folder, const std::string& pattern, Each each) {
  folder.List(pattern, [&](const DownloadFolder::Entry& entry) {
    std::string base;
    const EngineFile kind = ClassifyEngineFile(entry.name, &base);
    if (kind != EngineFile::None) each(kind, base, entry);
  });
}

}  // namespace

PartialFiles::PartialFiles(DownloadFolder& folder, EngineClock& clock, std::string folderPath,
                           uint32_t keepPartialHours, LogSink log)
    : folder_(folder),
      clock_(clock),
      folderPath_(std::move(folderPath)),
      keepPartialHours_(keepPartialHours),
      log_(std::move(log)) {}

void PartialFiles::Lease::Release() {
  file.reset();
  if (!base.empty()) files_.Unclaim(base);
  base.clear();
}

std::string PartialFiles::PartialName(const std::string& base) { return base + kPartialSuffix; }

std::string PartialFiles::SidecarName(const std::string& base) { return base + kSidecarSuffix; }

bool PartialFiles::Claim(const std::string& base) {
  std::lock_guard<std::mutex> hold(lock_);
  return inUse_.insert(base).second;
}

void PartialFiles::Unclaim(const std::string& base) {
  std::lock_guard<std::mutex> hold(lock_);
  inUse_.erase(base);
}

bool PartialFiles::ReadSidecar(const std::string& base, std::string* url, std::string* validator) {
  std::string text;
  return folder_.ReadSmall(SidecarName(base), kSidecarLimit, &text) &&
         ParseSidecar(text, url, validator);
}

void PartialFiles::KeepValidator(const std::string& base, const std::string& url,
                                 const std::string& validator) {
  uint32_t error = 0;
  if (validator.empty()) {
    folder_.Remove(SidecarName(base));
  } else {
    folder_.WriteSmall(SidecarName(base), SidecarText(url, validator), &error);
  }
}

bool PartialFiles::Open(const std::string& url, Lease* lease, uint32_t* error) {
  // The slots of this URL's hash that hold a file of the engine, in one look
  // at the folder: a sidecar is read only where there is one.
  std::set<std::string> present;
  ForEachEngineFile(folder_, PartialPattern(url),
                    [&](EngineFile, const std::string& base, const DownloadFolder::Entry&) {
                      present.insert(base);
                    });
  // First pass: a partial file of this URL to resume; second: any free slot
  // whose sidecar (if any) is not another URL's.
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned slot = 0; slot < kPartialSlots; ++slot) {
      const std::string base = PartialBase(url, slot);
      const bool there = present.count(base) != 0;
      if (pass == 0 && !there) continue;
      if (!Claim(base)) continue;
      std::string sideUrl, validator;
      const bool sidecar = there && ReadSidecar(base, &sideUrl, &validator);
      const bool resumable = sidecar && sideUrl == url && UsableValidator(validator) &&
                             folder_.Exists(PartialName(base));
      if ((pass == 0 && !resumable) || (pass == 1 && sidecar && sideUrl != url)) {
        Unclaim(base);
        continue;
      }
      lease->base = base;
      uint64_t size = 0;
      switch (folder_.OpenPartial(PartialName(base), &lease->file, &size, error)) {
        case DownloadFolder::Opened::kFile:
          break;
        case DownloadFolder::Opened::kHeldElsewhere:
          // Held by another process (a second service on this folder): try the next slot.
          lease->Release();
          continue;
        case DownloadFolder::Opened::kNotADiskFile:
          lease->Release();
          *error = kErrorInvalidName;
          return false;
        case DownloadFolder::Opened::kFailed:
          lease->Release();
          return false;
      }
      if (resumable && size > 0) {
        lease->have = size;
        lease->validator = validator;
      } else if (sidecar) {
        folder_.Remove(SidecarName(base));
      }
      return true;
    }
  }
  *error = kErrorTooManyOpenFiles;
  return false;
}

std::string PartialFiles::MoveToFinalName(const std::string& base, const std::string& leaf,
                                          uint32_t* error) {
  const std::string from = PartialName(base);
  // A reader that opened the partial file without FILE_SHARE_DELETE holds
  // the move up: it is tried again for a few seconds.
  unsigned sharingWaits = 0;
  for (unsigned attempt = 0; attempt < kCollisionNames;) {
    const std::string to = CollisionName(leaf, attempt);
    if (folder_.MoveToFree(from, to, error)) return to;
    if (*error == kErrorSharingViolation && ++sharingWaits < kSharingWaits) {
      clock_.Sleep(100);
      continue;
    }
    if (*error != kErrorAlreadyExists && *error != kErrorFileExists) return std::string();
    ++attempt;
  }
  *error = kErrorFileExists;
  return std::string();
}

void PartialFiles::RemoveAfterFailure(const std::string& base, bool keepResumable) {
  // A stopping service keeps a partial file that a later run can resume.
  std::string url, validator;
  const bool resumable =
      keepResumable && ReadSidecar(base, &url, &validator) && UsableValidator(validator);
  if (resumable) return;
  folder_.Remove(PartialName(base));
  folder_.Remove(SidecarName(base));
}

void PartialFiles::RemoveStale() {
  struct Found {
    bool part = false, sidecar = false;
    int64_t written = 0;
  };
  std::map<std::string, Found> found;
  ForEachEngineFile(folder_, ".zx-*", [&](EngineFile kind, const std::string& base,
                                          const DownloadFolder::Entry& entry) {
    Found& f = found[base];
    if (kind == EngineFile::Partial) {
      f.part = true;
      f.written = entry.written;
    } else {
      f.sidecar = true;
    }
  });
  if (found.empty()) return;
  const int64_t now = clock_.FileTimeNow();
  // Held throughout, so that no download takes a partial file while it goes.
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& entry : found) {
    const std::string& base = entry.first;
    const Found& f = entry.second;
    if (inUse_.count(base) != 0) continue;
    std::string url, validator;
    const bool whole = f.sidecar && ReadSidecar(base, &url, &validator) && UsableValidator(validator);
    const int64_t age = (now - f.written) / 10000000;
    const char* why = nullptr;
    if (!f.part) {
      why = "its partial file is gone";
    } else if (!whole) {
      why = "it cannot be resumed (no validator kept)";
    } else if (PartialExpired(age, keepPartialHours_)) {
      why = "not asked for again within --keep-partial";
    }
    if (why == nullptr) continue;
    if (f.part) folder_.Remove(PartialName(base));
    if (f.sidecar) folder_.Remove(SidecarName(base));
    LogTo(log_, "partial file %s removed: %s%s%s",
          (f.part ? PartialName(base) : SidecarName(base)).c_str(), why, url.empty() ? "" : ", ",
          url.c_str());
  }
}

}  // namespace zxservice
