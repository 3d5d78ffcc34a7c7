#include "base/dump_request.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

void OnUsr1(int) { RequestDump(); }

// A request raised by a signal handler, on any thread, wakes a thread that waits for it, and a
// waiter that has not seen the latest count returns at once: no request is lost between the
// look at the count and the wait.
TEST(DumpRequest, HandlerWakesTheWaiterAndNoRequestIsLost) {
  struct sigaction action;
  struct sigaction before;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnUsr1;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);

  const uint32_t start = DumpRequestCount();
  uint32_t woken = start;
  std::thread waiter([&] { woken = WaitForDumpRequest(start); });
  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);  // handled here, not on the waiter
  waiter.join();
  EXPECT_EQ(woken, start + 1);

  RequestDump();
  RequestDump();
  EXPECT_EQ(DumpRequestCount(), start + 3);
  EXPECT_EQ(WaitForDumpRequest(start + 1), start + 3);  // missed ones: returns at once

  // A waiter told to stop returns without a request.
  std::atomic<bool> stop{false};
  uint32_t ended = 0;
  std::thread stopped([&] { ended = WaitForDumpRequest(start + 3, &stop); });
  stop.store(true);
  WakeDumpRequestWaiters();
  stopped.join();
  EXPECT_EQ(ended, start + 3);
  sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
