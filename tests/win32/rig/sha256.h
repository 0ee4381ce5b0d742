// SHA-256 for tests, from the system's CNG provider: the digest of what a
// download wrote against the digest of its source.
//
//   EXPECT_EQ(rig::Sha256OfFile(path), rig::Sha256OfGenerated(7, 0, 5ull << 30));
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace rig {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return hash_ != nullptr; }
  void Update(const void* bytes, size_t size);
  // 64 lower-case hex digits; the object is spent afterwards. Empty on failure.
  std::string HexDigest();

 private:
  void* algorithm_ = nullptr;  // BCRYPT_ALG_HANDLE
  void* hash_ = nullptr;       // BCRYPT_HASH_HANDLE
  bool failed_ = false;
};

std::string Sha256Hex(const std::string& bytes);
// Of `length` bytes of the generated body `seed` from `offset` (GenerateBytes).
std::string Sha256OfGenerated(uint64_t seed, uint64_t offset, uint64_t length);
// Of a file's bytes; empty when it cannot be read.
std::string Sha256OfFile(const std::string& path);

}  // namespace rig
