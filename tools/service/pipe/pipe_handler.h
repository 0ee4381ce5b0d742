// The service on the pipe server (tools/pipe_server): its handler applies
// the request limits and the memory budget, hands each request with its
// client to the function handlers, and carries out the fault modes. Every
// body and reply is counted in the memory budget; a body longer than its
// function takes, or one that would go past the budget, is read and dropped
// and answered with the function's refusal. The pipe's security is the
// program's to say (PipeSecurity): its descriptor, the bound on
// connections, the time a request may take to come, and which clients'
// tokens are judged before their request is read (client_rules.h).
#pragma once

#include <memory>
#include <string>

#include "pipe_server/pipe_server.h"
#include "service/engine/log_sink.h"
#include "service/engine/memory_budget.h"
#include "service/pipe/fault_options.h"
#include "service/pipe/client_rules.h"
#include "service/pipe/function_handlers.h"

namespace zxservice {

struct PipeSecurity {
  std::string descriptor;       // SDDL of every instance (access.h)
  AdmissionRules admission;     // whom --allow lets in past the descriptor's label
  size_t maxConnections = 4096;      // --max-connections
  uint32_t requestTimeoutMs = 10000;  // --request-timeout
  zxpipe::TokenReader readToken = nullptr;  // null: the system's (a test build gives its own)
};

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
  bool Start(const std::string& pipeName, const PipeSecurity& security);
  // Lets the in-flight replies go out (bounded), then closes every connection.
  void Stop();

  // Connections open now, and served since the start.
  uint32_t connectionsOpen() const;
  uint64_t connections() const;

 private:
  class Handler;
  const FaultOptions faults_;
  const LogSink log_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<zxpipe::Server> server_;  // goes before the handler it calls
};

}  // namespace zxservice
