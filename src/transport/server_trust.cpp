#include "transport/server_trust.h"

#include <cstdio>
#include <cstring>

#include "wire/frame.h"

namespace {

constexpr size_t kSidHeader = 8;          // revision, count, 6-byte authority
constexpr uint8_t kSidRevision = 1;
constexpr uint8_t kSubAuthoritiesMax = 15;
constexpr uint64_t kNtAuthority = 5;      // SECURITY_NT_AUTHORITY

uint64_t Authority(const uint8_t* sid) {
  uint64_t value = 0;
  for (size_t i = 2; i < kSidHeader; ++i) value = value << 8 | sid[i];
  return value;
}

uint32_t SubAuthority(const uint8_t* sid, size_t n) { return GetU32(sid + kSidHeader + n * 4); }

// S-1-5-first[-second]: an NT authority SID of exactly these numbers.
bool IsNtSid(const uint8_t* sid, uint32_t first, int second = -1) {
  const uint8_t count = second < 0 ? 1 : 2;
  return sid[1] == count && Authority(sid) == kNtAuthority && SubAuthority(sid, 0) == first &&
         (second < 0 || SubAuthority(sid, 1) == static_cast<uint32_t>(second));
}

}  // namespace

size_t SidLength(const uint8_t* sid, size_t size) {
  if (sid == nullptr || size < kSidHeader || sid[0] != kSidRevision ||
      sid[1] > kSubAuthoritiesMax) {
    return 0;
  }
  const size_t length = kSidHeader + size_t{sid[1]} * 4;
  return length <= size ? length : 0;
}

ServerUser ClassifyServerUser(const uint8_t* host, size_t hostSize, const uint8_t* server,
                              size_t serverSize, bool asOwner) {
  const size_t length = SidLength(server, serverSize);
  if (length == 0) return ServerUser::kUnknown;
  const size_t hostLength = SidLength(host, hostSize);
  if (hostLength == length && memcmp(host, server, length) == 0) return ServerUser::kOwn;
  if (IsNtSid(server, 18)) return ServerUser::kSystem;
  if (IsNtSid(server, 19)) return ServerUser::kLocalService;
  if (IsNtSid(server, 20)) return ServerUser::kNetworkService;
  // SECURITY_SERVICE_ID_BASE_RID followed by the five numbers of the
  // service name's hash.
  if (server[1] == 6 && Authority(server) == kNtAuthority && SubAuthority(server, 0) == 80) {
    return ServerUser::kService;
  }
  if (asOwner && IsNtSid(server, 32, 544)) return ServerUser::kAdministrators;
  return hostLength == 0 ? ServerUser::kUnknown : ServerUser::kOther;
}

bool IsTrustedServerUser(ServerUser user) {
  return user != ServerUser::kOther && user != ServerUser::kUnknown;
}

const char* ServerUserName(ServerUser user) {
  switch (user) {
    case ServerUser::kOwn:
      return "own user";
    case ServerUser::kSystem:
      return "system";
    case ServerUser::kLocalService:
      return "local service";
    case ServerUser::kNetworkService:
      return "network service";
    case ServerUser::kService:
      return "service";
    case ServerUser::kAdministrators:
      return "administrators";
    case ServerUser::kOther:
      return "another user";
    case ServerUser::kUnknown:
      break;
  }
  return "unknown";
}

size_t FormatSid(const uint8_t* sid, size_t size, char out[kSidTextSize]) {
  out[0] = '\0';
  if (SidLength(sid, size) == 0) return 0;
  const uint64_t authority = Authority(sid);
  int n = authority < (uint64_t{1} << 32)
              ? snprintf(out, kSidTextSize, "S-1-%llu", static_cast<unsigned long long>(authority))
              : snprintf(out, kSidTextSize, "S-1-0x%llX", static_cast<unsigned long long>(authority));
  // 15 sub-authorities of 11 characters and the longest authority fit.
  for (size_t i = 0; i < sid[1]; ++i) {
    n += snprintf(out + n, kSidTextSize - static_cast<size_t>(n), "-%lu",
                  static_cast<unsigned long>(SubAuthority(sid, i)));
  }
  return static_cast<size_t>(n);
}

size_t DescriptorOwner(const uint8_t* descriptor, size_t size, const uint8_t** owner) {
  // SECURITY_DESCRIPTOR_RELATIVE: revision, padding, control (16 bits),
  // then the offsets of owner, group, SACL and DACL (32 bits each).
  constexpr size_t kHeader = 20;
  constexpr uint16_t kSelfRelative = 0x8000;
  *owner = nullptr;
  if (descriptor == nullptr || size < kHeader || descriptor[0] != 1) return 0;
  const uint16_t control = static_cast<uint16_t>(descriptor[2] | descriptor[3] << 8);
  if ((control & kSelfRelative) == 0) return 0;
  const uint32_t at = GetU32(descriptor + 4);
  if (at == 0 || at >= size) return 0;
  const size_t length = SidLength(descriptor + at, size - at);
  if (length != 0) *owner = descriptor + at;
  return length;
}

const ServerVerdict* FindServerVerdict(const ServerVerdicts& verdicts, uint32_t pid,
                                       uint64_t created) {
  for (uint32_t i = 0; i < verdicts.count; ++i) {
    const ServerVerdict& v = verdicts.kept[i];
    if (v.pid == pid && v.created == created) return &v;
  }
  return nullptr;
}

void KeepServerVerdict(ServerVerdicts* verdicts, const ServerVerdict& verdict) {
  if (FindServerVerdict(*verdicts, verdict.pid, verdict.created) != nullptr) return;
  if (verdicts->count < kServerVerdictsKept) {
    verdicts->kept[verdicts->count++] = verdict;
    return;
  }
  verdicts->kept[verdicts->next] = verdict;
  verdicts->next = (verdicts->next + 1) % kServerVerdictsKept;
}
