#include "service/status_report.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "service/engine/transfer_rate.h"
#include "wire/host_block.h"
#include "wire/values.h"
#include "zxlog/safe_text.h"

namespace zxservice {

namespace {

using ordered_json = nlohmann::ordered_json;

struct StateName {
  DownloadState state;
  const char* name;
};
constexpr StateName kStateNames[] = {
    {DownloadState::kQueued, "queued"},
    {DownloadState::kConnecting, "connecting"},
    {DownloadState::kRunning, "running"},
    {DownloadState::kWaitingToRetry, "waiting to retry"},
    {DownloadState::kEnded, "ended"},
};

// A figure that may not be known: null in JSON.
ordered_json Maybe(bool known, double value) { return known ? ordered_json(value) : ordered_json(nullptr); }

ordered_json FiguresJson(const ServiceFigures& f) {
  return ordered_json{{"uptime_ms", f.uptimeMs},
                      {"process", f.processId},
                      {"bytes_written", f.bytesWritten},
                      {"connections_open", f.connectionsOpen},
                      {"connections", f.connections},
                      {"downloads_running", f.running},
                      {"downloads_queued", f.queued},
                      {"max_downloads", f.maxDownloads},
                      {"max_queued", f.maxQueued},
                      {"budget_used", f.budgetUsed},
                      {"budget_limit", f.budgetLimit}};
}

ordered_json DownloadJson(const DownloadStatus& d) {
  ordered_json j{{"number", d.number},
                 {"url", d.url},
                 {"file", d.file},
                 {"state", DownloadStateName(d.state)},
                 {"ahead", d.ahead},
                 {"bytes", d.bytes},
                 {"total", d.totalKnown ? ordered_json(d.total) : ordered_json(nullptr)},
                 {"bytes_per_second", Maybe(d.bytesPerSecond >= 0, d.bytesPerSecond)},
                 {"seconds_left", d.secondsLeft >= 0 ? ordered_json(d.secondsLeft) : ordered_json(nullptr)},
                 {"attempt", d.attempt},
                 {"attempts", d.attempts},
                 {"retry_in_ms", d.retryInMs},
                 {"value", d.value},
                 {"value_name", d.state == DownloadState::kEnded ? wire::DownloadValueName(d.value) : ""}};
  return j;
}

// Reads `key` of `j` into `out` when it is a number of the right kind.
template <typename T>
void Read(const nlohmann::json& j, const char* key, T* out) {
  const nlohmann::json& v = j.at(key);
  if (!v.is_number()) throw std::invalid_argument(std::string("\"") + key + "\" is not a number");
  if (std::is_unsigned<T>::value &&
      (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<T>::max())) {
    throw std::invalid_argument(std::string("\"") + key + "\" is not a count");
  }
  *out = v.get<T>();
}

int Group(DownloadState s) {
  switch (s) {
    case DownloadState::kRunning:
    case DownloadState::kConnecting:
    case DownloadState::kWaitingToRetry:
      return 0;
    case DownloadState::kQueued:
      return 1;
    default:
      return 2;
  }
}

std::string Percent(const DownloadStatus& d) {
  if (!d.totalKnown || d.total == 0) return "";
  char text[16];
  snprintf(text, sizeof(text), "%u%%", static_cast<unsigned>(std::min<uint64_t>(d.bytes, d.total) * 100 / d.total));
  return text;
}

std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string Seconds(uint32_t ms) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f s", ms / 1000.0);
  return text;
}

std::string FiguresLine(const ServiceFigures& f) {
  return "  downloads: " + std::to_string(f.running) + " running (at most " + std::to_string(f.maxDownloads) +
         "), " + std::to_string(f.queued) + " queued (at most " + std::to_string(f.maxQueued) + "); " +
         BytesText(f.bytesWritten) + " written";
}

}  // namespace

const char* DownloadStateName(DownloadState state) {
  for (const StateName& s : kStateNames) {
    if (s.state == state) return s.name;
  }
  return "?";
}

bool ParseDownloadState(const std::string& name, DownloadState* state) {
  for (const StateName& s : kStateNames) {
    if (name == s.name) {
      *state = s.state;
      return true;
    }
  }
  return false;
}

ordered_json StatusToJson(const StatusSnapshot& snapshot) {
  ordered_json downloads = ordered_json::array();
  for (const DownloadStatus& d : snapshot.downloads) downloads.push_back(DownloadJson(d));
  return ordered_json{{"figures", FiguresJson(snapshot.figures)}, {"downloads", downloads}};
}

