#ifndef BASE_TIME_UTIL_H_
#define BASE_TIME_UTIL_H_

#include <sys/time.h>
#include <time.h>

#include <cstdint>

// Pauses the calling thread for |ms| milliseconds; zero or a negative number returns at once.
// A signal that interrupts the pause does not shorten it.
void SleepMs(int32_t ms);

// Wall-clock time in milliseconds since the Unix epoch (whole seconds times 1000 plus the
// microseconds divided by 1000, rounded down). Follows changes of the system clock.
int64_t GetCurrentTimeMs();

// Milliseconds of CLOCK_MONOTONIC, for time-outs and ages: never set back with the system clock.
int64_t MonotonicMs();

// The same clock with the fraction of a millisecond, for measuring short spans.
double MonotonicMsFine();

// The absolute real-time deadline |ms| milliseconds after |now|, with the microseconds carried
// into the seconds.
timespec DeadlineAfterMs(const timeval& now, int64_t ms);

#endif  // BASE_TIME_UTIL_H_
