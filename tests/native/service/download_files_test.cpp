// The download engine's own files, natively: partial names that a restart
// finds again and a final name can never take, sidecars that are read back
// only when whole, numbers reserved in blocks and never handed out twice.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/engine/download_files.h"
#include "service/engine/download_naming.h"

namespace {

using namespace zxservice;

TEST(ServiceDownloadFiles, PartialNamesAreStablePerUrlAndSlot) {
  const std::string url = "http://127.0.0.1:8000/pub/big.bin";
  EXPECT_EQ(PartialBase(url, 0), PartialBase(url, 0));
  // FNV-1a of the empty string is its offset basis.
  EXPECT_EQ(UrlHash(""), 14695981039346656037ull);
  EXPECT_EQ(PartialBase("", 3), ".zx-cbf29ce484222325-3");
  // The folder search for a URL's slots finds its slots and no other URL's.
  EXPECT_EQ(PartialPattern(""), ".zx-cbf29ce484222325-*");
  std::set<std::string> names;
  for (unsigned slot = 0; slot < kPartialSlots; ++slot) names.insert(PartialBase(url, slot));
  names.insert(PartialBase(url + "?v=2", 0));
  EXPECT_EQ(names.size(), kPartialSlots + 1);
}

TEST(ServiceDownloadFiles, NoFinalNameIsAnEngineFile) {
  // A final name never starts with a dot, whatever the URL; the engine's all do.
  for (const char* url : {"http://h/.zx-cbf29ce484222325-3.part", "http://h/..zx-0.url",
                          "http://h/.zx-numbers", "http://h/a%2e.part"}) {
    const std::string leaf = DownloadLeafName(url);
    std::string base;
    EXPECT_NE(leaf.substr(0, 1), ".") << url;
    EXPECT_EQ(ClassifyEngineFile(leaf, &base), EngineFile::None) << leaf;
  }
}

TEST(ServiceDownloadFiles, ClassifiesOnlyItsOwnNames) {
  struct Case {
    const char* name;
    EngineFile kind;
    const char* base;
  };
  const Case cases[] = {
      {".zx-cbf29ce484222325-3.part", EngineFile::Partial, ".zx-cbf29ce484222325-3"},
      {".zx-cbf29ce484222325-63.url", EngineFile::Sidecar, ".zx-cbf29ce484222325-63"},
      {".zx-cbf29ce484222325-3", EngineFile::None, ""},
      {".zx-numbers", EngineFile::None, ""},
      {".zx-numbers.new", EngineFile::None, ""},
      {".zx-CBF29CE484222325-3.part", EngineFile::None, ""},  // the engine writes lower case
      {".zx-cbf29ce48422232-3.part", EngineFile::None, ""},    // 15 digits
      {".zx-cbf29ce484222325-.part", EngineFile::None, ""},
      {".zx-cbf29ce484222325-3x.part", EngineFile::None, ""},
      {"big.part", EngineFile::None, ""},
      {"x.zx-cbf29ce484222325-3.part", EngineFile::None, ""},
  };
  for (const Case& c : cases) {
    std::string base;
    EXPECT_EQ(ClassifyEngineFile(c.name, &base), c.kind) << c.name;
    if (c.kind != EngineFile::None) EXPECT_EQ(base, c.base) << c.name;
  }
}

TEST(ServiceDownloadFiles, SidecarReadsBackOnlyWhenWhole) {
  const std::string text = SidecarText("http://h/a b.bin", "\"v1\"");
  std::string url, validator;
  ASSERT_TRUE(ParseSidecar(text, &url, &validator));
  EXPECT_EQ(url, "http://h/a b.bin");
  EXPECT_EQ(validator, "\"v1\"");
  ASSERT_TRUE(ParseSidecar(SidecarText("http://h/x", "Tue, 01 Dec 2026 10:00:00 GMT"), &url,
                           &validator));
  EXPECT_EQ(validator, "Tue, 01 Dec 2026 10:00:00 GMT");
  // Every cut of a sidecar (a crash while it was written) is refused.
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(ParseSidecar(text.substr(0, n), &url, &validator)) << n;
  }
  EXPECT_FALSE(ParseSidecar(text + "x", &url, &validator));
  EXPECT_FALSE(ParseSidecar(SidecarText("", "\"v1\""), &url, &validator));
  EXPECT_FALSE(ParseSidecar("next 1001\n", &url, &validator));
}

