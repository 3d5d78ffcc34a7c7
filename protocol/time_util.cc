#include "protocol/time_util.h"

#include <sys/time.h>
#include <time.h>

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
