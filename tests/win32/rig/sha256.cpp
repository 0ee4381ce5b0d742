/*
 * Computes SHA-256 digests through CNG, piece by piece, for strings, generated bodies and files.
 * The functions at the end feed a Sha256 object through Update and take the text from HexDigest,
 * which gives an empty string if any step failed.
 */
#include "rig/sha256.h"

#include <bcrypt.h>

#include <vector>

#include "rig/http_server.h"

namespace rig {

Sha256::Sha256() {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return;
  // Stored before the hash is created, so the destructor closes the provider even if that step
  // fails.
  algorithm_ = algorithm;
  if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) return;
  hash_ = hash;
}

Sha256::~Sha256() {
  // The hash goes before the provider it was created from.
  if (hash_ != nullptr) BCryptDestroyHash(hash_);
  if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
}

void Sha256::Update(const void* bytes, size_t size) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  while (ok() && size != 0) {
    // BCryptHashData takes a 32-bit length, so large input goes in pieces of at most 1 GiB: 2.5
    // GiB as 1, 1 and 0.5.
    const ULONG n = size > (1u << 30) ? (1u << 30) : static_cast<ULONG>(size);
    if (BCryptHashData(hash_, const_cast<PUCHAR>(from), n, 0) != 0) failed_ = true;
    from += n;
    size -= n;
  }
}

std::string Sha256::HexDigest() {
  UCHAR digest[32];
  if (!ok() || failed_ || BCryptFinishHash(hash_, digest, sizeof(digest), 0) != 0) return "";
  // A finished hash takes no more data; a second call returns an empty string.
  failed_ = true;  // spent
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (UCHAR b : digest) {
    // High half first: 0xA7 becomes "a7".
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

std::string Sha256Hex(const std::string& bytes) {
  Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  return sha.HexDigest();
}

std::string Sha256OfGenerated(uint64_t seed, uint64_t offset, uint64_t length) {
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (length != 0) {
    const size_t n = length < buffer.size() ? static_cast<size_t>(length) : buffer.size();
    // The offset moves along with each piece, so 1 MiB of memory serves any length.
    GenerateBytes(seed, offset, buffer.data(), n);
    sha.Update(buffer.data(), n);
    offset += n;
    length -= n;
  }
  return sha.HexDigest();
}

std::string Sha256OfFile(const std::string& path) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  DWORD n = 0;
  bool failed = false;
  for (;;) {
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      // A read error gives an empty string, not the digest of the part read so far.
      failed = true;
      break;
    }
    if (n == 0) break;
    sha.Update(buffer.data(), n);
  }
  CloseHandle(file);
  return failed ? "" : sha.HexDigest();
}

}  // namespace rig
