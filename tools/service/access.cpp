#include "service/access.h"

#include <cstdio>

namespace zxservice {
namespace {

std::string Named(const char* kind, const std::string& user, uint32_t pipeId,
                  const std::string& suffix) {
  char id[16];
  snprintf(id, sizeof(id), "%08X", static_cast<unsigned>(pipeId));
  return std::string("Local\\zx_service_") + kind + "_" + user + "_" + id + "_" + suffix;
}

// Full access for `own` and SYSTEM, with `flags` (inheritance) on both entries.
std::string OwnAndSystem(const std::string& own, const char* rights, const char* flags) {
  return "O:" + own + "D:P(A;" + flags + ";" + rights + ";;;" + own + ")(A;" + flags + ";" + rights +
         ";;;SY)";
}

}  // namespace

bool IsPackageSid(const std::string& sid) {
  return IsSidText(sid) && sid.compare(0, 9, "S-1-15-2-") == 0;
}

AdmissionRules AdmissionOf(const std::vector<std::string>& allowed) {
  AdmissionRules rules;
  for (const std::string& sid : allowed) {
    if (sid == kLowIntegritySid) rules.lowIntegrity = true;
    if (IsPackageSid(sid)) rules.appContainers = true;
  }
  return rules;
}

std::string PipeDescriptor(const std::string& own, const std::vector<std::string>& allowed) {
  if (!IsSidText(own)) return std::string();
  std::string sddl = OwnAndSystem(own, "GA", "");
  for (const std::string& sid : allowed) {
    if (!IsSidText(sid)) return std::string();
    if (sid == kLowIntegritySid || sid == own) continue;
    sddl += "(A;;GRGW;;;" + sid + ")";
  }
  return sddl + (NeedsTokenCheck(AdmissionOf(allowed)) ? "S:(ML;;NWNR;;;LW)" : "S:(ML;;NWNR;;;ME)");
}

std::string OwnObjectDescriptor(const std::string& own) {
  return IsSidText(own) ? OwnAndSystem(own, "GA", "") + "S:(ML;;NWNR;;;ME)" : std::string();
}

std::string OwnFolderDescriptor(const std::string& own) {
  return IsSidText(own) ? OwnAndSystem(own, "FA", "OICI") : std::string();
}

std::string OwnFileDescriptor(const std::string& own) {
  return IsSidText(own) ? OwnAndSystem(own, "FA", "") : std::string();
}

std::string UserFolderDescriptor(const std::string& own, const std::string& user) {
  if (!IsSidText(own) || !IsSidText(user)) return std::string();
  // The folder: list, traverse, read its attributes, delete what is in it
  // (FILE_LIST_DIRECTORY | FILE_READ_EA | FILE_TRAVERSE | FILE_DELETE_CHILD |
  // FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE); each file in it:
  // read, and delete (FILE_GENERIC_READ | DELETE), inherited by files only.
  return OwnAndSystem(own, "FA", "OICI") + "(A;;0x1200e9;;;" + user + ")(A;OIIO;0x130089;;;" + user + ")";
}

std::string StopEventName(const std::string& user, uint32_t pipeId, const std::string& suffix) {
  return Named("stop", user, pipeId, suffix);
}

std::string RunningMutexName(const std::string& user, uint32_t pipeId, const std::string& suffix) {
  return Named("running", user, pipeId, suffix);
}

std::string HolderName(const std::string& user, uint32_t pipeId, const std::string& suffix) {
  return Named("holder", user, pipeId, suffix);
}

}  // namespace zxservice
