// The partial files of the download folder: the slot a download of a URL
// takes (one that no running download of the same URL holds), the file an
// earlier run left that it resumes (its sidecar names the URL, the
// validator of its bytes and how many of them it vouches for, under this
// service's keyed check), the sidecar kept as the answers and the bytes
// come, the move of a whole file to its final name, and the removal of the
// partial files nobody can resume or asks for again. Pure code over the
// engine's folder (engine_ports.h); the names and texts are download_files.h's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "service/engine/download_files.h"
#include "service/engine/engine_ports.h"
#include "service/engine/log_sink.h"

namespace zxservice {

class PartialFiles {
 public:
  // `folderPath`: the folder's path, ending in "\", for the paths reported.
  // `signer`: the sidecars' keyed check (null: nothing is resumed).
  PartialFiles(DownloadFolder& folder, EngineClock& clock, SidecarSigner* signer,
               std::string folderPath, uint32_t keepPartialHours, LogSink log);
  PartialFiles(const PartialFiles&) = delete;
  PartialFiles& operator=(const PartialFiles&) = delete;

  // The partial file a running download holds, and its slot: given back
  // (the file closed) when the lease goes, also when a download is cut
  // short. Written through the lease, the file keeps its sidecar up to
  // date: a new validator, a cut, and about every second the bytes written
  // are signed into it, so that a service killed meanwhile leaves bytes a
  // later run can trust.
  class Lease : public PartialFile {
   public:
    explicit Lease(PartialFiles& files) : files_(files) {}
    ~Lease() override { Release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Gives the slot back (the file, if still open, is closed).
    void Release();

    // The validator the file's bytes now come with (empty: none a resume
    // could use; the sidecar goes).
    void SetValidator(const std::string& validator);
    // Signs the bytes written so far into the sidecar.
    void Checkpoint();

    bool Truncate(uint64_t size, uint32_t* error) override;
    bool Write(const uint8_t* bytes, size_t length, size_t* written, uint32_t* error) override;
    bool Flush(uint32_t* error) override { return file->Flush(error); }
    bool Close(uint32_t* error) override { return file->Close(error); }

    std::string base;  // PartialBase; empty while none is held
    std::string url;
    std::unique_ptr<PartialFile> file;
    uint64_t have = 0;      // bytes an earlier run left that may be kept
    std::string validator;  // what guards them
    // A sidecar was there without a valid check of this service: its file starts again from 0.
    bool untrusted = false;

   private:
    friend class PartialFiles;
    void Sign();
    PartialFiles& files_;
    uint64_t length_ = 0;  // the file's bytes as written through the lease
    uint64_t signed_ = 0;  // the bytes the sidecar vouches for
    uint64_t signedAt_ = 0;  // when it was signed (the engine's clock)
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

  enum class SidecarState {
    kNone,       // none there (or not a whole one)
    kUntrusted,  // a whole one without a valid check of this service
    kValid,
  };
  // The sidecar of `base` and what it says.
  SidecarState ReadSidecar(const std::string& base, Sidecar* sidecar);
  // The sidecar says `validator` guards the first `length` bytes of `url`
  // (empty: no sidecar, nothing can guard them).
  void KeepSidecar(const std::string& base, const std::string& url, const std::string& validator,
                   uint64_t length);

  // Moves the whole file to its final name: the leaf, or on a collision
  // the next free of stem-1.ext, ... stem-999.ext, then stem-<number>.ext
  // and stem-<number>-1.ext ... (a move never replaces a file, so two
  // downloads never take the same name). The final name, or empty with the
  // error.
  std::string MoveToFinalName(const std::string& base, const std::string& leaf, uint32_t number,
                              uint32_t* error);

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
  SidecarSigner* const signer_;
  const std::string folderPath_;
  const uint32_t keepPartialHours_;
  const LogSink log_;
  std::mutex lock_;  // held by a claim, and throughout RemoveStale
  std::set<std::string> inUse_;  // PartialBase of every running download
  // Per final name taken lately, the collision number to try first (a few
  // hundred names at most), so that the thousandth download of one name
  // does not try a thousand names first.
  std::mutex namesLock_;
  std::map<std::string, unsigned> nextCollision_;
};

}  // namespace zxservice
