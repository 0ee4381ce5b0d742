// The download's retry policy: which ends try again, the back-off schedule
// with its jitter, Retry-After against the time left, where a resume starts.
#include <gtest/gtest.h>

#include <string>

#include "service/engine/retry_policy.h"

namespace {

using namespace zxservice;

struct TransientCase {
  AttemptEnd end;
  // Decides only when end is Status: Dropped with 200 tries again, while Final with 503 does not.
  int status;
  bool transient;
};
class ServiceRetryTransient : public ::testing::TestWithParam<TransientCase> {};
TEST_P(ServiceRetryTransient, OnlyWhatNetworksDoTriesAgain) {
  EXPECT_EQ(IsTransient(GetParam().end, GetParam().status), GetParam().transient)
      << static_cast<int>(GetParam().end) << " " << GetParam().status;
}
// Statuses are picked one by one, not by their class: 500, 502, 503 and 504 try again, but 501 and
// 505 do not. Of the 4xx ones here only 408 and 429 do.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceRetryTransient,
    ::testing::Values(TransientCase{AttemptEnd::ConnectFailed, 0, true},
                      TransientCase{AttemptEnd::Dropped, 200, true},
                      TransientCase{AttemptEnd::Stalled, 0, true},
                      TransientCase{AttemptEnd::CutShort, 206, true},
                      TransientCase{AttemptEnd::Status, 408, true},
                      TransientCase{AttemptEnd::Status, 429, true},
                      TransientCase{AttemptEnd::Status, 500, true},
                      TransientCase{AttemptEnd::Status, 502, true},
                      TransientCase{AttemptEnd::Status, 503, true},
                      TransientCase{AttemptEnd::Status, 504, true},
                      TransientCase{AttemptEnd::Status, 404, false},
                      TransientCase{AttemptEnd::Status, 403, false},
                      TransientCase{AttemptEnd::Status, 501, false},
                      TransientCase{AttemptEnd::Status, 505, false},
                      TransientCase{AttemptEnd::Status, 416, false},
                      TransientCase{AttemptEnd::Status, 302, false},
                      TransientCase{AttemptEnd::Final, 503, false},
                      TransientCase{AttemptEnd::Cancelled, 503, false},
                      TransientCase{AttemptEnd::Ok, 200, false}));

TEST(ServiceRetryBackoff, DoublesUpToItsCapWithJitterInTheUpperHalf) {
  // The first delay's upper bound and the cap, both in milliseconds, then the seed of the jitter.
  Backoff b(1000, 30000, 42);
  // The upper bound of each delay, 1000 doubled n - 1 times. The sixth would be 32000 and is held
  // at 30000.
  const uint32_t schedule[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (uint32_t n = 1; n <= 8; ++n) {
    const uint32_t d = b.Delay(n);
    // Jitter takes away at most half, so the third delay lies between 2000 and 4000.
    EXPECT_GE(d, schedule[n - 1] / 2) << n;
    EXPECT_LE(d, schedule[n - 1]) << n;
  }
  EXPECT_LE(b.Delay(1000000), 30000u);  // no overflow far out
}

TEST(ServiceRetryBackoff, TheSameSeedGivesTheSameDelaysAndOthersSpread) {
  Backoff a(1000, 30000, 7), b(1000, 30000, 7);
  uint32_t first[6];
  for (uint32_t n = 1; n <= 6; ++n) {
    first[n - 1] = a.Delay(n);
    // Both are asked for the same numbers in the same order, so equal seeds must agree at every
    // step.
    EXPECT_EQ(b.Delay(n), first[n - 1]) << n;
  }
  // Different downloads (seeds) do not all wait alike.
  int differ = 0;
  for (uint64_t seed = 100; seed < 110; ++seed) {
    Backoff c(1000, 30000, seed);
    if (c.Delay(3) != first[2]) ++differ;
  }
  // Not all ten have to differ, because two seeds may happen to land on the same millisecond.
  EXPECT_GE(differ, 8);
  Backoff tiny(1, 30000, 3);
  // Half of 1 is 0 in whole numbers, so the smallest base must still work and give 0 or 1.
  EXPECT_LE(tiny.Delay(1), 1u);
}

struct DecideCase {
  const char* label;
  AttemptEnd end;
  int status;
  // Retries already made, without the first attempt. The next delay is number retriesDone + 1, so
  // 2 gives the third, 2000 to 4000.
  uint32_t retriesDone;
  uint64_t elapsedMs;
  // A flag of its own, because a Retry-After of 0 is valid and means to try again at once.
  bool hasRetryAfter;
  uint64_t retryAfterMs;
  bool retry;
  // A range, since back-off delays carry jitter. For Retry-After both ends are equal, as that wait
  // is taken exactly.
  uint64_t minDelay, maxDelay;
  bool fromRetryAfter;
};
class ServiceRetryDecide : public ::testing::TestWithParam<DecideCase> {};
TEST_P(ServiceRetryDecide, BoundedByAttemptsAndTime) {
  const DecideCase& c = GetParam();
  RetryLimits limits;
  limits.retries = 5;
  limits.retryTimeMs = 60000;
  Backoff b(1000, 30000, 1);
  const RetryDecision d =
      DecideRetry(c.end, c.status, c.retriesDone, c.elapsedMs, c.hasRetryAfter, c.retryAfterMs, limits, &b);
  EXPECT_EQ(d.retry, c.retry);
  // Without a retry the delay means nothing, so the zeros in those rows are not compared.
  if (!c.retry) return;
  EXPECT_GE(d.delayMs, c.minDelay);
  EXPECT_LE(d.delayMs, c.maxDelay);
  EXPECT_EQ(d.fromRetryAfter, c.fromRetryAfter);
}
// Retry-After is kept whole or not at all: after 50000 ms a wait of 10000 just reaches the limit
// of 60000, and 10001 gives up. A back-off is shortened instead: after 59500 ms the fifth delay,
// 8000 to 16000, is cut to the 500 left. A Retry-After does not make a 404 worth another try.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceRetryDecide,
    ::testing::Values(
        DecideCase{"FirstRetry", AttemptEnd::Status, 503, 0, 10, false, 0, true, 500, 1000, false},
        DecideCase{"ThirdRetry", AttemptEnd::Dropped, 200, 2, 10, false, 0, true, 2000, 4000, false},
        DecideCase{"RetryAfter", AttemptEnd::Status, 503, 0, 10, true, 7000, true, 7000, 7000, true},
        DecideCase{"RetryAfterZero", AttemptEnd::Status, 429, 1, 10, true, 0, true, 0, 0, true},
        DecideCase{"RetryAfterFitsExactly", AttemptEnd::Status, 503, 0, 50000, true, 10000, true,
                   10000, 10000, true},
        DecideCase{"RetryAfterPastTheTime", AttemptEnd::Status, 503, 0, 50000, true, 10001, false, 0, 0, false},
        DecideCase{"BackoffCutToTheTimeLeft", AttemptEnd::CutShort, 200, 4, 59500, false, 0, true, 0,
                   500, false},
        DecideCase{"TimeUsedUp", AttemptEnd::Stalled, 0, 1, 60000, false, 0, false, 0, 0, false},
        DecideCase{"RetriesUsedUp", AttemptEnd::ConnectFailed, 0, 5, 10, false, 0, false, 0, 0, false},
        DecideCase{"NotTransient", AttemptEnd::Status, 404, 0, 10, true, 1000, false, 0, 0, false},
        DecideCase{"Final", AttemptEnd::Final, 0, 0, 10, false, 0, false, 0, 0, false},
        DecideCase{"Cancelled", AttemptEnd::Cancelled, 0, 0, 10, false, 0, false, 0, 0, false}),
    [](const ::testing::TestParamInfo<DecideCase>& p) { return std::string(p.param.label); });

