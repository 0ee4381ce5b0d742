// zxhost's progress lines: each download's line in the console's width,
// and the redraws of several downloads in place, their end lines between,
// and nothing at all when the output is no console.
#include <gtest/gtest.h>

#include "zxhost/progress_line.h"

namespace {

using namespace zxhost;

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
  const ProgressItem item = Item(12, 47395635, 104857600);
  EXPECT_EQ(ProgressText(item, 100),
            "#12  45.2 MiB of 100 MiB   45%  2.10 MiB/s  0:26 left  http://127.0.0.1:8000/files/12/big.bin");
  // Narrower: the URL loses its left, where it says least.
  EXPECT_EQ(ProgressText(item, 70), "#12  45.2 MiB of 100 MiB   45%  2.10 MiB/s  0:26 left  .../12/big.bin");
  EXPECT_EQ(ProgressText(item, 70).size(), 69u);
  // Narrower still: the figures are cut too.
  EXPECT_EQ(ProgressText(item, 30), "#12  45.2 MiB of 100 MiB   45");
  EXPECT_EQ(ProgressText(item, 3), "#12  45.2 MiB of 10");  // never under 20 columns
}

TEST(ProgressLine, WhatIsNotKnownIsLeftOutOrSaysSo) {
  ProgressItem noTotal = Item(3, 1536, 0);
  noTotal.secondsLeft = -1;
  EXPECT_EQ(ProgressText(noTotal, 80), "#3  1.50 KiB  2.10 MiB/s  http://127.0.0.1:8000/files/3/big.bin");
  ProgressItem starting = Item(4, 0, 0);
  starting.bytesPerSecond = -1;
  starting.secondsLeft = -1;
  EXPECT_EQ(ProgressText(starting, 80), "#4  0 B  -  http://127.0.0.1:8000/files/4/big.bin");
  ProgressItem waiting = Item(5, 1048576, 4194304);
  waiting.note = "waiting to retry (attempt 2 of 6)";
  EXPECT_EQ(ProgressText(waiting, 110),
            "#5  1.00 MiB of 4.00 MiB   25%  waiting to retry (attempt 2 of 6)  "
            "http://127.0.0.1:8000/files/5/big.bin");
  ProgressItem hostile = Item(6, 0, 0);
  hostile.bytesPerSecond = -1;
  hostile.secondsLeft = -1;
  hostile.name = "http://h/\x1b[2J\r";
  EXPECT_EQ(ProgressText(hostile, 80), "#6  0 B  -  http://h/\\x1B[2J\\r");
}

std::string Row(const std::string& text, size_t width) {
  std::string row = text;
  row.resize(width - 1, ' ');
  return row + "\n";
}

TEST(ProgressBoard, RedrawsItsLinesInPlaceAndBlanksThoseThatWent) {
  ProgressBoard board(ProgressOutput::kConsole);
  const size_t width = 80;
  std::vector<ProgressItem> items{Item(1, 100, 1000), Item(2, 200, 1000), Item(3, 300, 1000)};
  ProgressFrame first = board.Draw(items, width, 10);
  EXPECT_EQ(first.up, 0u);
  EXPECT_EQ(first.back, 0u);
  EXPECT_EQ(first.text, Row(ProgressText(items[0], width), width) + Row(ProgressText(items[1], width), width) +
                            Row(ProgressText(items[2], width), width));
  // The next look: up over the three lines, the same three again.
  items[0].bytes = 900;
  ProgressFrame second = board.Draw(items, width, 10);
  EXPECT_EQ(second.up, 3u);
  EXPECT_EQ(second.back, 0u);
  EXPECT_NE(second.text.find("90%"), std::string::npos);
  // Download 2 ended: its end line goes where the board began, the board
  // below it, one line shorter.
  ProgressFrame clear = board.Clear(width);
  EXPECT_EQ(clear.up, 3u);
  EXPECT_EQ(clear.text, Row("", width) + Row("", width) + Row("", width));
  EXPECT_EQ(clear.back, 3u);
  items.erase(items.begin() + 1);
  ProgressFrame after = board.Draw(items, width, 10);
  EXPECT_EQ(after.up, 0u);
  EXPECT_EQ(after.text, Row(ProgressText(items[0], width), width) + Row(ProgressText(items[1], width), width));
  // One more went without an end line between: its row is blanked, and the
  // cursor goes back to the end of the board.
  items.pop_back();
  ProgressFrame shorter = board.Draw(items, width, 10);
  EXPECT_EQ(shorter.up, 2u);
  EXPECT_EQ(shorter.text, Row(ProgressText(items[0], width), width) + Row("", width));
  EXPECT_EQ(shorter.back, 1u);
  // None left: nothing more to draw over, and a Clear has nothing to blank.
  ProgressFrame none = board.Draw({}, width, 10);
  EXPECT_EQ(none.up, 1u);
  EXPECT_EQ(none.text, Row("", width));
  EXPECT_EQ(none.back, 1u);
  EXPECT_TRUE(board.Clear(width).Empty());
}

TEST(ProgressBoard, ManyDownloadsShowAsManyLinesAsThereIsRoomFor) {
  ProgressBoard board(ProgressOutput::kConsole);
  std::vector<ProgressItem> items;
  for (uint32_t n = 1; n <= 64; ++n) items.push_back(Item(n, n * 1000, 100000));
  const ProgressFrame frame = board.Draw(items, 60, 5);
  std::vector<std::string> rows;
  for (size_t at = 0; at < frame.text.size();) {
    const size_t end = frame.text.find('\n', at);
    rows.push_back(frame.text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(rows.size(), 5u);
  for (const std::string& row : rows) EXPECT_EQ(row.size(), 59u);
  EXPECT_EQ(rows[0].substr(0, 4), "#1  ");
  EXPECT_EQ(rows[3].substr(0, 4), "#4  ");
  EXPECT_EQ(rows[4], Row("... and 60 more downloads running", 60).substr(0, 59));
}

TEST(ProgressBoard, NoConsoleNoProgressLines) {
  ProgressBoard board(ProgressOutput::kPlain);
  EXPECT_TRUE(board.Draw({Item(1, 1, 2)}, 80, 10).Empty());
  EXPECT_TRUE(board.Clear(80).Empty());
  EXPECT_TRUE(board.Draw({}, 80, 10).Empty());
}

}  // namespace
