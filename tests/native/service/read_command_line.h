// zx_service.exe's command line read as the program reads it, in a test:
// the command, and what it printed on its standard output and error.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "service/options.h"

namespace servicetest {

struct Read {
  zxservice::Command command;
  std::string out, err;
};

// `args` after the program's name, paths made absolute by `absolute`.
inline Read ReadArgs(std::vector<std::string> args, const zxservice::AbsoluteFolder& absolute) {
  args.insert(args.begin(), "zx_service.exe");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  zxservice::CommandLinePorts ports;
  ports.absolute = absolute;
  Read r;
  r.command = zxservice::ReadCommandLine(static_cast<int>(argv.size()), argv.data(), ports, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace servicetest
