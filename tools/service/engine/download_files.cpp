#include "service/engine/download_files.h"

#include <cstdio>
#include <cstring>

namespace zxservice {
namespace {

constexpr const char kPrefix[] = ".zx-";
constexpr const char kSidecarMagic[] = "zx-partial 1\n";

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// "<text>\n" at `at`; false when no line ends there.
bool ReadLine(const std::string& text, size_t* at, const char* key, std::string* value) {
  const size_t keyLength = strlen(key);
  if (text.compare(*at, keyLength, key) != 0) return false;
  const size_t end = text.find('\n', *at + keyLength);
  if (end == std::string::npos) return false;
  *value = text.substr(*at + keyLength, end - *at - keyLength);
  *at = end + 1;
  return true;
}

}  // namespace

uint64_t UrlHash(const std::string& url) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : url) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string PartialBase(const std::string& url, unsigned slot) {
  char name[48];
  snprintf(name, sizeof(name), "%s%016llx-%u", kPrefix,
           static_cast<unsigned long long>(UrlHash(url)), slot);
  return name;
}

std::string PartialPattern(const std::string& url) {
  char name[48];
  snprintf(name, sizeof(name), "%s%016llx-*", kPrefix, static_cast<unsigned long long>(UrlHash(url)));
  return name;
}

EngineFile ClassifyEngineFile(const std::string& name, std::string* base) {
  EngineFile kind = EngineFile::None;
  size_t suffix = 0;
  if (EndsWith(name, kPartialSuffix)) {
    kind = EngineFile::Partial;
    suffix = strlen(kPartialSuffix);
  } else if (EndsWith(name, kSidecarSuffix)) {
    kind = EngineFile::Sidecar;
    suffix = strlen(kSidecarSuffix);
  } else {
    return EngineFile::None;
  }
  // ".zx-" 16 hex digits "-" slot digits.
  const std::string b = name.substr(0, name.size() - suffix);
  const size_t prefix = strlen(kPrefix);
  if (b.compare(0, prefix, kPrefix) != 0 || b.size() < prefix + 18 || b.size() > prefix + 20)
    return EngineFile::None;
  for (size_t i = prefix; i < prefix + 16; ++i) {
    if (!IsHex(b[i])) return EngineFile::None;
  }
  if (b[prefix + 16] != '-') return EngineFile::None;
  for (size_t i = prefix + 17; i < b.size(); ++i) {
    if (b[i] < '0' || b[i] > '9') return EngineFile::None;
  }
  *base = b;
  return kind;
}

std::string SidecarText(const std::string& url, const std::string& validator) {
  return std::string(kSidecarMagic) + "url " + url + "\nvalidator " + validator + "\nend\n";
}

bool ParseSidecar(const std::string& text, std::string* url, std::string* validator) {
  const size_t magic = strlen(kSidecarMagic);
  if (text.compare(0, magic, kSidecarMagic) != 0) return false;
  size_t at = magic;
  std::string u, v;
  if (!ReadLine(text, &at, "url ", &u) || !ReadLine(text, &at, "validator ", &v)) return false;
  // The last line shows the sidecar was written whole.
  if (text.compare(at, std::string::npos, "end\n") != 0) return false;
  if (u.empty() || u.find('\r') != std::string::npos) return false;
  *url = u;
  *validator = v;
  return true;
}

std::string NumbersText(uint32_t firstUnreserved) {
  return "next " + std::to_string(firstUnreserved) + "\n";
}

bool ParseNumbers(const std::string& text, uint32_t* firstUnreserved) {
  if (text.compare(0, 5, "next ") != 0 || text.size() < 7 || text.back() != '\n') return false;
  uint64_t value = 0;
  for (size_t i = 5; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || i > 15) return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (value == 0 || value > UINT32_MAX) return false;
  *firstUnreserved = static_cast<uint32_t>(value);
  return true;
}

uint32_t NumberReserve::BlockEnd() const {
  return UINT32_MAX - limit_ < kNumberBlock ? UINT32_MAX : limit_ + kNumberBlock;
}

bool PartialExpired(int64_t ageSeconds, uint32_t keepHours) {
  return ageSeconds >= static_cast<int64_t>(keepHours) * 3600;
}

bool IsDiskFullError(uint32_t error) {
  return error == 112 || error == 39;
}

}  // namespace zxservice
