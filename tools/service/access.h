// Who may reach what the service makes, as security descriptors (SDDL, for
// ConvertStringSecurityDescriptorToSecurityDescriptor): the pipe (the
// service's own user and SYSTEM, and what --allow adds), the objects only
// the service's own user and SYSTEM may use (its stop event, its running
// mutex and the record of which process holds them, the download folder it
// creates and the key in it). Pure code, unit-tested natively.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/engine/download_owner.h"
#include "service/pipe/client_rules.h"

namespace zxservice {

// The SID of the low mandatory level: --allow of it lets low-integrity
// clients in.
constexpr char kLowIntegritySid[] = "S-1-16-4096";

// True for an AppContainer package SID (S-1-15-2-..., ALL APPLICATION
// PACKAGES among them).
bool IsPackageSid(const std::string& sid);

// What --allow lets in past the pipe's label.
AdmissionRules AdmissionOf(const std::vector<std::string>& allowed);

// The pipe's descriptor: owned by `own`; full access for `own` and SYSTEM;
// reading and writing for each allowed user, group or package (an
// integrity level's SID gets no entry: it lowers the label); the label
// medium, no reading or writing up, or low when --allow lets low-integrity
// or AppContainer clients in (their tokens are then judged one by one).
// Empty when a SID is not one.
std::string PipeDescriptor(const std::string& own, const std::vector<std::string>& allowed);

// Kernel objects of the service's own user and SYSTEM only, at medium.
std::string OwnObjectDescriptor(const std::string& own);

// A folder the service creates, and what is created in it, for its own
// user and SYSTEM (inherited by the files in it), and one file's.
std::string OwnFolderDescriptor(const std::string& own);
std::string OwnFileDescriptor(const std::string& own);

// The folder of `user`'s downloads under the download folder (the service
// makes it; --user-folders, and in service mode): owned by `own`; full
// access for `own` and SYSTEM, for the files in it too; for `user`, its
// listing and its files to read and delete, nothing to write. Empty when
// either is no SID.
std::string UserFolderDescriptor(const std::string& own, const std::string& user);

// The SID of every authenticated user: in service mode the pipe and the
// status channel let them in (reading and writing), as --allow would.
constexpr char kAuthenticatedUsersSid[] = "S-1-5-11";

// The names of the stop event, the running mutex and the holder record of
// the service of a user, pipe id and suffix: in the session's namespace,
// with the user's SID in the name ("Local\zx_service_stop_S-1-5-..._0000D3E0_zendarix").
std::string StopEventName(const std::string& user, uint32_t pipeId, const std::string& suffix);
std::string RunningMutexName(const std::string& user, uint32_t pipeId, const std::string& suffix);
std::string HolderName(const std::string& user, uint32_t pipeId, const std::string& suffix);

}  // namespace zxservice
