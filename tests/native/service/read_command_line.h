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

// The tests' stand-in for the system's unprotection of --proxy-password:
// data "ok:PASSWORD" unprotects as PASSWORD ("dpapi:b2s6czNjcmV0" is
// "ok:s3cret"); any other fails, as damaged data does.
inline bool FakeUnprotect(const std::string& blob, std::string* password, std::string* why) {
  if (blob.compare(0, 3, "ok:") != 0) {
    *why = "error 13";
    return false;
  }
  *password = blob.substr(3);
  return true;
}

// `args` after the program's name, paths made absolute by `absolute`.
inline Read ReadArgs(std::vector<std::string> args, const zxservice::AbsoluteFolder& absolute) {
  args.insert(args.begin(), "zx_service.exe");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  zxservice::CommandLinePorts ports;
  ports.absolute = absolute;
  ports.unprotect = FakeUnprotect;
  Read r;
  r.command = zxservice::ReadCommandLine(static_cast<int>(argv.size()), argv.data(), ports, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace servicetest
