// zxlog: reads the library's error and trace logs (see docs/logs.md, "Reading the
// logs: zxlog"; the package's doc/zxlog.md, cmake/package/doc/zxlog.md).
#include <atomic>
#include <csignal>
#include <iostream>

#include "zxlog/cli.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::atomic<bool> g_stop{false};

#ifdef _WIN32
BOOL WINAPI OnControl(DWORD) {
  g_stop = true;
  return TRUE;
}
#else
void OnSignal(int) { g_stop = true; }
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  SetConsoleCtrlHandler(&OnControl, TRUE);
#else
  std::signal(SIGINT, &OnSignal);
  std::signal(SIGTERM, &OnSignal);
#endif
  std::ios::sync_with_stdio(false);
  return zxlog::Run(argc, argv, std::cout, std::cerr, &g_stop);
}
