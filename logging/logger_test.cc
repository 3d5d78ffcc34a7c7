#include "logging/logger.h"

#include <gtest/gtest.h>

TEST(Logger, CountsRepeats) {
  Logger logger(INFO, false);
  for (const char* m : {"A", "A", "A", "B", "B"}) logger.log(INFO, m);
  ASSERT_EQ(logger.getMessageCount(), 4u);
  EXPECT_EQ(logger.getMessage(0), "[INFO]    A");
  EXPECT_EQ(logger.getMessage(1), "Last message repeated 2 times");
  EXPECT_EQ(logger.getMessage(2), "[INFO]    B");
  EXPECT_EQ(logger.getMessage(3), "Last message repeated 1 time");
}