TEST(ServiceDownloadFiles, NumbersFileReadsBackAndRefusesTheRest) {
  uint32_t first = 0;
  ASSERT_TRUE(ParseNumbers(NumbersText(1001), &first));
  EXPECT_EQ(first, 1001u);
  ASSERT_TRUE(ParseNumbers(NumbersText(UINT32_MAX), &first));
  EXPECT_EQ(first, UINT32_MAX);
  for (const char* bad : {"", "next \n", "next 0\n", "next 12", "next 1x\n", "next 4294967296\n",
                          "next 99999999999999\n", "nxt 5\n", "next -1\n"}) {
    EXPECT_FALSE(ParseNumbers(bad, &first)) << bad;
  }
}

// Two runs, the first "crashing" at every point: the second never hands out
// a number the first did.
TEST(ServiceDownloadFiles, NumbersAreNeverHandedOutTwiceAcrossRuns) {
  for (uint32_t handedOut : {0u, 1u, 999u, 1000u, 1001u, 2500u}) {
    uint32_t file = 1;  // what the numbers file holds (none: 1)
    NumberReserve first(file);
    uint32_t last = 0;
    for (uint32_t i = 0; i < handedOut; ++i) {
      if (first.NeedsBlock()) {
        file = first.BlockEnd();
        first.BlockWritten();
      }
      last = first.Take();
    }
    NumberReserve second(file);
    if (second.NeedsBlock()) second.BlockWritten();
    const uint32_t next = second.Take();
    EXPECT_GT(next, last) << handedOut;
    EXPECT_NE(next, 0u);
  }
  NumberReserve fresh(1);
  ASSERT_TRUE(fresh.NeedsBlock());
  EXPECT_EQ(fresh.BlockEnd(), 1 + kNumberBlock);
  fresh.BlockWritten();
  EXPECT_EQ(fresh.Take(), 1u);
  EXPECT_FALSE(fresh.NeedsBlock());
  NumberReserve nearEnd(UINT32_MAX - 2);
  EXPECT_EQ(nearEnd.BlockEnd(), UINT32_MAX);
  nearEnd.BlockWritten();
  EXPECT_EQ(nearEnd.Take(), UINT32_MAX - 2);
  EXPECT_EQ(nearEnd.Take(), UINT32_MAX - 1);
  EXPECT_TRUE(nearEnd.Exhausted());
}

TEST(ServiceDownloadFiles, PartialExpiresAfterTheKeepTime) {
  EXPECT_FALSE(PartialExpired(0, 1));
  EXPECT_FALSE(PartialExpired(3599, 1));
  EXPECT_TRUE(PartialExpired(3600, 1));
  EXPECT_FALSE(PartialExpired(-5, 1));  // a clock set back
  EXPECT_TRUE(PartialExpired(168ll * 3600, 168));
  EXPECT_TRUE(PartialExpired(int64_t{87600} * 3600 + 1, 87600));
}

TEST(ServiceDownloadFiles, DiskFullErrors) {
  EXPECT_TRUE(IsDiskFullError(112));  // ERROR_DISK_FULL
  EXPECT_TRUE(IsDiskFullError(39));   // ERROR_HANDLE_DISK_FULL
  EXPECT_FALSE(IsDiskFullError(5));   // ERROR_ACCESS_DENIED
  EXPECT_FALSE(IsDiskFullError(0));
}

}  // namespace
