#ifndef PROTOCOL_TIME_UTIL_H_
#define PROTOCOL_TIME_UTIL_H_

#include <cstdint>

// Pauses the calling thread for |ms| milliseconds; zero or a negative number returns at once.
// A signal that interrupts the pause does not shorten it.
void SleepMs(int32_t ms);

// Wall-clock time in milliseconds since the Unix epoch (whole seconds times 1000 plus the
// microseconds divided by 1000, rounded down). Follows changes of the system clock.
int64_t GetCurrentTimeMs();

#endif  // PROTOCOL_TIME_UTIL_H_
