#include "base/time_util.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// The real-time clock in whole milliseconds. Not time(2): it reads the kernel's coarse clock,
// which may still show the second before while the fine clock has passed into the next one.
int64_t RealTimeMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TEST(TimeUtil, CurrentTimeIsEpochMilliseconds) {
  const int64_t before = RealTimeMs();
  const int64_t now = GetCurrentTimeMs();
  const int64_t after = RealTimeMs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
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
