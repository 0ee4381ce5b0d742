// Files that are what they claim, end to end: a partial file the service
// did not write (no valid keyed check in its sidecar) is never resumed;
// links at the numbers file, its temporary, a partial file and a final
// name, a second name of an outside file, a folder link where a partial
// file should be: none is followed or written through, and nothing outside
// the download folder changes; the content folder serves no file whose
// path after links leads out. Under Wine the links are Unix ones
// (rig::MakeLink), which Wine follows unseen for files: see docs/wine.md.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rig/file_links.h"
#include "rig/http_server.h"
#include "rig/log_files.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "rig/sha256.h"
#include "service/engine/download_files.h"
#include "service/engine/win32_engine.h"
#include "wire/values.h"

namespace {

using ::testing::ElementsAre;

class E2EFolder : public e2e::HostTest {
 protected:
  void SetUp() override {
    e2e::HostTest::SetUp();
    CreateDirectoryA(outside.c_str(), nullptr);
  }
  // Starts `url` and waits for its end: its value, and its number in *number.
  LPARAM Download(const std::string& url, DWORD* number = nullptr) {
    const DWORD n = e2e::StartDownload(lib, window.hwnd(), url);
    if (number != nullptr) *number = n;
    const auto done = window.Await(1, 60000);
    return done.size() == 1 && done[0].number == n ? done[0].outcome : static_cast<LPARAM>(-1);
  }
  // A file outside the download folder, with its bytes.
  std::string Outside(const std::string& name, const std::string& bytes) {
    const std::string path = outside + name;
    EXPECT_TRUE(rig::WriteWholeFile(path, bytes));
    return path;
  }
  std::string Bytes(const std::string& path) {
    std::string bytes;
    rig::ReadWholeFile(path, &bytes);
    return bytes;
  }

