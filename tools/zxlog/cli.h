// zxlog's command line: `zxlog errors|trace|stats DIR [options]` and
// `zxlog codes`. Callable in-process, for the tests.
#pragma once

#include <atomic>
#include <ostream>

namespace zxlog {

// Exit codes.
enum ExitCode {
  kExitOk = 0,
  kExitUsage = 2,     // the command line is wrong
  kExitNoLog = 3,     // DIR holds neither file of the pair
  kExitDamaged = 4,   // some input could not be read (damaged bytes, a file that is a
                      // directory, FIFO or device); everything else was shown
  kExitFailed = 5,    // zxlog itself failed (out of memory); the output stops short
};

// Runs one command. `stop`, when given, ends --follow once it is set.
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        const std::atomic<bool>* stop = nullptr);

}  // namespace zxlog
