// Whom the library talks to, from bytes the system hands it: a security
// descriptor's owner and the SIDs in it. The owner must lie wholly inside
// the descriptor; a SID's text must read back as the same SID; a SID is
// always its own user, and any two byte strings are judged without reading
// past either.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "transport/server_trust.h"

namespace {

// The SID that "S-1-..." names, built back from its text.
std::vector<uint8_t> ParseSid(const char* text) {
  std::vector<uint8_t> sid;
  if (strncmp(text, "S-1-", 4) != 0) return sid;
  char* end = nullptr;
  const unsigned long long authority = strtoull(text + 4, &end, 0);
  std::vector<unsigned long> subs;
  while (*end == '-') {
    subs.push_back(strtoul(end + 1, &end, 10));
  }
  if (*end != '\0') return sid;
  sid.push_back(1);
  sid.push_back(static_cast<uint8_t>(subs.size()));
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<uint8_t>(authority >> shift));
  for (unsigned long s : subs) {
    for (int shift = 0; shift < 32; shift += 8) sid.push_back(static_cast<uint8_t>(s >> shift));
  }
  return sid;
}

void CheckSid(const uint8_t* sid, size_t size) {
  const size_t length = SidLength(sid, size);
  char text[kSidTextSize];
  const size_t written = FormatSid(sid, size, text);
  ZX_FUZZ_FAIL_IF((length == 0) != (written == 0));
  ZX_FUZZ_FAIL_IF(written != strlen(text));
  if (length == 0) return;
  ZX_FUZZ_FAIL_IF(length > size || length > kSidSizeMax);
  const std::vector<uint8_t> back = ParseSid(text);
  ZX_FUZZ_FAIL_IF(back.size() != length || memcmp(back.data(), sid, length) != 0);
  ZX_FUZZ_FAIL_IF(ClassifyServerUser(sid, length, sid, length, false) != ServerUser::kOwn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the input's size: ASan stops a read past it.
  uint8_t* bytes = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  memcpy(bytes, data, size);

  const uint8_t* owner = nullptr;
  const size_t ownerSize = DescriptorOwner(bytes, size, &owner);
  ZX_FUZZ_FAIL_IF((ownerSize == 0) != (owner == nullptr));
  if (owner != nullptr) {
    ZX_FUZZ_FAIL_IF(owner < bytes || owner + ownerSize > bytes + size);
    ZX_FUZZ_FAIL_IF(SidLength(owner, static_cast<size_t>(bytes + size - owner)) != ownerSize);
    CheckSid(owner, ownerSize);
  }
  CheckSid(bytes, size);

  // The input's two halves as the host's user and the server's.
  const size_t half = size / 2;
  const ServerUser user = ClassifyServerUser(bytes, half, bytes + half, size - half, size % 2 == 1);
  ZX_FUZZ_FAIL_IF(IsTrustedServerUser(user) == (user == ServerUser::kOther || user == ServerUser::kUnknown));
  ZX_FUZZ_FAIL_IF(ServerUserName(user) == nullptr);
  free(bytes);
  return 0;
}
