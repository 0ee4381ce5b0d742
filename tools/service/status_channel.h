// The service's status channel: a second pipe (StatusPipeName, options.h)
// served beside the library's, under the same security, that carries no
// function of the library's protocol and changes nothing the library sees.
// A connection asks once (a frame of kStatusAsk, no body) and is answered
// with StatusToJson's text (status_report.h): the service's own figures, and
// the downloads of the caller's user. `zx_service.exe status` and zxhost's
// progress lines ask it (status_client.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/engine/log_sink.h"
#include "service/pipe/pipe_handler.h"
#include "service/status_report.h"

namespace zxpipe {
class Server;
}

namespace zxservice {

class StatusChannel {
 public:
  // `snapshot` gives the status for a caller of `user` (its SID string;
  // empty when it could not be read); called on the channel's thread.
  using Snapshot = std::function<StatusSnapshot(const std::string& user)>;
  StatusChannel(Snapshot snapshot, LogSink log);
  ~StatusChannel();
  StatusChannel(const StatusChannel&) = delete;
  StatusChannel& operator=(const StatusChannel&) = delete;

  // Serves `pipeName` under the library's pipe's security (its descriptor,
  // the clients its tokens let in); false (GetLastError says why) when it
  // cannot.
  bool Start(const std::string& pipeName, const PipeSecurity& security);
  void Stop();

 private:
  class Handler;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<zxpipe::Server> server_;  // goes before the handler it calls
};

}  // namespace zxservice
