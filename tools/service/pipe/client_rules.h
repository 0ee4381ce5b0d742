// Who each client is to the service, and what is its own: whether a client
// is let in at all (its integrity level and AppContainer, where the pipe's
// descriptor does not decide it), and whose URL path applies to a request
// (the one its own process set with function 1, else the service's
// default). Pure code, unit-tested natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zxservice {

// Integrity levels, as the RID of a token's mandatory label.
constexpr uint32_t kIntegrityLow = 0x1000;
constexpr uint32_t kIntegrityMedium = 0x2000;

// Whom --allow lets in beyond the pipe's ordinary clients (the service's
// own user and SYSTEM at medium integrity or above).
struct AdmissionRules {
  bool lowIntegrity = false;   // --allow S-1-16-4096 (the low mandatory level)
  bool appContainers = false;  // --allow of an AppContainer package SID (S-1-15-2-...)
};

// The pipe's descriptor refuses low-integrity and AppContainer clients by
// its mandatory label (medium) and its access list (no package). Once
// --allow lowers the label to let some in, the label no longer tells them
// from the others: then each client's token is read and judged (Admit).
inline bool NeedsTokenCheck(const AdmissionRules& rules) {
  return rules.lowIntegrity || rules.appContainers;
}

enum class Admission {
  kAdmit,
  kUnknown,        // the client's token cannot be read
  kLowIntegrity,   // below medium integrity, and no --allow lets it in
  kAppContainer,   // in an AppContainer, and no package is allowed
};

// What to do with a client whose token says `user` (empty: not read),
// `integrity` and `appContainer`. An AppContainer runs at low integrity;
// anything below low (untrusted) is never let in.
Admission Admit(const std::string& user, uint32_t integrity, bool appContainer,
                const AdmissionRules& rules);
const char* AdmissionText(Admission a);

// The URL paths clients set with function 1, each for the process that
// set it. A process whose end the service watches (it could open it) keeps
// its path until it ends; one it cannot watch keeps it only for its user
// (its process id may be given to another process once it ends), and such
// paths are the first to go when the table is full.
class ClientPaths {
 public:
  explicit ClientPaths(size_t bound) : bound_(bound) {}

  struct Entry {
    std::string path;
    uint32_t kind = 0;
    bool watched = false;  // its process's end forgets it
    std::string user;      // the setter's user, for one that is not watched
    uint64_t order = 0;    // when it was set (a count)
  };

  enum class Put { kNew, kReplaced, kFull };
  // Keeps `entry` for `processId`: a new one, one replacing the process's
  // earlier path, or none (kFull: every place is taken by a watched process).
  Put Set(uint32_t processId, Entry entry);
  void Forget(uint32_t processId);
  // The entry of `processId`, null when it has none.
  const Entry* Find(uint32_t processId) const;
  size_t size() const { return entries_.size(); }

 private:
  const size_t bound_;
  uint64_t next_ = 0;
  std::map<uint32_t, Entry> entries_;
};

// The URL path that applies to a request of process `processId` and user
// `user`: its own (a watched one, or an unwatched one of the same user),
// else `defaultPath`. `userOf` is asked only for an unwatched entry (it
// costs a read of the client's token).
template <typename UserOf>
std::string UrlPathFor(const ClientPaths& paths, uint32_t processId, const std::string& defaultPath,
                       UserOf userOf) {
  const ClientPaths::Entry* e = paths.Find(processId);
  if (e == nullptr) return defaultPath;
  if (e->watched) return e->path;
  const std::string user = userOf();
  return !user.empty() && user == e->user ? e->path : defaultPath;
}

}  // namespace zxservice
