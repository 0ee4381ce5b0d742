// Runs a console program of the build as a child process and collects what
// a user sees: its exit code, standard output and standard error.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace zxtest {

struct ToolRun {
  int exitCode;     // -1 when it had to be ended after the time limit
  std::string out;  // line ends as "\n" (the CR of CR LF taken out)
  std::string err;
};

// `program` beside the test programs, with `args` each quoted as needed,
// its standard input the file `input` (none: NUL). Ended (exit code -1)
// after `timeoutMs`.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                DWORD timeoutMs = 40000, const std::string& input = std::string());

// A scratch folder (removed with the object), a log root in it, and a pipe
// id and suffix of this test's own that nobody serves yet.
struct TestHost {
  explicit TestHost(const char* tag);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  std::string pipeName() const;
  // zxhost --pipe-id --suffix --log-root COMMAND...; with --inherit among
  // the arguments, the block options are left out.
  ToolRun Zxhost(const std::vector<std::string>& command) const;

  std::string scratch;  // with trailing "\"
  std::string logRoot;  // scratch + "logs\"
  std::string pipeId;
  std::string suffix;
};

// `text` with each placeholder (such as "{scratch}") replaced by its value.
using Fields = std::vector<std::pair<std::string, std::string>>;
std::string FillIn(std::string text, const Fields& fields);

// Holds a named mutex shared by every zxhost test process: the install
// directory in HKCU is one for the whole Wine prefix.
class RegistryScope {
 public:
  RegistryScope();
  ~RegistryScope();
  RegistryScope(const RegistryScope&) = delete;
  RegistryScope& operator=(const RegistryScope&) = delete;

 private:
  HANDLE mutex_;
};

// HKCU "SetupPath" of the library: set (REG_SZ or another type) or removed.
void SetSetupPathValue(const std::string* path, DWORD type = REG_SZ);

}  // namespace zxtest
