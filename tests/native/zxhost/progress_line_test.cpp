// zxhost's progress lines: each download's line in the console's width,
// and as many of them as there is room for.
#include <gtest/gtest.h>

#include "zxhost/progress_line.h"

namespace {

using namespace zxhost;

// A total of 0 stands for an unknown one. The speed is 2.1 * 1048576, shown as "2.10 MiB/s", and
// 26 seconds are shown as "0:26 left".
ProgressItem Item(uint32_t number, uint64_t bytes, uint64_t total) {
  ProgressItem item;
  item.number = number;
  item.name = "http://127.0.0.1:8000/files/" + std::to_string(number) + "/big.bin";
  item.bytes = bytes;
  item.totalKnown = total != 0;
  item.total = total;
  item.bytesPerSecond = 2202009.6;
  item.secondsLeft = 26;
  return item;
}

TEST(ProgressLine, FiguresThenTheUrlInTheWidthButOne) {
  // 47395635 / 1048576 is 45.2 and 104857600 is 100 MiB, hence 45%. Sizes and speeds keep three
  // digits: 45.2, 100, 2.10.
  const ProgressItem item = Item(12, 47395635, 104857600);
  EXPECT_EQ(ProgressText(item, 100),
            "#12  45.2 MiB of 100 MiB   45%  2.10 MiB/s  0:26 left  http://127.0.0.1:8000/files/12/big.bin");
  // Narrower: the URL loses its left, where it says least.
  EXPECT_EQ(ProgressText(item, 70), "#12  45.2 MiB of 100 MiB   45%  2.10 MiB/s  0:26 left  .../12/big.bin");
  // One column stays free: the figures and the gap after them take 55 characters, which leaves 14
  // of the 69 for "..." and the end of the URL.
  EXPECT_EQ(ProgressText(item, 70).size(), 69u);
  // Narrower still: the figures are cut too.
  EXPECT_EQ(ProgressText(item, 30), "#12  45.2 MiB of 100 MiB   45");
  // Width 3 is raised to 20, and 20 less one gives these 19 characters.
  EXPECT_EQ(ProgressText(item, 3), "#12  45.2 MiB of 10");  // never under 20 columns
}

TEST(ProgressLine, WhatIsNotKnownIsLeftOutOrSaysSo) {
  // Without a total both "of ..." and the percentage go; a time left of -1 is dropped as well.
  ProgressItem noTotal = Item(3, 1536, 0);
  noTotal.secondsLeft = -1;
  EXPECT_EQ(ProgressText(noTotal, 80), "#3  1.50 KiB  2.10 MiB/s  http://127.0.0.1:8000/files/3/big.bin");
  ProgressItem starting = Item(4, 0, 0);
  // An unknown speed keeps its place as "-", unlike the time left.
  starting.bytesPerSecond = -1;
  starting.secondsLeft = -1;
  EXPECT_EQ(ProgressText(starting, 80), "#4  0 B  -  http://127.0.0.1:8000/files/4/big.bin");
  ProgressItem waiting = Item(5, 1048576, 4194304);
  // The note takes the place of speed and time left, though this item has both set.
  waiting.note = "waiting to retry (attempt 2 of 6)";
  EXPECT_EQ(ProgressText(waiting, 110),
            "#5  1.00 MiB of 4.00 MiB   25%  waiting to retry (attempt 2 of 6)  "
            "http://127.0.0.1:8000/files/5/big.bin");
  ProgressItem hostile = Item(6, 0, 0);
  hostile.bytesPerSecond = -1;
  hostile.secondsLeft = -1;
  // Control characters in a URL are written out as text, so a name cannot clear the console or
  // move its cursor.
  hostile.name = "http://h/\x1b[2J\r";
  EXPECT_EQ(ProgressText(hostile, 80), "#6  0 B  -  http://h/\\x1B[2J\\r");
}

TEST(ProgressLine, ManyDownloadsTakeAsManyLinesAsThereIsRoomFor) {
  std::vector<ProgressItem> items;
  for (uint32_t n = 1; n <= 64; ++n) items.push_back(Item(n, n * 1000, 100000));
  const std::vector<std::string> lines = ProgressLines(items, 60, 5);
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], ProgressText(items[i], 60));
  // The last line is given up for the count: 4 of 64 downloads are shown, 64 - 4 = 60 remain.
  EXPECT_EQ(lines[4], "... and 60 more downloads running");
  // Five downloads just fill five lines.
  EXPECT_EQ(ProgressLines(std::vector<ProgressItem>(items.begin(), items.begin() + 5), 60, 5).size(), 5u);
  EXPECT_TRUE(ProgressLines({}, 60, 5).empty());
}


TEST(ProgressLine, WhatTheStatusChannelSaysOfADownload) {
  zxservice::DownloadStatus s;
  s.number = 7;
  s.url = "http://h/x.bin";
  s.state = zxservice::DownloadState::kRunning;
  s.bytes = 1536;
  s.totalKnown = true;
  s.total = 3072;
  s.bytesPerSecond = 1024;
  s.secondsLeft = 2;
  s.attempt = 1;
  s.attempts = 6;
  EXPECT_EQ(ProgressText(ProgressItemOf(s), 80), "#7  1.50 KiB of 3.00 KiB   50%  1.00 KiB/s  0:02 left  http://h/x.bin");
  s.state = zxservice::DownloadState::kQueued;
  // The count stays set in the next state, whose note must not mention it.
  s.ahead = 3;
  EXPECT_EQ(ProgressItemOf(s).note, "queued (3 ahead)");
  s.state = zxservice::DownloadState::kConnecting;
  EXPECT_EQ(ProgressItemOf(s).note, "connecting");
  // The first attempt goes without a number; from the second on it is named.
  s.attempt = 2;
  EXPECT_EQ(ProgressItemOf(s).note, "connecting (attempt 2 of 6)");
  s.state = zxservice::DownloadState::kWaitingToRetry;
  // While waiting, the note names the try to come, attempt + 1 = 3, and gives 2900 ms as 2.9 s.
  s.retryInMs = 2900;
  EXPECT_EQ(ProgressItemOf(s).note, "waiting to retry: attempt 3 of 6 in 2.9 s");
}

}  // namespace