bool StatusFromJson(const nlohmann::json& json, StatusSnapshot* snapshot, std::string* problem) {
  StatusSnapshot s;
  try {
    const nlohmann::json& f = json.at("figures");
    Read(f, "uptime_ms", &s.figures.uptimeMs);
    Read(f, "process", &s.figures.processId);
    Read(f, "bytes_written", &s.figures.bytesWritten);
    Read(f, "connections_open", &s.figures.connectionsOpen);
    Read(f, "connections", &s.figures.connections);
    Read(f, "downloads_running", &s.figures.running);
    Read(f, "downloads_queued", &s.figures.queued);
    Read(f, "max_downloads", &s.figures.maxDownloads);
    Read(f, "max_queued", &s.figures.maxQueued);
    Read(f, "budget_used", &s.figures.budgetUsed);
    Read(f, "budget_limit", &s.figures.budgetLimit);
    const nlohmann::json& list = json.at("downloads");
    if (!list.is_array()) throw std::invalid_argument("\"downloads\" is not a list");
    if (list.size() > kStatusDownloadsMax)
      throw std::invalid_argument("more than " + std::to_string(kStatusDownloadsMax) + " downloads");
    for (const nlohmann::json& j : list) {
      DownloadStatus d;
      Read(j, "number", &d.number);
      d.url = j.at("url").get<std::string>();
      d.file = j.at("file").get<std::string>();
      const std::string state = j.at("state").get<std::string>();
      if (!ParseDownloadState(state, &d.state)) throw std::invalid_argument("no state \"" + state + "\"");
      Read(j, "ahead", &d.ahead);
      Read(j, "bytes", &d.bytes);
      d.totalKnown = !j.at("total").is_null();
      if (d.totalKnown) Read(j, "total", &d.total);
      if (!j.at("bytes_per_second").is_null()) {
        Read(j, "bytes_per_second", &d.bytesPerSecond);
        if (!(d.bytesPerSecond >= 0)) throw std::invalid_argument("a negative figure");
      }
      if (!j.at("seconds_left").is_null()) {
        Read(j, "seconds_left", &d.secondsLeft);
        if (d.secondsLeft < 0) throw std::invalid_argument("a negative figure");
      }
      Read(j, "attempt", &d.attempt);
      Read(j, "attempts", &d.attempts);
      Read(j, "retry_in_ms", &d.retryInMs);
      Read(j, "value", &d.value);
      s.downloads.push_back(d);
    }
  } catch (const std::exception& e) {
    *problem = std::string("the status channel's answer is not a status: ") + e.what();
    return false;
  }
  *snapshot = std::move(s);
  return true;
}

std::string StatusPipeName(uint32_t pipeId, const std::string& suffix) {
  ZendarixHostBlock block{};
  block.pipeId = pipeId;
  snprintf(block.pipeSuffix, sizeof(block.pipeSuffix), "%s", suffix.c_str());
  char library[kPipeNameSize];
  if (suffix.size() >= sizeof(block.pipeSuffix) || !FormatPipeName(block, library)) return std::string();
  char name[160];
  snprintf(name, sizeof(name), "\\\\.\\pipe\\zx_service_status_%08X_%s", static_cast<unsigned>(pipeId),
           suffix.c_str());
  return name;
}

DownloadStatus StatusOf(const DownloadProgress& p) {
  DownloadStatus d;
  d.number = p.number;
  d.url = p.url;
  switch (p.phase) {
    case DownloadPhase::kQueued: d.state = DownloadState::kQueued; break;
    case DownloadPhase::kConnecting: d.state = DownloadState::kConnecting; break;
    case DownloadPhase::kRunning: d.state = DownloadState::kRunning; break;
    case DownloadPhase::kWaitingToRetry: d.state = DownloadState::kWaitingToRetry; break;
    case DownloadPhase::kEnded: d.state = DownloadState::kEnded; break;
  }
  if (d.state == DownloadState::kEnded && p.value == wire::kDownloadOk) {
    const size_t leaf = p.path.find_last_of("\\/");
    d.file = leaf == std::string::npos ? p.path : p.path.substr(leaf + 1);
  }
  d.ahead = static_cast<uint32_t>(p.ahead);
  d.bytes = p.bytes;
  d.totalKnown = p.totalKnown;
  d.total = p.total;
  d.bytesPerSecond = p.bytesPerSecond;
  if (d.state == DownloadState::kRunning)
    d.secondsLeft = SecondsLeft(p.bytes, p.total, p.totalKnown, p.bytesPerSecond);
  d.attempt = p.attempt;
  d.attempts = p.attempts;
  d.retryInMs = p.retryInMs;
  d.value = p.value;
  return d;
}