TEST(ServiceRetryDecide, NoRetriesMeansOneAttempt) {
  RetryLimits limits;
  limits.retries = 0;
  Backoff b(1000, 30000, 1);
  // The status is transient and no time has passed, so only the limit of 0 can refuse.
  EXPECT_FALSE(DecideRetry(AttemptEnd::Status, 503, 0, 0, false, 0, limits, &b).retry);
}

struct AskCase {
  const char* label;
  uint64_t onDisk;
  // As the server sent it, with the quotes of an ETag included.
  std::string validator;
  bool rangesRefused;
  uint64_t from;
  // What goes out with the range, empty when the download starts over from 0.
  std::string ifRange;
};
class ServiceRetryResume : public ::testing::TestWithParam<AskCase> {};
// A resume needs bytes on disk, a server that takes ranges and a validator that proves the file
// unchanged. If one is missing, the start is 0 and the guard is empty, since joining parts of two
// versions would spoil the file.
TEST_P(ServiceRetryResume, ResumesOnlyUnderAGuard) {
  const AskCase& c = GetParam();
  const ResumeAsk ask = NextAsk(c.onDisk, c.validator, c.rangesRefused);
  EXPECT_EQ(ask.from, c.from);
  EXPECT_EQ(ask.ifRange, c.ifRange);
}
const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// A weak ETag cannot guard a range, because it does not promise identical bytes. "yesterday" is
// neither a quoted ETag nor an HTTP date. The 5 GiB row shows that the start is not cut to 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    Service, ServiceRetryResume,
    ::testing::Values(AskCase{"StrongEtag", 1048576, "\"v1\"", false, 1048576, "\"v1\""},
                      AskCase{"LastModified", 10, kDate, false, 10, kDate},
                      AskCase{"Past4GiB", 5368709120ull, "\"v1\"", false, 5368709120ull, "\"v1\""},
                      AskCase{"WeakEtag", 10, "W/\"v1\"", false, 0, ""},
                      AskCase{"NoValidator", 10, "", false, 0, ""},
                      AskCase{"NotADate", 10, "yesterday", false, 0, ""},
                      AskCase{"RangesRefused", 10, "\"v1\"", true, 0, ""},
                      AskCase{"NothingOnDisk", 0, "\"v1\"", false, 0, ""}),
    [](const ::testing::TestParamInfo<AskCase>& p) { return std::string(p.param.label); });

}  // namespace