  const std::string folder = e2e::DefaultDownloads(env);
  const std::string outside = env.scratch() + "outside\\";
};

rig::HttpResource Tagged(uint64_t seed, uint64_t length) {
  rig::HttpResource r;
  r.content = rig::HttpContent::Generated(seed, length);
  r.content.etag = "\"tag" + std::to_string(seed) + "\"";
  return r;
}

// The sidecar of a partial file an earlier service might have left: the
// form before keyed checks, and one checked under a key not this folder's
// (what someone without the service's key can make).
std::string OldFormSidecar(const std::string& url, const std::string& validator) {
  return "zx-partial 1\nurl " + url + "\nvalidator " + validator + "\nend\n";
}
std::string ForeignSidecar(const std::string& url, const std::string& validator, uint64_t length) {
  zxservice::Sidecar sidecar{url, validator, length, std::string()};
  zxservice::HmacSha256Hex(std::string(zxservice::kKeyBytes, 'k'),
                           zxservice::SidecarSignedText(sidecar), &sidecar.check);
  return zxservice::SidecarText(sidecar);
}

// Planted partial files with the server's real ETag, 4672 bytes that are
// not the server's: without this service's check they are not resumed, and
// what arrives is the server's file whole.
TEST_F(E2EFolder, APartialFileWithoutThisServicesCheckIsNotResumed) {
  http.Serve("/p/old.bin", Tagged(51, 20000));
  http.Serve("/p/foreign.bin", Tagged(52, 20000));
  http.Serve("/p/late.bin", Tagged(53, 20000));
  const std::string planted(4672, 'X');
  struct Plant {
    std::string path, sidecar;
  };
  const std::string old = http.Url("/p/old.bin"), foreign = http.Url("/p/foreign.bin");
  for (const Plant& p : {Plant{old, OldFormSidecar(old, "\"tag51\"")},
                         Plant{foreign, ForeignSidecar(foreign, "\"tag52\"", planted.size())}}) {
    const std::string base = folder + zxservice::PartialBase(p.path, 0);
    ASSERT_TRUE(rig::WriteWholeFile(base + zxservice::kPartialSuffix, planted));
    ASSERT_TRUE(rig::WriteWholeFile(base + zxservice::kSidecarSuffix, p.sidecar));
  }
  StartService();
  // The first look at the folder removes both.
  EXPECT_TRUE(service->AwaitLogged("partial file " + zxservice::PartialBase(foreign, 0) +
                                   ".part removed: it cannot be resumed (its sidecar has no valid "
                                   "check of this service)"));
  EXPECT_TRUE(service->AwaitLogged("partial file " + zxservice::PartialBase(old, 0) +
                                   ".part removed: it cannot be resumed (no validator kept)"));
  // One planted once the service runs is met by the download itself.
  const std::string late = http.Url("/p/late.bin");
  const std::string lateBase = folder + zxservice::PartialBase(late, 0);
  ASSERT_TRUE(rig::WriteWholeFile(lateBase + zxservice::kPartialSuffix, planted));
  ASSERT_TRUE(rig::WriteWholeFile(lateBase + zxservice::kSidecarSuffix,
                                  ForeignSidecar(late, "\"tag53\"", planted.size())));
  for (const auto& [path, seed] : {std::make_pair(old, 51), std::make_pair(foreign, 52),
                                   std::make_pair(late, 53)}) {
    DWORD number = 0;
    ASSERT_EQ(Download(path, &number), static_cast<LPARAM>(wire::kDownloadOk)) << path;
    EXPECT_EQ(rig::Sha256OfFile(e2e::DownloadFileName(lib, number)),
              rig::Sha256OfGenerated(static_cast<uint64_t>(seed), 0, 20000))
        << path;
  }
  for (const rig::HttpRequest& r : http.log()) EXPECT_EQ(r.range, "") << r.path;
  EXPECT_TRUE(service->Logged(zxservice::PartialBase(late, 0) +
                              ".part has no valid check of this service: starting again from byte 0"));
}

// Links and second names planted at every file the engine writes: each is
// refused or taken away by its name only, every download arrives whole, and
// nothing outside the folder changes.
TEST_F(E2EFolder, LinksInTheFolderAreNeitherFollowedNorWrittenThrough) {
  const std::string secret = Outside("secret.txt", "the user's own\r\n");
  const std::string numbers = Outside("numbers", "next 5000\n");
  const std::string held = Outside("held.bin", "another name of this\r\n");
  CreateDirectoryA((outside + "dir").c_str(), nullptr);
  const std::string viaLink = http.Url("/l/via-link.bin"), viaName = http.Url("/l/via-name.bin"),
                    viaDir = http.Url("/l/via-dir.bin"), bare = http.Url("/l/bare.bin");
  http.Serve("/l/via-link.bin", Tagged(61, 30000));
  http.Serve("/l/via-name.bin", Tagged(62, 30000));
  http.Serve("/l/via-dir.bin", Tagged(63, 30000));
  http.Serve("/l/secret.txt", Tagged(64, 30000));
  // The numbers file, its temporary and a final name lead out.
  ASSERT_TRUE(rig::MakeLink(numbers, folder + zxservice::kNumbersFile));
  ASSERT_TRUE(rig::MakeLink(secret, folder + zxservice::kNumbersFile + std::string(".new")));
  ASSERT_TRUE(rig::MakeLink(secret, folder + "secret.txt"));
  // Partial files lead out, with sidecars a service would have written
  // (else the first look at the folder would take them away): a link, a
  // second name of an outside file, a folder.
  auto partial = [&](const std::string& url) {
    return folder + zxservice::PartialBase(url, 0) + zxservice::kPartialSuffix;
  };
  auto sidecar = [&](const std::string& url, uint64_t seed) {
    return rig::WriteWholeFile(folder + zxservice::PartialBase(url, 0) + zxservice::kSidecarSuffix,
                               e2e::ServiceSidecar(folder, url, "\"tag" + std::to_string(seed) + "\"", 10));
  };
  ASSERT_TRUE(rig::MakeLink(secret, partial(viaLink)));
  ASSERT_TRUE(sidecar(viaLink, 61));
  ASSERT_TRUE(CreateHardLinkA(partial(viaName).c_str(), held.c_str(), nullptr));
  ASSERT_TRUE(sidecar(viaName, 62));
  ASSERT_TRUE(rig::MakeLink(outside + "dir", partial(viaDir)));
  ASSERT_TRUE(sidecar(viaDir, 63));
  // And one without a sidecar, which the first look removes (by its name).
  ASSERT_TRUE(rig::MakeLink(secret, partial(bare)));

  StartService();
  EXPECT_TRUE(service->AwaitLogged("partial file " + zxservice::PartialBase(bare, 0) + ".part removed"));
  DWORD first = 0;
  for (const auto& [url, seed] : {std::make_pair(viaLink, 61), std::make_pair(viaName, 62),
                                  std::make_pair(viaDir, 63),
                                  std::make_pair(http.Url("/l/secret.txt"), 64)}) {
    DWORD number = 0;
    ASSERT_EQ(Download(url, &number), static_cast<LPARAM>(wire::kDownloadOk)) << url;
    if (first == 0) first = number;
    EXPECT_EQ(rig::Sha256OfFile(e2e::DownloadFileName(lib, number)),
              rig::Sha256OfGenerated(static_cast<uint64_t>(seed), 0, 30000))
        << url;
  }
  // The numbers did not come from outside; the final name taken by a link got the next one.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(Bytes(folder + zxservice::kNumbersFile), "next 1001\n");
  EXPECT_EQ(Bytes(folder + "secret-1.txt").size(), 30000u);
  for (const char* name : {"via-link.bin", "via-name.bin", "via-dir.bin"})
    EXPECT_EQ(Bytes(folder + name).size(), 30000u) << name;
  EXPECT_TRUE(service->Logged(".zx-numbers.new is a link or has other names: removed, what it "
                              "leads to left alone"));
  for (const std::string& url : {viaLink, viaName, viaDir}) {
    EXPECT_TRUE(service->Logged("partial file " + zxservice::PartialBase(url, 0) +
                                ".part is a link or has other names: left alone, slot skipped"))
        << url;
  }
  // Outside, all as it was.
  EXPECT_EQ(Bytes(secret), "the user's own\r\n");
  EXPECT_EQ(Bytes(numbers), "next 5000\n");
  EXPECT_EQ(Bytes(held), "another name of this\r\n");
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((outside + "dir\\*").c_str(), &found);
  int entries = 0;
  if (search != INVALID_HANDLE_VALUE) {
    do ++entries;
    while (FindNextFileA(search, &found));
    FindClose(search);
  }
  EXPECT_EQ(entries, 2);  // "." and ".."
}

// The content folder serves a file only when its path after every link lies
// inside the folder: a link out, or a folder link out, is refused; a link
// to a file inside is served.
TEST_F(E2EFolder, TheContentFolderServesOnlyWhatLiesInsideIt) {
  StartService();
  const std::string content = service->content();
  ASSERT_TRUE(rig::WriteWholeFile(content + "inside.txt", "inside\r\n"));
  Outside("secret.txt", "not to be served\r\n");
  CreateDirectoryA((outside + "dir").c_str(), nullptr);
  Outside("dir\\deep.txt", "nor this\r\n");
  ASSERT_TRUE(rig::MakeLink(outside + "secret.txt", content + "link.txt"));
  ASSERT_TRUE(rig::MakeLink(outside + "dir", content + "out"));
  ASSERT_TRUE(rig::MakeLink(content + "inside.txt", content + "alias.txt"));
  struct Case {
    const char* name;
    DWORD result;
    std::string bytes;
  };
  for (const Case& c : {Case{"inside.txt", wire::kResultOk, "inside\r\n"},
                        Case{"alias.txt", wire::kResultOk, "inside\r\n"},
                        Case{"link.txt", wire::kResultNameRefused, ""},
                        Case{"out/deep.txt", wire::kResultNameRefused, ""},
                        Case{"out\\deep.txt", wire::kResultNameRefused, ""}}) {
    const e2e::Fetched f = e2e::Fetch(lib.getData, lib, c.name);
    EXPECT_EQ(f.result, c.result) << c.name;
    EXPECT_EQ(f.bytes, c.bytes) << c.name;
  }
}

}  // namespace
