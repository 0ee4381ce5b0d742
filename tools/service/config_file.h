// zx_service's config file (--config FILE): every option of its command
// line as a key ("max-downloads = 64", "downloads = 'D:\zx\downloads'"), in
// the flat TOML or INI that CLI11 reads. This part reads the file's text a
// line at a time through CLI11's own reader, so that each key keeps the line
// it stands on; refuses what the service would otherwise take silently or
// wrongly (sections, a key given twice, a folder relative to a drive's
// current folder); and places every relative path of the file in the
// file's folder, never the current one. options.cpp hands the keys to the
// command line's options. Pure code, unit-tested natively
// (tests/native/service/config_options_test.cpp).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace zxservice {

// One key of the file as CLI11 read it, and the line it stands on.
struct ConfigKey {
  std::string key;
  std::vector<std::string> values;  // one value, or an array's
  int line = 0;
};

struct ConfigText {
  std::vector<ConfigKey> keys;  // in the file's order
  // What makes the file unusable, as "line N, key \"K\": WHAT" (or "line
  // N: WHAT"); empty when it reads. The keys before it are kept.
  std::string problem;
};

// Reads `text`. Keys in `pathKeys` name files or folders: each value that
// is relative is placed in `folder` (the file's folder, ending in a
// separator); a value rooted without a drive ("\x") goes on the folder's
// drive.
ConfigText ReadConfigText(const std::string& text, const std::string& folder,
                          const std::set<std::string>& pathKeys);

// A path of the file placed in `folder` as ReadConfigText does; empty, with
// *problem, for "D:x" (relative to a drive's current folder, which a service
// does not have).
std::string PlaceConfigPath(const std::string& value, const std::string& folder, std::string* problem);

// The folder of a file's path, with its last separator ("C:\srv\" of
// "C:\srv\zx.toml"); empty when the path has none.
std::string FolderOfFile(const std::string& path);

// A value as `config` prints it: bare when it is a number, true or false,
// else in double quotes.
std::string ConfigValueText(const std::string& value);

}  // namespace zxservice
