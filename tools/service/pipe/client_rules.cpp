/*
 * Judges a client by what its token says, and keeps a bounded table of URL paths by process id;
 * the table takes no lock, so its user must hold one around it.
 */
#include "service/pipe/client_rules.h"

namespace zxservice {

Admission Admit(const std::string& user, uint32_t integrity, bool appContainer,
                const AdmissionRules& rules) {
  // Integrity 0 counts as not read, so it gives kUnknown here rather than kLowIntegrity below.
  if (user.empty() || integrity == 0) return Admission::kUnknown;
  // Decided before the level, so that an AppContainer at low integrity is not let in by
  // lowIntegrity alone.
  if (appContainer) return rules.appContainers ? Admission::kAdmit : Admission::kAppContainer;
  if (integrity >= kIntegrityMedium) return Admission::kAdmit;
  return integrity >= kIntegrityLow && rules.lowIntegrity ? Admission::kAdmit
                                                          : Admission::kLowIntegrity;
}

const char* AdmissionText(Admission a) {
  switch (a) {
    case Admission::kAdmit:
      return "let in";
    case Admission::kUnknown:
      return "its token cannot be read";
    case Admission::kLowIntegrity:
      return "below medium integrity (not allowed)";
    case Admission::kAppContainer:
      return "in an AppContainer (not allowed)";
  }
  return "?";
}

ClientPaths::Put ClientPaths::Set(uint32_t processId, Entry entry) {
  // A replacement gets a new order too: a process that sets its path again becomes the newest.
  entry.order = next_++;
  auto it = entries_.find(processId);
  if (it != entries_.end()) {
    it->second = std::move(entry);
    return Put::kReplaced;
  }
  if (entries_.size() >= bound_) {
    // The oldest one whose process is not watched goes; watched ones go
    // only when their process ends.
    auto oldest = entries_.end();
    // With places for two, held by order 0 (watched) and order 1 (not watched), a new process
    // displaces order 1.
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      if (!e->second.watched && (oldest == entries_.end() || e->second.order < oldest->second.order))
        oldest = e;
    }
    if (oldest == entries_.end()) return Put::kFull;
    entries_.erase(oldest);
  }
  entries_.emplace(processId, std::move(entry));
  return Put::kNew;
}

void ClientPaths::Forget(uint32_t processId) { entries_.erase(processId); }

const ClientPaths::Entry* ClientPaths::Find(uint32_t processId) const {
  auto it = entries_.find(processId);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace zxservice
