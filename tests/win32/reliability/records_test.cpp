// Many hosts and many downloads through the reference service, end to end
// from hosts through the library: 16 hosts (zxhost, each a process of its
// own) of 50 downloads, four of them killed mid-way, every download whole
// and every record retired once its time is past; downloads past any
// number the memory budget could hold records of, and a new one still
// accepted; 1,100 downloads of one name, each under a name of its own.
// Each prints a figure line; `./run soak` runs the full counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_rig.h"
#include "rig/child_host.h"
#include "rig/log_files.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "rig/sha256.h"
#include "wire/frame.h"
#include "wire/values.h"

namespace {

constexpr DWORD kLongMs = 240000;

// What the service's log says of its downloads: each accepted one's URL by
// number, and each ended one's value.
struct Downloads {
  std::map<uint32_t, std::string> accepted;
  std::map<uint32_t, uint32_t> ended;
};

Downloads ReadDownloads(const e2e::ServiceProcess& service) {
  static const std::regex start("fn 10 StartDownload \"([^\"]+)\" .*-> accepted, mode 1, download (\\d+)");
  static const std::regex end("^download (\\d+) ended: .* -> value (\\d+) ");
  Downloads d;
  for (const std::string& line : service.LogLines()) {
    std::smatch m;
    if (std::regex_search(line, m, start)) {
      d.accepted[static_cast<uint32_t>(std::stoul(m[2]))] = m[1];
    } else if (std::regex_search(line, m, end)) {
      d.ended[static_cast<uint32_t>(std::stoul(m[1]))] = static_cast<uint32_t>(std::stoul(m[2]));
    }
  }
  return d;
}

// Function 14 by hand: true when the service names a file for `number`.
bool Named(const std::string& pipe, uint32_t number) {
  std::vector<uint8_t> reply;
  std::vector<uint8_t> body = e2e::Le32({number});
  return e2e::RawExchange(pipe, 14, static_cast<uint32_t>(body.size()), body, &reply) &&
         reply.size() >= 4 && GetU32(reply.data()) == wire::kFound;
}

// Function 11 by hand: the status.
uint32_t WaitStatus(const std::string& pipe, uint32_t number) {
  std::vector<uint8_t> reply;
  std::vector<uint8_t> body = e2e::Le32({0, 0, number, 0, 0});
  if (!e2e::RawExchange(pipe, 11, static_cast<uint32_t>(body.size()), body, &reply) || reply.size() < 4)
    return UINT32_MAX;
  return GetU32(reply.data());
}

std::string Leaf(const std::string& url) { return url.substr(url.find_last_of('/') + 1); }

rig::HttpResource Trickled(uint64_t seed, uint64_t length) {
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(seed, length);
  r.pieceSize = 2048;
  r.pieceDelayMs = 10;
  return r;
}

// 16 hosts start 50 downloads each and wait for them; four are killed once
// ten of theirs are under way. The downloads of a killed host run on to
// their end like the others: every one that was accepted ends whole. Every
// record is there for --keep-ended after its end, and gone after.
TEST(ReliabilityHosts, SixteenHostsFourKilledEveryDownloadWholeEveryRecordRetired) {
  constexpr int kHosts = 16, kKilled = 4;
  const int perHost = 50;
  constexpr int kKeepSeconds = 8;
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(
      env, {"--max-downloads 16 --max-queued 1000 --keep-ended " + std::to_string(kKeepSeconds)});
  ASSERT_TRUE(service.started());
  std::map<std::string, uint64_t> seeds;  // URL -> the seed of its bytes
  std::vector<std::unique_ptr<rig::ChildHost>> hosts;
  for (int h = 0; h < kHosts; ++h) {
    std::vector<std::string> command = {"download"};
    for (int j = 0; j < perHost; ++j) {
      const std::string path = "/h" + std::to_string(h) + "/h" + std::to_string(h) + "-f" +
                               std::to_string(j) + ".bin";
      const uint64_t seed = 1000 + static_cast<uint64_t>(h * 100 + j);
      http.Serve(path, Trickled(seed, 16384));
      seeds[http.Url(path)] = seed;
      command.push_back(http.Url(path));
    }
    command.insert(command.end(), {"--wait", "--timeout", "200000"});
    hosts.push_back(std::make_unique<rig::ChildHost>(env, command, "h" + std::to_string(h)));
    ASSERT_TRUE(hosts.back()->started()) << h;
  }
  // The first four are killed with ten of theirs accepted, the rest still to come.
  std::set<int> killed;
  const DWORD begin = GetTickCount();
  while (static_cast<int>(killed.size()) < kKilled && GetTickCount() - begin < kLongMs) {
    const Downloads d = ReadDownloads(service);
    for (int h = 0; h < kKilled; ++h) {
      if (killed.count(h) != 0) continue;
      int mine = 0;
      for (const auto& a : d.accepted)
        mine += a.second.find("/h" + std::to_string(h) + "/") != std::string::npos ? 1 : 0;
      if (mine >= 10) {
        hosts[static_cast<size_t>(h)]->Kill();
        killed.insert(h);
      }
    }
    Sleep(20);
  }
  ASSERT_EQ(static_cast<int>(killed.size()), kKilled);
  for (int h = kKilled; h < kHosts; ++h)
    EXPECT_EQ(hosts[static_cast<size_t>(h)]->Wait(kLongMs), 0u) << hosts[static_cast<size_t>(h)]->Output();
  // Every accepted one ends, the killed hosts' too.
  Downloads d;
  for (DWORD start = GetTickCount(); GetTickCount() - start < kLongMs; Sleep(100)) {
    d = ReadDownloads(service);
    if (d.ended.size() >= d.accepted.size()) break;
  }
  const DWORD lastEnd = GetTickCount();
  ASSERT_EQ(d.ended.size(), d.accepted.size());
  const size_t ofKilled = d.accepted.size() - static_cast<size_t>((kHosts - kKilled) * perHost);
  EXPECT_LT(ofKilled, static_cast<size_t>(kKilled * perHost));
  EXPECT_GE(ofKilled, static_cast<size_t>(kKilled * 10));
  size_t whole = 0;
  for (const auto& a : d.accepted) {
    EXPECT_EQ(d.ended[a.first], wire::kDownloadOk) << a.second;
    const bool same = rig::Sha256OfFile(service.downloads() + Leaf(a.second)) ==
                      rig::Sha256OfGenerated(seeds[a.second], 0, 16384);
    EXPECT_TRUE(same) << a.second;
    whole += same ? 1 : 0;
  }
  // Kept for --keep-ended after the end, then retired, every one.
  const uint32_t last = d.accepted.rbegin()->first;
  EXPECT_TRUE(Named(env.pipeName(), last));
  const DWORD waitFor = kKeepSeconds * 1000 + 2000 - (GetTickCount() - lastEnd);
  if (static_cast<int32_t>(waitFor) > 0) Sleep(waitFor);
  size_t retired = 0;
  for (const auto& a : d.accepted) retired += Named(env.pipeName(), a.first) ? 0 : 1;
  EXPECT_EQ(retired, d.accepted.size());
  EXPECT_EQ(WaitStatus(env.pipeName(), last), wire::kStatusUnknownDownload);
  EXPECT_TRUE(service.Running());
  printf("figure: hosts: %d hosts of %d downloads, %d killed mid-way: %zu downloads accepted "
         "(%zu of the killed hosts), %zu whole, %zu records retired %d s after their end, %.1f s "
         "in all\n",
         kHosts, perHost, kKilled, d.accepted.size(), ofKilled, whole, retired, kKeepSeconds,
         (GetTickCount() - begin) / 1000.0);
}

// Downloads that end at once (a relative name, no URL path: bad-url), far
// more than the memory budget could hold the records of at its smallest
// (about 110,000 of 16 MiB before records were retired): each is accepted,
// and a download afterwards is accepted and arrives. Past the 10,000 kept,
// the first one's number names nothing.
TEST(ReliabilityRecords, ShortDownloadsPastTheBudgetStillLeaveRoom) {
  const int count = rig::FullSize() ? 150000 : 12000;
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  http.Serve("/after/last.bin", "still accepted\r\n");
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env, {"--memory-budget 16"});
  ASSERT_TRUE(service.started());
  const rig::Exports lib(env);
  rig::MessageWindow window(e2e::kCompletionMessage);
  ASSERT_NE(window.hwnd(), nullptr);
  reliability::Watchdog watchdog("short downloads", 60000);
  const DWORD begin = GetTickCount();
  // Four host threads start them; this one takes the messages (the
  // window's queue holds 10,000) as they come.
  constexpr int kThreads = 4;
  std::atomic<int> refused{0}, started{0};
  std::atomic<DWORD> first{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < count; i += kThreads) {
        const DWORD n = e2e::StartDownload(lib, window.hwnd(), "relative.bin");
        if (n == 0) ++refused;
        if (i == 0) first = n;
        ++started;
      }
    });
  }
  std::vector<rig::Completion> done;
  while (started < count) {
    window.Pump(&done, 100);
    watchdog.Beat("download " + std::to_string(started.load()));
  }
  for (std::thread& t : threads) t.join();
  while (done.size() < static_cast<size_t>(count - refused)) {
    const size_t before = done.size();
    window.Pump(&done, 1000);
    if (done.size() == before) break;
  }
  int badUrl = 0;
  for (const rig::Completion& c : done) badUrl += c.outcome == wire::kDownloadBadUrl ? 1 : 0;
  const DWORD took = GetTickCount() - begin;
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(badUrl, count);
  const DWORD after = e2e::StartDownload(lib, window.hwnd(), http.Url("/after/last.bin"));
  ASSERT_NE(after, 0u);
  EXPECT_THAT(window.Await(1), ::testing::ElementsAre(rig::Completion{after, wire::kDownloadOk}));
  EXPECT_EQ(WaitStatus(env.pipeName(), first), wire::kStatusUnknownDownload);
  printf("figure: records: %d downloads under --memory-budget 16 from %d threads, %d refused, %d "
         "ended bad-url, one more accepted and whole, the first retired; %.1f s (%.2f ms each)\n",
         count, kThreads, refused.load(), badUrl, took / 1000.0, static_cast<double>(took) / count);
}

