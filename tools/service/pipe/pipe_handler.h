// The service on the pipe server (tools/pipe_server): its handler applies
// the request limits and the memory budget, hands each request with its
// client to the function handlers, and carries out the fault modes. Every
// body and reply is counted in the memory budget; a body longer than its
// function takes, or one that would go past the budget, is read and dropped
// and answered with the function's refusal.
#pragma once

#include <memory>
#include <string>

#include "service/engine/log_sink.h"
#include "service/engine/memory_budget.h"
#include "service/pipe/fault_options.h"
#include "service/pipe/function_handlers.h"

namespace zxpipe {
class Server;
}

namespace zxservice {

class ServicePipe {
 public:
  // Each must outlive the pipe (a download thread may answer a request
  // after the stop).
  ServicePipe(const FaultOptions& faults, MemoryBudget& budget, FunctionHandlers& functions,
              LogSink log);
  ~ServicePipe();
  ServicePipe(const ServicePipe&) = delete;
  ServicePipe& operator=(const ServicePipe&) = delete;

  // Serves `pipeName`; false (GetLastError says why) when it cannot.
  bool Start(const std::string& pipeName);
  // Lets the in-flight replies go out (bounded), then closes every connection.
  void Stop();

 private:
  class Handler;
  const FaultOptions faults_;
  const LogSink log_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<zxpipe::Server> server_;  // goes before the handler it calls
};

}  // namespace zxservice
