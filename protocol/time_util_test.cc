#include "protocol/time_util.h"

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

}  // namespace
