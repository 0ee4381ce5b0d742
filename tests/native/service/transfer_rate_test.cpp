// Speed and time left of a transfer on a clock the test moves, and the
// figures as people read them.
#include <gtest/gtest.h>

#include "service/engine/transfer_rate.h"

namespace {

using namespace zxservice;

TEST(TransferRate, TheSpeedOverTheLastFiveSeconds) {
  RateMeter m;
  EXPECT_EQ(m.BytesPerSecond(0), -1);
  m.Add(1000, 0);
  EXPECT_EQ(m.BytesPerSecond(1100), -1);  // a tenth of a second tells nothing yet
  // 100 KB a second for 10 s.
  for (uint64_t t = 1; t <= 10; ++t) m.Add(1000 + t * 1000, t * 100000);
  EXPECT_DOUBLE_EQ(m.BytesPerSecond(11000), 100000);
  // Then 1 MB a second for 3 s: the window holds 2 s at the old speed.
  for (uint64_t t = 1; t <= 3; ++t) m.Add(11000 + t * 1000, 1000000 + t * 1000000);
  EXPECT_DOUBLE_EQ(m.BytesPerSecond(14000), (4000000 - 800000) / 5.0);
  // Nothing comes for 2 s: the figure falls, though no sample was added.
  EXPECT_DOUBLE_EQ(m.BytesPerSecond(16000), (4000000 - 1000000) / 5.0);
  EXPECT_LT(m.BytesPerSecond(20000), m.BytesPerSecond(16000));
}

TEST(TransferRate, AStallShowsAsNoSpeedOnceTheWindowHasPassed) {
  RateMeter m(5000);
  for (uint64_t t = 0; t <= 5; ++t) m.Add(t * 1000, t * 1000);
  for (uint64_t t = 6; t <= 12; ++t) m.Add(t * 1000, 5000);  // looked at, nothing new
  EXPECT_DOUBLE_EQ(m.BytesPerSecond(12000), 0);
}

TEST(TransferRate, StartingAgainFromZeroStartsTheMeasureAgain) {
  RateMeter m;
  for (uint64_t t = 0; t <= 5; ++t) m.Add(t * 1000, t * 500000);
  m.Add(6000, 0);  // a 200 to a resume: the file begins again
  EXPECT_EQ(m.BytesPerSecond(6100), -1);
  m.Add(7000, 1000);
  EXPECT_DOUBLE_EQ(m.BytesPerSecond(7000), 1000);
}

TEST(TransferRate, TimeLeftRoundedUpAndOnlyWhenKnown) {
  EXPECT_EQ(SecondsLeft(0, 1000, true, 100), 10);
  EXPECT_EQ(SecondsLeft(1, 1000, true, 100), 10);  // 9.99 s is 10 s
  EXPECT_EQ(SecondsLeft(1000, 1000, true, 0), 0);  // done, whatever the speed
  EXPECT_EQ(SecondsLeft(1200, 1000, true, -1), 0);
  EXPECT_EQ(SecondsLeft(0, 1000, true, 0), -1);    // stalled: not known
  EXPECT_EQ(SecondsLeft(0, 1000, true, -1), -1);
  EXPECT_EQ(SecondsLeft(0, 0, false, 100), -1);    // no total
  EXPECT_EQ(SecondsLeft(0, UINT64_MAX, true, 1e-9), -1);
}

TEST(TransferRate, FiguresAsPeopleReadThem) {
  const std::pair<uint64_t, const char*> bytes[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.00 KiB"},        {1536, "1.50 KiB"},
      {10240, "10.0 KiB"},  {1023 * 1024, "1.00 MiB"}, {1048524, "1.00 MiB"},   {1048576, "1.00 MiB"},
      {10485760, "10.0 MiB"}, {268435456, "256 MiB"}, {3510000000ull, "3.27 GiB"},
      {UINT64_MAX, "16.0 EiB"}};
  for (const auto& b : bytes) EXPECT_EQ(BytesText(b.first), b.second) << b.first;
  EXPECT_EQ(RateText(-1), "-");
  EXPECT_EQ(RateText(0), "0 B/s");
  EXPECT_EQ(RateText(2202009.6), "2.10 MiB/s");
  const std::pair<int64_t, const char*> durations[] = {
      {-1, "-"}, {0, "0:00"}, {5, "0:05"}, {754, "12:34"}, {3723, "1:02:03"}, {359999, "99:59:59"},
      {360000, "4d 04h"}};
  for (const auto& d : durations) EXPECT_EQ(DurationText(d.first), d.second) << d.first;
}

}  // namespace
