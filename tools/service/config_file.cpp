#include "service/config_file.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <map>
#include <sstream>

namespace zxservice {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string Trimmed(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end && isspace(static_cast<unsigned char>(s[begin])) != 0) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(s[end - 1])) != 0) --end;
  return s.substr(begin, end - begin);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  // A byte order mark (Notepad writes one) is no part of the first key.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool IsComment(const std::string& trimmed) {
  return trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';';
}

// True when the line opens an array that goes on on later lines, as
// CLI11's reader sees it ("key = [" with no "]" at its end).
bool OpensArray(const std::string& trimmed) {
  const size_t eq = trimmed.find('=');
  if (eq == std::string::npos) return false;
  std::string value = trimmed.substr(eq + 1);
  const size_t comment = value.find('#');
  if (comment != std::string::npos) value.erase(comment);
  value = Trimmed(value);
  return value.size() > 1 && value.front() == '[' && value.back() != ']';
}

bool ClosesArray(const std::string& line) {
  const std::string trimmed = Trimmed(line);
  return !trimmed.empty() && trimmed.back() == ']';
}

std::string KeyPlace(int line, const std::string& key) {
  return "line " + std::to_string(line) + ", key \"" + key + "\"";
}

}  // namespace

std::string FolderOfFile(const std::string& path) {
  const size_t last = path.find_last_of("\\/");
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string PlaceConfigPath(const std::string& value, const std::string& folder, std::string* problem) {
  if (value.empty()) return value;
  if (value.size() >= 2 && IsSeparator(value[0]) && IsSeparator(value[1])) return value;  // \\server\share
  if (value.size() >= 2 && isalpha(static_cast<unsigned char>(value[0])) != 0 && value[1] == ':') {
    if (value.size() >= 3 && IsSeparator(value[2])) return value;
    *problem = "\"" + value + "\" is relative to the current folder of drive " + value.substr(0, 2) +
               ", which a service does not have: give " + value.substr(0, 2) +
               "\\... or a path relative to the config file";
    return std::string();
  }
  if (IsSeparator(value[0])) {
    // Rooted on the current drive: the file's.
    if (folder.size() >= 2 && folder[1] == ':') return folder.substr(0, 2) + value;
    return value;
  }
  return folder + value;
}

ConfigText ReadConfigText(const std::string& text, const std::string& folder,
                          const std::set<std::string>& pathKeys) {
  ConfigText read;
  std::map<std::string, int> seen;
  const std::vector<std::string> lines = Lines(text);
  const CLI::ConfigTOML reader;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int line = static_cast<int>(i) + 1;
    const std::string trimmed = Trimmed(lines[i]);
    if (IsComment(trimmed)) continue;
    if (trimmed.front() == '[') {
      read.problem = "line " + std::to_string(line) + ": " + trimmed +
                     ": the file has no sections: write every key at its top, before any [";
      return read;
    }
    // One key: its line, and the lines an open array goes on over.
    std::string block = lines[i];
    if (OpensArray(trimmed)) {
      while (i + 1 < lines.size() && !ClosesArray(lines[i])) block += "\n" + lines[++i];
      if (!ClosesArray(lines[i])) {
        read.problem = "line " + std::to_string(line) + ": the array that begins there is not closed with ]";
        return read;
      }
    }
    std::istringstream one(block);
    const std::vector<CLI::ConfigItem> items = reader.from_config(one);
    if (items.size() != 1 || items[0].name.empty()) {
      read.problem = "line " + std::to_string(line) + ": " + trimmed + ": not KEY = VALUE";
      return read;
    }
    ConfigKey key{items[0].fullname(), items[0].inputs, line};
    const auto before = seen.find(key.key);
    if (before != seen.end()) {
      read.problem = KeyPlace(line, key.key) + ": given twice (first on line " +
                     std::to_string(before->second) + ")";
      return read;
    }
    seen.emplace(key.key, line);
    if (pathKeys.count(key.key) != 0) {
      for (std::string& value : key.values) {
        std::string problem;
        value = PlaceConfigPath(value, folder, &problem);
        if (!problem.empty()) {
          read.problem = KeyPlace(line, key.key) + ": " + problem;
          return read;
        }
      }
    }
    read.keys.push_back(std::move(key));
  }
  return read;
}

std::string ConfigValueText(const std::string& value) {
  if (value == "true" || value == "false") return value;
  bool number = !value.empty();
  for (char c : value) number = number && isdigit(static_cast<unsigned char>(c)) != 0;
  return number ? value : "\"" + value + "\"";
}

}  // namespace zxservice
