#include "base/shutdown.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/time_util.h"

namespace {

// Created during static initialisation, before main installs any handler, so that
// RequestShutdown never has to create it from a signal handler.
const int g_shutdownFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
std::atomic<int> g_signal{0};
std::atomic<int> g_requests{0};
// Set by the first request; a signal number of 0 (a request made by code, not by a signal)
// still counts as a request.
std::atomic<bool> g_requested{false};

}  // namespace

void RequestShutdown(int signo) {
  const int savedErrno = errno;
  int expected = 0;
  g_signal.compare_exchange_strong(expected, signo);
  g_requests.fetch_add(1);
  g_requested.store(true);
  if (g_shutdownFd >= 0) {
    const uint64_t one = 1;
    // A full counter (EAGAIN) still leaves the descriptor readable, which is all that matters.
    ssize_t ignored = write(g_shutdownFd, &one, sizeof(one));
    (void)ignored;
  }
  errno = savedErrno;
}

bool ShutdownRequested() { return g_requested.load(); }

int ShutdownSignal() { return g_signal.load(); }

int ShutdownRequestCount() { return g_requests.load(); }

int ShutdownFd() {
  if (g_shutdownFd < 0) std::abort();  // no eventfd: the process cannot be ended cleanly
  return g_shutdownFd;
}

bool SleepUnlessShutdown(int32_t ms) {
  const int64_t end = MonotonicMs() + (ms > 0 ? ms : 0);
  for (;;) {
    if (ShutdownRequested()) return false;
    const int64_t left = end - MonotonicMs();
    if (left <= 0) return true;
    pollfd fd{ShutdownFd(), POLLIN, 0};
    // EINTR: a signal arrived, possibly the shutdown itself; the loop looks again.
    poll(&fd, 1, static_cast<int>(left));
  }
}

void ResetShutdownForTest() {
  uint64_t count = 0;
  ssize_t ignored = read(ShutdownFd(), &count, sizeof(count));
  (void)ignored;
  g_signal.store(0);
  g_requests.store(0);
  g_requested.store(false);
}