void SortForStatus(std::vector<DownloadStatus>* downloads) {
  std::stable_sort(downloads->begin(), downloads->end(), [](const DownloadStatus& a, const DownloadStatus& b) {
    const int ga = Group(a.state), gb = Group(b.state);
    if (ga != gb) return ga < gb;
    if (ga == 1) return a.ahead < b.ahead;
    if (ga == 2) return a.number > b.number;
    return a.number < b.number;
  });
}

std::string DownloadLine(const DownloadStatus& d) {
  std::string state = DownloadStateName(d.state);
  if (d.state == DownloadState::kEnded) state += " " + std::string(wire::DownloadValueName(d.value));
  std::string line = Padded("#" + std::to_string(d.number), 6) + " " + Padded(state, 17) + " ";
  if (d.state == DownloadState::kQueued) {
    line += std::to_string(d.ahead) + " ahead";
  } else {
    std::string amount = BytesText(d.bytes);
    if (d.totalKnown) amount += " of " + BytesText(d.total);
    line += Padded(amount, 22) + " " + Padded(Percent(d), 4);
    if (d.state != DownloadState::kEnded) {
      line += "  " + Padded(RateText(d.bytesPerSecond), 12) + " " +
              Padded(d.secondsLeft >= 0 ? DurationText(d.secondsLeft) + " left" : "", 12);
      line += " attempt " + std::to_string(d.attempt) + " of " + std::to_string(d.attempts);
      if (d.state == DownloadState::kWaitingToRetry) line += ", next in " + Seconds(d.retryInMs);
    }
  }
  line += "  " + zxlog::SafeText(d.url);
  if (!d.file.empty()) line += " -> " + zxlog::SafeText(d.file);
  return line;
}

std::vector<std::string> StatusLines(const StatusView& view, size_t maxDownloadLines) {
  std::vector<std::string> lines;
  if (view.scm.registered || view.nameGiven) {
    for (const std::string& l : ServiceStateLines(view.name, view.scm)) lines.push_back(l);
  }
  if (!view.answered) {
    lines.push_back("no service answers on " + view.pipe);
    return lines;
  }
  const ServiceFigures& f = view.snapshot.figures;
  lines.push_back(view.pipe + ": up " + DurationText(static_cast<int64_t>(f.uptimeMs / 1000)) + ", process " +
                  std::to_string(f.processId));
  lines.push_back(FiguresLine(f));
  lines.push_back("  connections: " + std::to_string(f.connectionsOpen) + " open, " +
                  std::to_string(f.connections) + " since the start; memory budget: " + BytesText(f.budgetUsed) +
                  " of " + BytesText(f.budgetLimit) + " in use");
  std::vector<DownloadStatus> downloads = view.snapshot.downloads;
  SortForStatus(&downloads);
  if (downloads.empty()) lines.push_back("  no downloads of yours");
  const size_t shown = std::min(downloads.size(), maxDownloadLines);
  for (size_t i = 0; i < shown; ++i) lines.push_back("  " + DownloadLine(downloads[i]));
  if (shown < downloads.size())
    lines.push_back("  ... and " + std::to_string(downloads.size() - shown) + " more (status --json lists all)");
  return lines;
}

ordered_json StatusJson(const StatusView& view) {
  ordered_json service{{"name", view.name}, {"registered", view.scm.registered}};
  if (view.scm.registered) {
    const ServiceState& s = view.scm;
    service["state"] = ServiceStateName(s.state);
    service["process"] = s.processId;
    service["process_ended"] = s.processEnded;
    service["win32_exit_code"] = s.win32ExitCode;
    service["exit_code"] = s.specificExitCode;
    service["start"] = s.autoStart ? "auto" : "demand";
    service["account"] = s.account;
    service["command_line"] = s.commandLine;
  }
  ordered_json j{{"service", service}, {"pipe", view.pipe}, {"answered", view.answered}};
  if (view.answered) {
    const ordered_json channel = StatusToJson(view.snapshot);
    j["figures"] = channel["figures"];
    j["downloads"] = channel["downloads"];
  }
  return j;
}

std::string WatchFrame(const std::vector<std::string>& lines) {
  std::string frame;
  for (const std::string& line : lines) frame += line + "\n";
  return frame + "\n";
}

}  // namespace zxservice
