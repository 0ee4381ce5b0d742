// Whom the library talks to: which users a pipe server may run as, given
// the host's own user, and the verdicts it remembers per server process.
// Pure code: a SID is the bytes the system gives (revision 1, the count of
// sub-authorities, a 6-byte identifier authority, most significant byte
// first, then each sub-authority as 32 bits little-endian). The platform
// half, which asks the system, is transport/server_user.h and
// transport/server_check.h.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest SID the system writes (SECURITY_MAX_SID_SIZE: 15 sub-authorities).
constexpr size_t kSidSizeMax = 68;

// Who a pipe server runs as.
enum class ServerUser : uint8_t {
  kOwn,             // the host's own user
  kSystem,          // S-1-5-18
  kLocalService,    // S-1-5-19
  kNetworkService,  // S-1-5-20
  kService,         // a service's own SID, S-1-5-80 and five numbers
  kAdministrators,  // S-1-5-32-544: only ever the pipe's owner (see ClassifyServerUser)
  kOther,           // any other user: refused
  kUnknown,         // cannot be told (a SID that is not well formed, or the host's own unknown)
};

// The length of the well-formed SID at the start of `sid` (at most `size`
// bytes are read), or 0 when the bytes are no SID.
size_t SidLength(const uint8_t* sid, size_t size);

// Who `server` is for a host of user `host`. `host` may be null (the host's
// own user could not be read): a server that is none of the system's users
// is then kUnknown, not kOther. `asOwner`: `server` is the owner of the
// pipe, not the user of the server's process; then Administrators counts
// too, the owner the system gives what SYSTEM and elevated administrators
// create (no ordinary user can make it the owner of a pipe). A `server`
// that is no SID is kUnknown.
ServerUser ClassifyServerUser(const uint8_t* host, size_t hostSize, const uint8_t* server,
                              size_t serverSize, bool asOwner);

// True for the users a host talks to: all but kOther and kUnknown.
bool IsTrustedServerUser(ServerUser user);

// "own user", "system", ..., "another user", "unknown".
const char* ServerUserName(ServerUser user);

// "S-1-5-21-1-2-3-1001" into `out`; an identifier authority of 2^32 or more
// is written in hexadecimal ("S-1-0x10000000000-..."), as the system does.
// Returns the text's length, or 0 (out empty) when the bytes are no SID.
constexpr size_t kSidTextSize = 192;
size_t FormatSid(const uint8_t* sid, size_t size, char out[kSidTextSize]);

// The owner SID of a self-relative security descriptor of `size` bytes and
// its length (0: no owner in it, or the descriptor or its owner does not fit
// `size`).
size_t DescriptorOwner(const uint8_t* descriptor, size_t size, const uint8_t** owner);

// ---- The verdicts remembered per server process -------------------------------

// One server process's verdict. A process is known by its id and its
// creation time: an id is reused once its process has gone, a creation
// time is not reused with it.
struct ServerVerdict {
  uint32_t pid;
  uint64_t created;
  ServerUser user;
  uint8_t sidSize;
  uint8_t sid[kSidSizeMax];
};

constexpr size_t kServerVerdictsKept = 8;

// Zero-initialised: empty.
struct ServerVerdicts {
  ServerVerdict kept[kServerVerdictsKept];
  uint32_t count;
  uint32_t next;  // the slot the next verdict displaces once all are taken
};

// The verdict kept for that process, or null.
const ServerVerdict* FindServerVerdict(const ServerVerdicts& verdicts, uint32_t pid,
                                       uint64_t created);

// Keeps `verdict` (unless one for its process is kept already), displacing
// the oldest when all slots are taken.
void KeepServerVerdict(ServerVerdicts* verdicts, const ServerVerdict& verdict);
