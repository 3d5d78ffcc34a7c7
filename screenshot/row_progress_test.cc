#include "screenshot/row_progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// Runs |wait| on a thread of its own and gives its outcome; fails the test (and stops waiting)
// when it has not returned within 20 seconds.
template <typename Wait>
bool ReturnsWithin20s(Wait wait, std::future<bool>* outcome) {
  *outcome = std::async(std::launch::async, wait);
  return outcome->wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

TEST(RowProgress, CountsOnlyGrowAndStopAtTheTotal) {
  RowProgress rows(10, 0);
  EXPECT_FALSE(rows.complete());
  rows.publish(4);
  rows.publish(2);  // ignored
  EXPECT_EQ(rows.ready(), 4u);
  rows.publish(99);
  EXPECT_EQ(rows.ready(), 10u);
  EXPECT_TRUE(rows.complete());

  // A picture made whole, and one without rows, never make a reader wait.
  uint64_t ready = 0;
  EXPECT_TRUE(RowProgress(5, 5).waitBeyond(0, &ready));
  EXPECT_EQ(ready, 5u);
  EXPECT_TRUE(RowProgress(0, 0).waitBeyond(0, &ready));
  EXPECT_EQ(ready, 0u);
  EXPECT_EQ(RowProgress(3, 7).ready(), 3u);
}

TEST(RowProgress, ReaderFollowsRowsPublishedByAnotherThread) {
  constexpr uint64_t kTotal = 50;
  RowProgress rows(kTotal, 0);
  std::vector<uint64_t> seen;
  std::future<bool> outcome;
  std::thread producer([&] {
    for (uint64_t n = 5; n <= kTotal; n += 5) {
      usleep(1000);
      rows.publish(n);
    }
  });
  ASSERT_TRUE(ReturnsWithin20s(
      [&] {
        for (uint64_t have = 0; have < kTotal;) {
          uint64_t ready = 0;
          if (!rows.waitBeyond(have, &ready)) return false;
          seen.push_back(ready);
          have = ready;
        }
        return true;
      },
      &outcome));
  producer.join();
  EXPECT_TRUE(outcome.get());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kTotal);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

TEST(RowProgress, AbandonReleasesWaitingReaders) {
  RowProgress rows(100, 0);
  rows.publish(30);
  uint64_t ready[2] = {0, 0};
  std::future<bool> first;
  std::future<bool> second;
  std::thread producer([&] {
    usleep(20 * 1000);
    rows.abandon();
  });
  const bool returned = ReturnsWithin20s([&] { return rows.waitBeyond(30, &ready[0]); }, &first) &&
                        ReturnsWithin20s([&] { return rows.waitBeyond(99, &ready[1]); }, &second);
  producer.join();
  ASSERT_TRUE(returned);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // The rows published before stay final.
  EXPECT_EQ(ready[0], 30u);
  EXPECT_EQ(ready[1], 30u);
  EXPECT_TRUE(rows.abandoned());
}

}  // namespace
