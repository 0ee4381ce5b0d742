// What a host prepares for ZENDARIX.DLL, per test and isolated from every
// other test running at the same time:
// - a fresh log root (a temporary folder, with its ADM folder unless asked
//   otherwise);
// - the host context block in a pagefile-backed mapping, its handle value in
//   VELDAWEB_SHARE as 8 hex digits; a pipe id unique to this test;
// - HKEY_CURRENT_USER redirected to a key of this test's own, holding the
//   "SetupPath" value as asked (so tests never see each other's registry);
// - the trace switch mutex, present or not at the moment the DLL configures
//   its logger (a rig-wide guard keeps other tests' switches out of that
//   moment).
// Then it loads the DLL with LoadLibraryA, resolves exports (rig::Exports,
// exports.h), and unloads it with FreeLibrary.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rig/exports.h"
#include "wire/host_block.h"

namespace rig {

enum class SetupPathKind {
  Absent,    // no value (the key exists)
  NoKey,     // not even the key
  Sz,        // REG_SZ with `setupPath` and its terminator
  ExpandSz,  // REG_EXPAND_SZ with `setupPath`
  RawSz,     // REG_SZ with exactly the bytes of `setupPath`, no terminator
};

struct HostOptions {
  bool publishBlock = true;      // set VELDAWEB_SHARE to the mapping
  bool createAdmFolder = true;   // <logRoot>ADM exists
  bool traceSwitch = false;      // the mutex exists while the DLL configures
  std::string logRoot;           // empty: the fresh temporary folder, with trailing "\"
  std::string pipeSuffix = "zxtest";
  SetupPathKind setupKind = SetupPathKind::Absent;
  std::string setupPath;         // for Sz/ExpandSz/RawSz
};

// The directory next to the test programs, where ZENDARIX.DLL is built.
std::string BuildDirectory();

// Holds the trace switch guard and, when asked, the trace switch itself.
// Anything in a test that configures a logger (loading the DLL, or a direct
// LogWriter::Configure) does so inside one of these.
class TraceSwitchScope {
 public:
  explicit TraceSwitchScope(bool switchOn);
  ~TraceSwitchScope();
  TraceSwitchScope(const TraceSwitchScope&) = delete;
  TraceSwitchScope& operator=(const TraceSwitchScope&) = delete;

 private:
  HANDLE guard_;
  HANDLE traceSwitch_;
};

class HostEnvironment {
 public:
  explicit HostEnvironment(const HostOptions& options = HostOptions());
  ~HostEnvironment();
  HostEnvironment(const HostEnvironment&) = delete;
  HostEnvironment& operator=(const HostEnvironment&) = delete;

  // LoadLibraryA of the built DLL (the trace switch as the options say);
  // null on failure. Unload() is FreeLibrary; the destructor unloads too.
  HMODULE Load();
  void Unload();
  // Unload(), then waits up to `boundMs` until the library is really gone
  // (its download workers hold it until they have posted); false when it
  // is still loaded then.
  bool UnloadAndWait(DWORD boundMs);
  HMODULE module() const { return module_; }

  // One export by name, cast to its type, for example
  // env.Export<PFN_Tx_OleURLConnect>("Tx_OleURLConnect"); rig::Exports(env)
  // binds all twelve.
  template <typename Fn>
  Fn Export(const char* name) const {
    return BindExport<Fn>(module_, name);
  }

  // The block as published; change it and call Publish() to rewrite the
  // mapping (the DLL re-reads it on every service call).
  ZendarixHostBlock& block() { return block_; }
  void Publish();
  // Sets VELDAWEB_SHARE to any text (or removes it for null).
  void SetShareVariable(const char* text);
  HANDLE mapping() const { return mapping_; }

  const std::string& logRoot() const { return logRoot_; }  // with trailing "\"
  std::string logDirectory() const { return logRoot_ + "ADM"; }
  std::string logFile(const char* name) const { return logDirectory() + "\\" + name; }
  // The pipe the DLL will call, from the block as published.
  std::string pipeName() const;
  // A scratch folder of this test, removed with the environment.
  const std::string& scratch() const { return scratch_; }

 private:
  HostOptions options_;
  std::string scratch_;
  std::string logRoot_;
  HANDLE mapping_;
  ZendarixHostBlock block_;
  HKEY userRoot_;
  std::string userRootPath_;
  HMODULE module_;
};

// Removes a folder and everything below it.
void RemoveTree(const std::string& path);
// Writes a whole file; true on success.
bool WriteWholeFile(const std::string& path, const std::string& bytes);
// Reads a whole file; false when it does not exist or cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* bytes);
bool FileExists(const std::string& path);

// Runs `commandLine` as a script would, its standard output and error into
// the file `outPath`, and waits for it (up to `timeoutMs`); its exit code
// (-1 when it could not start or did not end) and, in *out, what it wrote.
int RunCapturing(const std::string& commandLine, const std::string& outPath, std::string* out,
                 DWORD timeoutMs = 30000);
// A file's size; 0 when it does not exist.
uint64_t FileSize(const std::string& path);

// `wide` in the test program's ANSI code page, as a host's strings are.
std::string InAnsiCodePage(const std::wstring& wide);

// True when ZX_FULL is set to anything but "0": ./run soak's full sizes.
bool FullSize();

}  // namespace rig
