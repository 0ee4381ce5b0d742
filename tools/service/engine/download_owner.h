// Whose a download is: the user who started it (and the process it was
// started from), and who may touch it. A download belongs to its user:
// only a client of that user may wait for it, cancel it or ask its file
// (functions 11, 12, 14; any other client is answered as for a number that
// names nothing). Function 13 cancels only the downloads its caller's
// process started. Pure header.
#pragma once

#include <cstdint>
#include <string>

namespace zxservice {

// The client that starts or asks for a download.
struct DownloadOwner {
  std::string user;        // its user's SID string; empty when the service cannot tell
  uint32_t processId = 0;  // its process; 0 when the system did not say
};

// True when `sid` is a SID string as the system writes one ("S-1-" and
// decimal numbers between dashes): the only text that goes into a
// descriptor or names a user's download folder.
inline bool IsSidText(const std::string& sid) {
  if (sid.compare(0, 4, "S-1-") != 0 || sid.size() > 200) return false;
  bool digit = false;
  for (size_t i = 4; i < sid.size(); ++i) {
    const char c = sid[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

// True when `caller` may wait for, cancel or ask the file of a download of
// `owner`: a client of the same user. A client whose user is not known
// may touch nothing.
inline bool MayTouch(const DownloadOwner& owner, const DownloadOwner& caller) {
  return !caller.user.empty() && caller.user == owner.user;
}

// True when `caller`'s function 13 cancels a download of `owner`: one its
// own process started (and its user may touch; a process id the system
// gave to another process since is not enough).
inline bool CancelledWithAllOf(const DownloadOwner& owner, const DownloadOwner& caller) {
  return MayTouch(owner, caller) && caller.processId != 0 && caller.processId == owner.processId;
}

}  // namespace zxservice