// 1,100 downloads of one name: each under a name of its own (the name,
// its numbered forms to -999, then forms with the download's number),
// every file whole; another URL of the same name afterwards as well.
TEST(ReliabilityRecords, ElevenHundredDownloadsOfOneNameAllWhole) {
  constexpr int kCount = 1100;
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  rig::HttpResource any;
  any.content = rig::HttpContent::Generated(7, 3000);
  http.Serve("/any/setup.exe", any);
  rig::HttpResource vendor;
  vendor.content = rig::HttpContent::Generated(8, 3000);
  http.Serve("/vendor/setup.exe", vendor);
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  e2e::ServiceProcess service(env, {"--max-downloads 16 --max-queued 2000"});
  ASSERT_TRUE(service.started());
  const rig::Exports lib(env);
  rig::MessageWindow window(e2e::kCompletionMessage);
  ASSERT_NE(window.hwnd(), nullptr);
  const DWORD begin = GetTickCount();
  std::set<DWORD> numbers;
  for (int i = 0; i < kCount; ++i) numbers.insert(e2e::StartDownload(lib, window.hwnd(), http.Url("/any/setup.exe")));
  EXPECT_EQ(numbers.count(0), 0u);
  const auto done = window.Await(kCount, kLongMs);
  ASSERT_EQ(done.size(), static_cast<size_t>(kCount));
  std::set<std::string> names;
  const std::string bytes = rig::Sha256OfGenerated(7, 0, 3000);
  size_t whole = 0;
  for (const rig::Completion& c : done) {
    EXPECT_EQ(c.outcome, static_cast<LPARAM>(wire::kDownloadOk)) << c.number;
    const std::string path = e2e::DownloadFileName(lib, static_cast<DWORD>(c.number));
    names.insert(path);
    whole += rig::Sha256OfFile(path) == bytes ? 1 : 0;
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(whole, static_cast<size_t>(kCount));
  EXPECT_EQ(names.count(service.downloads() + "setup-999.exe"), 1u);
  const DWORD last = e2e::StartDownload(lib, window.hwnd(), http.Url("/vendor/setup.exe"));
  EXPECT_THAT(window.Await(1), ::testing::ElementsAre(rig::Completion{last, wire::kDownloadOk}));
  EXPECT_EQ(rig::Sha256OfFile(e2e::DownloadFileName(lib, last)), rig::Sha256OfGenerated(8, 0, 3000));
  printf("figure: names: %d downloads of one name under %zu names, %zu whole, one more of another "
         "URL whole; %.1f s\n",
         kCount, names.size(), whole, (GetTickCount() - begin) / 1000.0);
}

}  // namespace
