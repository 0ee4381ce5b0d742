// build/win32/zxlog.exe run as a host's script would run it.
#pragma once

#include <string>

#include "rig/host_fixture.h"

namespace zxtest {

// Runs build/win32/zxlog.exe as a script would; its standard output.
inline int RunProgram(const std::string& arguments, const std::string& scratch, std::string* out) {
  return rig::RunCapturing("\"" + rig::BuildDirectory() + "\\zxlog.exe\" " + arguments, scratch + "\\zxlog.out",
                           out);
}

}  // namespace zxtest
