// The download engine on Win32: its folder, clock and threads are the
// system's (files opened, written, flushed and moved by the Win32 API, each
// refused when it is not what its name claims; threads of a 1 MiB stack
// reservation), its sidecars signed with HMAC-SHA256 (BCrypt) under the key
// in the folder, and a timer of the system's queue removes stale partial
// files about hourly. Thin: every rule is the engine's (download_engine.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/engine/download_engine.h"

namespace zxservice {

// HMAC-SHA256 of `text` under `key`, as 64 lower-case hex digits (BCrypt);
// false when the system's provider fails. The sidecars' keyed check.
bool HmacSha256Hex(const std::string& key, const std::string& text, std::string* hex);

// The SDDL of the folder of a user's downloads (EngineOptions::userFolders),
// given the user's SID.
using UserFolderSecurity = std::function<std::string(const std::string& user)>;

class Win32Engine {
 public:
  // `fileDescriptor`: SDDL of the key file it makes (the service's own user and SYSTEM).
  Win32Engine(const EngineOptions& options, const std::string& fileDescriptor, HttpGetter get,
              LogSink log, UserFolderSecurity userFolder = nullptr);
  ~Win32Engine();
  Win32Engine(const Win32Engine&) = delete;
  Win32Engine& operator=(const Win32Engine&) = delete;

  DownloadEngine& engine() { return *engine_; }
  // Removes the partial files nobody can resume or ask for, at once, then
  // about hourly; after the service's first lines.
  void StartUpkeep();
  // The upkeep ends, then the engine stops (DownloadEngine::Stop).
  void Stop();

 private:
  struct Ports;
  std::unique_ptr<Ports> ports_;
  std::unique_ptr<DownloadEngine> engine_;
  void* upkeepTimer_ = nullptr;
};

}  // namespace zxservice
