#include "service/engine/partial_files.h"

#include <map>

#include "service/engine/download_files.h"
#include "service/engine/download_naming.h"
#include "service/engine/retry_policy.h"

namespace zxservice {
namespace {

// Final names tried on collisions: the leaf, then stem-1.ext ... stem-999.ext;
// then stem-<number>.ext and stem-<number>-1.ext ... stem-<number>-999.ext
// (the download's number is given once in the folder's life).
constexpr unsigned kCollisionNames = 1000;
// Final names whose next collision number is remembered.
constexpr size_t kRememberedNames = 512;
// The sidecar of a running download is signed again, for the bytes written
// since, at most this often (a write of the sidecar is flushed to the disk).
constexpr uint64_t kCheckpointMs = 1000;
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

PartialFiles::PartialFiles(DownloadFolder& folder, EngineClock& clock, SidecarSigner* signer,
                           std::string folderPath, uint32_t keepPartialHours, LogSink log)
    : folder_(folder),
      clock_(clock),
      signer_(signer),
      folderPath_(std::move(folderPath)),
      keepPartialHours_(keepPartialHours),
      log_(std::move(log)) {}

void PartialFiles::Lease::Release() {
  file.reset();
  if (!base.empty()) files_.Unclaim(base);
  base.clear();
}

void PartialFiles::Lease::Sign() {
  files_.KeepSidecar(base, url, validator, length_);
  signed_ = validator.empty() ? 0 : length_;
  signedAt_ = files_.clock_.NowMs();
}

void PartialFiles::Lease::SetValidator(const std::string& v) {
  validator = v;
  Sign();
}

void PartialFiles::Lease::Checkpoint() {
  if (!validator.empty()) Sign();
}

bool PartialFiles::Lease::Truncate(uint64_t size, uint32_t* error) {
  // The sidecar never vouches for more bytes than the file holds.
  if (size < signed_) {
    length_ = size;
    Sign();
  }
  if (!file->Truncate(size, error)) return false;
  length_ = size;
  return true;
}

bool PartialFiles::Lease::Write(const uint8_t* bytes, size_t length, size_t* written,
                                uint32_t* error) {
  const bool ok = file->Write(bytes, length, written, error);
  length_ += *written;
  if (!validator.empty() && length_ > signed_ && files_.clock_.NowMs() - signedAt_ >= kCheckpointMs)
    Sign();
  return ok;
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

PartialFiles::SidecarState PartialFiles::ReadSidecar(const std::string& base, Sidecar* sidecar) {
  std::string text, check;
  if (!folder_.ReadSmall(SidecarName(base), kSidecarLimit, &text) || !ParseSidecar(text, sidecar))
    return SidecarState::kNone;
  const bool valid = signer_ != nullptr && signer_->Sign(SidecarSignedText(*sidecar), &check) &&
                     SameCheck(check, sidecar->check);
  return valid ? SidecarState::kValid : SidecarState::kUntrusted;
}

void PartialFiles::KeepSidecar(const std::string& base, const std::string& url,
                               const std::string& validator, uint64_t length) {
  uint32_t error = 0;
  Sidecar sidecar{url, validator, length, std::string()};
  if (validator.empty() || signer_ == nullptr ||
      !signer_->Sign(SidecarSignedText(sidecar), &sidecar.check)) {
    folder_.Remove(SidecarName(base));
  } else {
    folder_.WriteSmall(SidecarName(base), SidecarText(sidecar), &error);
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
      Sidecar sidecar;
      const SidecarState state = there ? ReadSidecar(base, &sidecar) : SidecarState::kNone;
      const bool ours = state != SidecarState::kNone && sidecar.url == url;
      const bool resumable = state == SidecarState::kValid && ours &&
                             UsableValidator(sidecar.validator) && folder_.Exists(PartialName(base));
      if ((pass == 0 && !ours) || (pass == 1 && state != SidecarState::kNone && !ours)) {
        Unclaim(base);
        continue;
      }
      lease->base = base;
      lease->url = url;
      uint64_t size = 0;
      switch (folder_.OpenPartial(PartialName(base), &lease->file, &size, error)) {
        case DownloadFolder::Opened::kFile:
          break;
        case DownloadFolder::Opened::kHeldElsewhere:
          // Held by another process (a second service on this folder): try the next slot.
          lease->Release();
          continue;
        case DownloadFolder::Opened::kLinked:
          LogTo(log_, "partial file %s is a link or has other names: left alone, slot skipped",
                PartialName(base).c_str());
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
      // Only bytes the sidecar vouches for are kept, and only when the file holds them.
      if (resumable && sidecar.length > 0 && size >= sidecar.length) {
        lease->have = sidecar.length;
        lease->validator = sidecar.validator;
        lease->length_ = size;
        lease->signed_ = sidecar.length;
      } else {
        lease->untrusted = state == SidecarState::kUntrusted && size > 0;
        if (state != SidecarState::kNone) folder_.Remove(SidecarName(base));
        lease->length_ = size;
      }
      return true;
    }
  }
  *error = kErrorTooManyOpenFiles;
  return false;
}

std::string PartialFiles::MoveToFinalName(const std::string& base, const std::string& leaf,
                                          uint32_t number, uint32_t* error) {
  const std::string from = PartialName(base);
  // The numbered form to start from when the leaf is taken: where the last
  // download of the same name found room (the ones below were taken then).
  unsigned first = 1;
  {
    std::lock_guard<std::mutex> hold(namesLock_);
    auto it = nextCollision_.find(leaf);
    if (it != nextCollision_.end()) first = it->second;
  }
  const std::string numbered = CollisionName(leaf, number);
  auto nameAt = [&](unsigned i) {
    return i < kCollisionNames ? CollisionName(leaf, i) : CollisionName(numbered, i - kCollisionNames);
  };
  // A reader that opened the partial file without FILE_SHARE_DELETE holds
  // the move up: it is tried again for a few seconds.
  unsigned sharingWaits = 0;
  for (unsigned attempt = 0; attempt < 2 * kCollisionNames;) {
    const std::string to = nameAt(attempt);
    if (folder_.MoveToFree(from, to, error)) {
      if (attempt != 0) {
        std::lock_guard<std::mutex> hold(namesLock_);
        if (nextCollision_.size() >= kRememberedNames && nextCollision_.count(leaf) == 0)
          nextCollision_.clear();
        nextCollision_[leaf] = attempt < kCollisionNames ? attempt + 1 : kCollisionNames;
      }
      return to;
    }
    if (*error == kErrorSharingViolation && ++sharingWaits < kSharingWaits) {
      clock_.Sleep(100);
      continue;
    }
    if (*error != kErrorAlreadyExists && *error != kErrorFileExists) return std::string();
    attempt = attempt == 0 ? first : attempt + 1;
  }
  *error = kErrorFileExists;
  return std::string();
}

void PartialFiles::RemoveAfterFailure(const std::string& base, bool keepResumable) {
  // A stopping service keeps a partial file that a later run can resume.
  Sidecar sidecar;
  const bool resumable = keepResumable && ReadSidecar(base, &sidecar) == SidecarState::kValid &&
                         UsableValidator(sidecar.validator);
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
    Sidecar sidecar;
    const SidecarState state = f.sidecar ? ReadSidecar(base, &sidecar) : SidecarState::kNone;
    const std::string& url = sidecar.url;
    const bool whole = state == SidecarState::kValid && UsableValidator(sidecar.validator);
    const int64_t age = (now - f.written) / 10000000;
    const char* why = nullptr;
    if (!f.part) {
      why = "its partial file is gone";
    } else if (state == SidecarState::kUntrusted) {
      why = "it cannot be resumed (its sidecar has no valid check of this service)";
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
