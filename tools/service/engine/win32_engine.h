// The download engine on Win32: its folder, clock and threads are the
// system's (files opened, written, flushed and moved by the Win32 API;
// threads of a 1 MiB stack reservation), and a timer of the system's queue
// removes stale partial files about hourly. Thin: every rule is the
// engine's (download_engine.h).
#pragma once

#include <memory>

#include "service/engine/download_engine.h"

namespace zxservice {

class Win32Engine {
 public:
  Win32Engine(const EngineOptions& options, HttpGetter get, LogSink log);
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
