#ifndef TESTING_CHILD_WAIT_H_
#define TESTING_CHILD_WAIT_H_

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "base/time_util.h"

// Waits of the tests for what their children do.

// Polls |condition| until it holds, every |everyMs|; false when it still does not hold after
// |limitMs|, a limit that only guards against a hang.
inline bool WaitFor(const std::function<bool()>& condition, int64_t limitMs = 20000,
                    int everyMs = 10) {
  const int64_t limit = MonotonicMs() + limitMs;
  while (!condition()) {
    if (MonotonicMs() > limit) return false;
    SleepMs(everyMs);
  }
  return true;
}

// Reaped, not merely dead: a zombie still answers the null signal.
inline bool IsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits for a pid file of the crash helper; -1 when none appears.
inline pid_t ReadPidFile(const std::string& path) {
  pid_t pid = -1;
  WaitFor([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

#endif  // TESTING_CHILD_WAIT_H_
