// Forcing each way the library's transport can fail: the DLL's imports that
// the transport uses (pipe wait and open, events, pipe reads and writes,
// their results, the wait for them, their cancelling) replaced for the life
// of an Injector by stubs that forward, except for the calls it is told to
// fail.
//
//   rig::transport::Injector injector(env.module(),
//                                     {{kCreateFile, 1, Mode::Fail, ERROR_PIPE_BUSY},
//                                      {kWaitNamedPipe, 2, Mode::Fail, ERROR_SEM_TIMEOUT}});
//
// One Injector at a time per process.
#pragma once

#include <windows.h>

#include <vector>

#include "rig/iat_patch.h"

namespace rig::transport {

enum Call {
  kWaitNamedPipe,
  kCreateFile,  // pipe names only are counted
  kCreateEvent,
  kWriteFile,         // on pipes only counted
  kReadFile,          // on pipes only counted
  kOverlappedResult,  // on pipes only counted
  kWaitForObject,
  kCancelIo,  // never fails; counted
  kCallCount
};

enum class Mode {
  Fail,   // the call fails with `error`
  Short,  // GetOverlappedResult succeeds, but reports one byte fewer
};

struct Injection {
  Call fn;
  int nth;  // the nth call counted by that stub
  Mode mode;
  DWORD error;
};

class Injector {
 public:
  Injector(HMODULE dll, const std::vector<Injection>& injections);
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  bool active() const;

  // What the stubs counted under the last Injector, also after it ended.
  static int Calls(Call fn);
  // GetOverlappedResult calls that waited for the operation's end.
  static int WaitedResults();

 private:
  ImportPatch wait_;
  ImportPatch open_;
  ImportPatch event_;
  ImportPatch write_;
  ImportPatch read_;
  ImportPatch result_;
  ImportPatch waitObject_;
  ImportPatch cancel_;
};

// A name in the pipe namespace (\\.\pipe\...).
bool IsPipeName(LPCSTR name);

}  // namespace rig::transport
