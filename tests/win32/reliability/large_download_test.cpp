// A download larger than 4 GiB through the reference service, end to end:
// 64-bit offsets from the HTTP client to the partial file and its move.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "rig/exports.h"
#include "rig/host_fixture.h"
#include "rig/http_server.h"
#include "rig/message_window.h"
#include "rig/service_process.h"
#include "rig/sha256.h"
#include "wire/values.h"

namespace {

// A file larger than 4 GiB (the server generates it, nothing is stored on
// its side): whole, its size and SHA-256 those of the source. Only at full
// size (`./run soak`): it writes 4 GiB.
TEST(ReliabilityLargeDownload, FileLargerThanFourGiBArrivesWhole) {
  if (!rig::FullSize()) GTEST_SKIP() << "writes 4 GiB: runs in ./run soak (ZX_FULL=1)";
  const uint64_t size = (4ull << 30) + 12345;
  rig::HttpServer http;
  ASSERT_TRUE(http.ok());
  rig::HostEnvironment env;
  ASSERT_NE(env.Load(), nullptr);
  rig::Exports lib(env);
  rig::MessageWindow window(e2e::kCompletionMessage);
  rig::HttpResource big;
  big.content = rig::HttpContent::Generated(41, size);
  big.content.etag = "\"big\"";
  big.pieceSize = 1 << 20;
  http.Serve("/pub/huge.iso", big);
  e2e::ServiceProcess service(env);
  ASSERT_TRUE(service.started());
  const DWORD began = GetTickCount();
  const DWORD number = e2e::StartDownload(lib, window.hwnd(), http.Url("/pub/huge.iso"));
  ASSERT_NE(number, 0u);
  const auto done = window.Await(1, 1500000);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome, static_cast<LPARAM>(wire::kDownloadOk));
  const DWORD took = GetTickCount() - began;
  const std::string path = service.downloads() + "huge.iso";
  EXPECT_EQ(rig::FileSize(path), size);
  EXPECT_EQ(rig::Sha256OfFile(path), rig::Sha256OfGenerated(41, 0, size));
  printf("figure: %llu bytes downloaded in %lu ms (%.0f MB/s)\n",
         static_cast<unsigned long long>(size), took, size / 1e3 / (took ? took : 1));
  EXPECT_TRUE(DeleteFileA(path.c_str()));
}

}  // namespace
