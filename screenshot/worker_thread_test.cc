#include "screenshot/worker_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

TEST(WorkerThread, RunsEachWorkOnOneOtherThreadInOrder) {
  WorkerThread worker;
  worker.wait();  // nothing handed over yet
  std::vector<int> done;
  std::vector<pthread_t> threads;
  for (int i = 0; i < 50; ++i) {
    // No wait() in between: run() waits for the previous work itself.
    ASSERT_TRUE(worker.run([&done, &threads, i] {
      done.push_back(i);
      threads.push_back(pthread_self());
    }));
  }
  worker.wait();
  ASSERT_EQ(done.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(done[static_cast<size_t>(i)], i);
  for (pthread_t thread : threads) {
    EXPECT_TRUE(pthread_equal(thread, threads[0]));
    EXPECT_FALSE(pthread_equal(thread, pthread_self()));
  }
}

TEST(WorkerThread, DestructionFinishesHandedOverWorkAndJoins) {
  bool finished = false;
  {
    WorkerThread worker;
    ASSERT_TRUE(worker.run([&finished] {
      usleep(20 * 1000);
      finished = true;
    }));
  }
  EXPECT_TRUE(finished);
  // A worker that never ran anything has no thread to join.
  { WorkerThread idle; }
}

}  // namespace
