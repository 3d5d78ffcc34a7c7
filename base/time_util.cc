#include "base/time_util.h"

#include <cerrno>

void SleepMs(int32_t ms) {
  if (ms <= 0) return;
  // nanosleep rather than usleep: it takes any number of seconds (usleep may refuse a second or
  // more) and reports the time left when a signal cuts the pause short, so it can resume.
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int64_t GetCurrentTimeMs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_usec) / 1000;
}

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

double MonotonicMsFine() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

timespec DeadlineAfterMs(const timeval& now, int64_t ms) {
  const int64_t nanoseconds = ((ms % 1000) * 1000 + now.tv_usec) * 1000;
  timespec deadline;
  deadline.tv_sec = now.tv_sec + ms / 1000 + nanoseconds / 1000000000;
  deadline.tv_nsec = nanoseconds % 1000000000;
  return deadline;
}
