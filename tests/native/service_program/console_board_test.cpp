// Lines redrawn in place on a console: each redraw over the last, the rows
// of lines that went blanked, room made for a line that stays, and nothing
// at all when the output is no console.
#include <gtest/gtest.h>

#include "service/console_board.h"

namespace {

using namespace zxservice;

std::string Row(const std::string& text, size_t width) {
  std::string row = text;
  row.resize(width - 1, ' ');
  return row + "\n";
}

TEST(ConsoleBoard, RedrawsItsLinesInPlaceAndBlanksThoseThatWent) {
  ConsoleBoard board(ConsoleOutput::kConsole);
  const size_t width = 40;
  ConsoleFrame first = board.Draw({"#1 10%", "#2 20%", "#3 30%"}, width);
  EXPECT_EQ(first.up, 0u);
  EXPECT_EQ(first.text, Row("#1 10%", width) + Row("#2 20%", width) + Row("#3 30%", width));
  EXPECT_EQ(first.back, 0u);
  // The next look: up over the three lines, the three again, a shorter one
  // blanking what the longer one left.
  ConsoleFrame second = board.Draw({"#1 90%", "#2 2%", "#3 30%"}, width);
  EXPECT_EQ(second.up, 3u);
  EXPECT_EQ(second.text, Row("#1 90%", width) + Row("#2 2%", width) + Row("#3 30%", width));
  EXPECT_EQ(second.back, 0u);
  // Download 2 ended: the board makes room where it began for its end line,
  // and is drawn below it, one line shorter.
  ConsoleFrame clear = board.Clear(width);
  EXPECT_EQ(clear.up, 3u);
  EXPECT_EQ(clear.text, Row("", width) + Row("", width) + Row("", width));
  EXPECT_EQ(clear.back, 3u);
  ConsoleFrame after = board.Draw({"#1 95%", "#3 40%"}, width);
  EXPECT_EQ(after.up, 0u);
  EXPECT_EQ(after.text, Row("#1 95%", width) + Row("#3 40%", width));
  // One more went with no end line between: its row is blanked and the
  // cursor goes back up to the end of the board.
  ConsoleFrame shorter = board.Draw({"#1 99%"}, width);
  EXPECT_EQ(shorter.up, 2u);
  EXPECT_EQ(shorter.text, Row("#1 99%", width) + Row("", width));
  EXPECT_EQ(shorter.back, 1u);
  ConsoleFrame none = board.Draw({}, width);
  EXPECT_EQ(none.up, 1u);
  EXPECT_EQ(none.text, Row("", width));
  EXPECT_EQ(none.back, 1u);
  EXPECT_TRUE(board.Clear(width).Empty());
}

TEST(ConsoleBoard, LinesAreCutToTheWidthButOneAndNeverNarrowerThanTwenty) {
  ConsoleBoard board(ConsoleOutput::kConsole);
  EXPECT_EQ(board.Draw({std::string(100, 'x')}, 30).text, std::string(29, 'x') + "\n");
  EXPECT_EQ(board.Draw({"a"}, 3).text, Row("a", 20));
}

TEST(ConsoleBoard, NoConsoleNothingDrawn) {
  ConsoleBoard board(ConsoleOutput::kPlain);
  EXPECT_TRUE(board.Draw({"#1 10%"}, 80).Empty());
  EXPECT_TRUE(board.Clear(80).Empty());
  EXPECT_TRUE(board.Draw({}, 80).Empty());
}

}  // namespace
