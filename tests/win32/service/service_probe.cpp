// zx_service_probe.exe: a service built from the service program's wrapper
// of the service control manager (service_control.h) and its log
// (rotating_log.h), for the tests under Wine's control manager. It does
// what the program will do in service mode, with nothing to serve:
//   zx_service_probe.exe --name NAME --log FILE [--fail CODE]
// Registered and started by the control manager, it reports its start in
// two steps, runs until it is asked to stop (or, with --fail, ends its start
// with exit code CODE and a reason), and writes each step to FILE.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/rotating_log.h"
#include "service/service_control.h"

namespace {

const char* Value(int argc, char** argv, const char* option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], option) == 0) return argv[i + 1];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zxservice;
  const char* name = Value(argc, argv, "--name");
  const char* logPath = Value(argc, argv, "--log");
  const char* fail = Value(argc, argv, "--fail");
  if (name == nullptr || logPath == nullptr) {
    fprintf(stderr, "usage: zx_service_probe.exe --name NAME --log FILE [--fail CODE]\n");
    return 2;
  }
  std::unique_ptr<LogFiles> files = NewWin32LogFiles();
  RotatingLogOptions options;
  options.path = logPath;
  RotatingLog log(options, files.get(), LocalLogStamp, nullptr);
  std::string problem;
  const bool logging = log.Begin(&problem);
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);

  ServiceBody body;
  body.log = [&log](const std::string& line) { log.Write(line); };
  body.stop = [stop] { SetEvent(stop); };
  body.run = [&](ServiceProgress& progress) -> ServiceExit {
    if (!logging) return ServiceExit{2, problem};
    char folder[MAX_PATH];
    GetCurrentDirectoryA(sizeof(folder), folder);
    log.Write(std::string("start step 1: current folder ") + folder);
    progress.Starting(3000);
    log.Write("start step 2");
    if (fail != nullptr) {
      return ServiceExit{static_cast<uint32_t>(strtoul(fail, nullptr, 10)),
                         "the probe was told to fail (--fail " + std::string(fail) + ")"};
    }
    progress.Running();
    log.Write("running");
    WaitForSingleObject(stop, INFINITE);
    progress.Stopping(3000);
    log.Write("stopped cleanly");
    return ServiceExit{};
  };
  const int code = RunAsService(name, body);
  if (code == kNotStartedAsService) {
    fprintf(stderr, "zx_service_probe: not started by the service control manager\n");
  }
  return code;
}
