#include "base/time_util.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(TimeUtil, CurrentTimeIsEpochMilliseconds) {
  int64_t before = static_cast<int64_t>(std::time(nullptr));
  int64_t now = GetCurrentTimeMs();
  int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(now, before * 1000);
  EXPECT_LT(now, (after + 1) * 1000);
}

TEST(TimeUtil, SleepLastsAtLeastItsTime) {
  // Only the lower bound holds on a busy machine; readings are truncated to whole
  // milliseconds, which cannot make a 50 ms pause read as less than 50.
  int64_t start = GetCurrentTimeMs();
  SleepMs(50);
  EXPECT_GE(GetCurrentTimeMs() - start, 50);
}

TEST(TimeUtil, ZeroAndNegativePausesReturn) {
  // A negative count taken as an unsigned number of microseconds would sleep for days.
  int64_t start = GetCurrentTimeMs();
  SleepMs(0);
  SleepMs(-1);
  SleepMs(-2147483647 - 1);
  EXPECT_LT(GetCurrentTimeMs() - start, 20000) << "hang guard";
}

TEST(DeadlineAfterMs, CarriesMicrosecondsIntoSeconds) {
  struct Case {
    timeval now;
    int64_t ms;
    time_t seconds;
    long nanoseconds;
  };
  const Case cases[] = {
      {{100, 0}, 3000, 103, 0},
      {{100, 999999}, 3000, 103, 999999000},
      {{100, 500000}, 1600, 102, 100000000},
      {{100, 999999}, 1, 101, 999000},
      {{1700000000, 250000}, 0, 1700000000, 250000000},
  };
  for (const Case& c : cases) {
    timespec deadline = DeadlineAfterMs(c.now, c.ms);
    EXPECT_EQ(deadline.tv_sec, c.seconds) << c.now.tv_sec << "." << c.now.tv_usec << " + " << c.ms;
    EXPECT_EQ(deadline.tv_nsec, c.nanoseconds)
        << c.now.tv_sec << "." << c.now.tv_usec << " + " << c.ms;
  }
}

}  // namespace
