/*
 * Tests the shutdown request as its waiters see it: through the flag, the first signal number, the
 * count, the descriptor and a pause that ends early. All of that state is global to the process,
 * so the fixture resets it around each test. Requests are raised directly, from a second thread
 * and from a real signal handler.
 */
#include "base/shutdown.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace {

// A time-out of 0 makes poll only look, and nothing is read, so the check leaves the descriptor as
// it was.
bool FdReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetShutdownForTest(); }
  void TearDown() override { ResetShutdownForTest(); }
};

TEST_F(ShutdownTest, FirstSignalIsKeptAndEveryRequestCounted) {
  EXPECT_FALSE(ShutdownRequested());
  EXPECT_EQ(ShutdownSignal(), 0);
  EXPECT_FALSE(FdReadable(ShutdownFd()));

  RequestShutdown(SIGTERM);
  // The signal number is stored only while it is still 0, so SIGINT raises the count but does not
  // displace SIGTERM.
  RequestShutdown(SIGINT);
  EXPECT_TRUE(ShutdownRequested());
  EXPECT_EQ(ShutdownSignal(), SIGTERM);
  EXPECT_EQ(ShutdownRequestCount(), 2);
  // Readable for every waiter, however many have looked.
  EXPECT_TRUE(FdReadable(ShutdownFd()));
  EXPECT_TRUE(FdReadable(ShutdownFd()));

  ResetShutdownForTest();
  EXPECT_FALSE(ShutdownRequested());
  EXPECT_FALSE(FdReadable(ShutdownFd()));
}

TEST_F(ShutdownTest, RequestWithoutSignalNumberStillCounts) {
  RequestShutdown(0);
  EXPECT_TRUE(ShutdownRequested());
  EXPECT_EQ(ShutdownSignal(), 0);
  // The request is already there, so the pause ends before its first poll.
  EXPECT_FALSE(SleepUnlessShutdown(10000));
}

TEST_F(ShutdownTest, SleepRunsItsWholeTimeWithoutRequest) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepUnlessShutdown(50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(SleepUnlessShutdown(0));
  // A negative time is taken as 0.
  EXPECT_TRUE(SleepUnlessShutdown(-5));
}

TEST_F(ShutdownTest, RequestFromAnotherThreadEndsTheSleep) {
  std::thread requester([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RequestShutdown(SIGHUP);
  });
  const auto start = std::chrono::steady_clock::now();
  const bool whole = SleepUnlessShutdown(60000);
  const auto waited = std::chrono::steady_clock::now() - start;
  requester.join();
  EXPECT_FALSE(whole);
  // Far below the minute asked for: the request, not the time, ended the pause.
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(ShutdownSignal(), SIGHUP);
}

TEST_F(ShutdownTest, RequestFromSignalHandlerEndsTheSleep) {
  struct sigaction action {};
  action.sa_handler = RequestShutdown;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // Taken before the second thread starts, so that the signal is aimed at the thread that sleeps.
  // The handler runs there and interrupts its poll, after which the loop finds the request.
  const pthread_t sleeper = pthread_self();
  std::thread signaller([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(sleeper, SIGUSR1);
  });
  const bool whole = SleepUnlessShutdown(60000);
  signaller.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_FALSE(whole);
  EXPECT_EQ(ShutdownSignal(), SIGUSR1);
}

}  // namespace
