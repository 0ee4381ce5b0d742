// The partial files of the download folder: the slot a download of a URL
// takes (one that no running download of the same URL holds), the file an
// earlier run left that it resumes (its sidecar names the URL and the
// validator of its bytes), the sidecar kept as the answers come, the move
// of a whole file to its final name, and the removal of the partial files
// nobody can resume or asks for again. Pure code over the engine's folder
// (engine_ports.h); the names and texts are download_files.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "service/engine/engine_ports.h"
#include "service/engine/log_sink.h"

namespace zxservice {

class PartialFiles {
 public:
  // `folderPath`: the folder's path, ending in "\", for the paths reported.
  PartialFiles(DownloadFolder& folder, EngineClock& clock, std::string folderPath,
               uint32_t keepPartialHours, LogSink log);
  PartialFiles(const PartialFiles&) = delete;
  PartialFiles& operator=(const PartialFiles&) = delete;

  // The partial file a running download holds, and its slot: given back
  // (the file closed) when the lease goes, also when a download is cut short.
  class Lease {
   public:
    explicit Lease(PartialFiles& files) : files_(files) {}
    ~Lease() { Release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Gives the slot back (the file, if still open, is closed).
    void Release();

    std::string base;  // PartialBase; empty while none is held
    std::unique_ptr<PartialFile> file;
    uint64_t have = 0;      // bytes an earlier run left that may be kept
    std::string validator;  // what guards them

   private:
    PartialFiles& files_;
  };

  // Opens the partial file for `url`: the one an earlier run left (with a
  // sidecar of the same URL and a usable validator: its bytes may be kept),
  // else a fresh one in a slot no running download of the same URL holds.
  // False with the error when none can be opened (kErrorInvalidName: the
  // name opens no disk file; kErrorTooManyOpenFiles: every slot is held).
  bool Open(const std::string& url, Lease* lease, uint32_t* error);

  // The partial file's and its sidecar's name, and the full path of a name.
  static std::string PartialName(const std::string& base);
  static std::string SidecarName(const std::string& base);
  std::string PathOf(const std::string& name) const { return folderPath_ + name; }

  // The sidecar of `base` and what it says; false when there is none that is whole.
  bool ReadSidecar(const std::string& base, std::string* url, std::string* validator);
  // The sidecar says `validator` guards the bytes of `url` (empty: no
  // sidecar, nothing can guard them).
  void KeepValidator(const std::string& base, const std::string& url, const std::string& validator);

  // Moves the whole file to its final name: the leaf, or on a collision
  // the next free of stem-1.ext, stem-2.ext, ... (a move never replaces a
  // file, so two downloads never take the same name). The final name, or
  // empty with the error.
  std::string MoveToFinalName(const std::string& base, const std::string& leaf, uint32_t* error);

  // Removes the partial file and the sidecar of `base`, or only a partial
  // file that cannot be resumed where `keepResumable` (the service stops).
  void RemoveAfterFailure(const std::string& base, bool keepResumable);

  // Removes the partial files nobody runs: those that cannot be resumed (no
  // whole sidecar, or a sidecar without its file) at once, the others once
  // they were last written --keep-partial hours ago.
  void RemoveStale();

 private:
  bool Claim(const std::string& base);
  void Unclaim(const std::string& base);

  DownloadFolder& folder_;
  EngineClock& clock_;
  const std::string folderPath_;
  const uint32_t keepPartialHours_;
  const LogSink log_;
  std::mutex lock_;  // held by a claim, and throughout RemoveStale
  std::set<std::string> inUse_;  // PartialBase of every running download
};

}  // namespace zxservice
