// The download engine's own files in the download folder, besides the
// downloads themselves: the partial file of a running download and its
// sidecar (the URL and the validator its bytes came with), and the file that
// keeps the download numbers handed out. Pure code: names, texts and the
// number reservation, no platform calls (partial_files.h and download_numbers.h
// do the file work, on the engine's folder).
//
// Every such name starts with "." and a download's final name never does
// (DownloadLeafName drops leading dots), so neither can take the other's.
#pragma once

#include <cstdint>
#include <string>

namespace zxservice {

// 64-bit FNV-1a of the URL: the same on every run, so a restarted service
// finds the partial file of a URL it is asked for again.
uint64_t UrlHash(const std::string& url);

constexpr const char kPartialSuffix[] = ".part";
constexpr const char kSidecarSuffix[] = ".url";
constexpr const char kNumbersFile[] = ".zx-numbers";
// Downloads of the same URL at once each take a slot of their own (0, 1, ...).
constexpr unsigned kPartialSlots = 64;

// ".zx-<16 hex digits of UrlHash>-<slot>": the partial file is this plus
// kPartialSuffix, its sidecar this plus kSidecarSuffix.
std::string PartialBase(const std::string& url, unsigned slot);
// ".zx-<16 hex digits of UrlHash>-*": a folder search for every slot of `url`.
std::string PartialPattern(const std::string& url);

// What a file name in the download folder is to the engine.
enum class EngineFile {
  None,     // not the engine's (a download, or anything else)
  Partial,  // a partial file
  Sidecar,  // a partial file's sidecar
};
// The kind of `name`, and its base (as PartialBase gives it) for the two kinds.
EngineFile ClassifyEngineFile(const std::string& name, std::string* base);

// The sidecar's text, and its reading: false when it is not a whole sidecar
// (a crash in the middle of writing one, or another file).
std::string SidecarText(const std::string& url, const std::string& validator);
bool ParseSidecar(const std::string& text, std::string* url, std::string* validator);

// The numbers file holds the first number no run has reserved yet. Numbers
// are reserved kNumberBlock at a time, and the file is written (and
// flushed) before a number of a new block is handed out, so a crash never
// lets a later run hand out a number twice.
constexpr uint32_t kNumberBlock = 1000;
std::string NumbersText(uint32_t firstUnreserved);
// False when `text` is not a numbers file (then numbers start at 1).
bool ParseNumbers(const std::string& text, uint32_t* firstUnreserved);

class NumberReserve {
 public:
  // `firstUnreserved`: what the numbers file said (1 when there was none).
  explicit NumberReserve(uint32_t firstUnreserved)
      : next_(firstUnreserved == 0 ? 1 : firstUnreserved), limit_(next_) {}
  // True when the next Take needs a new block written first: the file must
  // then hold BlockEnd() before Take is called.
  bool NeedsBlock() const { return next_ == limit_; }
  uint32_t BlockEnd() const;  // the numbers file's value once the next block is reserved
  void BlockWritten() { limit_ = BlockEnd(); }
  // False when every number is used up (about four billion downloads).
  bool Exhausted() const { return next_ == UINT32_MAX; }
  // The next number; call only when !NeedsBlock() and !Exhausted().
  uint32_t Take() { return next_++; }

 private:
  uint32_t next_, limit_;
};

// True when a partial file last written `ageSeconds` ago is past the
// --keep-partial time.
bool PartialExpired(int64_t ageSeconds, uint32_t keepHours);

// Win32 errors that mean the disk (or the user's quota) is full:
// ERROR_DISK_FULL (112) and ERROR_HANDLE_DISK_FULL (39).
bool IsDiskFullError(uint32_t error);

}  // namespace zxservice
