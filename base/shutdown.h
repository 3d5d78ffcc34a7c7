#ifndef BASE_SHUTDOWN_H_
#define BASE_SHUTDOWN_H_

#include <cstdint>

// A process-wide request to end the launcher, raised from a signal handler (SIGTERM, SIGINT,
// SIGHUP) and seen by every wait that may block for long: a socket read, the pause between
// connection attempts, a screenshot budget, the wait for a stopping browser. Such a wait puts
// ShutdownFd() into its poll set (or uses SleepUnlessShutdown) and returns early once it is
// readable; the caller then unwinds as it does when the driver goes away.

// Records the request. The first signal number is kept; later requests change nothing but are
// counted. Async-signal-safe: only an atomic store and a write(2) to an eventfd.
void RequestShutdown(int signo);

// True once RequestShutdown has been called.
bool ShutdownRequested();

// The signal number of the first request, or 0 while there has been none.
int ShutdownSignal();

// How many times RequestShutdown has been called since the start (or the last reset).
int ShutdownRequestCount();

// A descriptor that polls readable (POLLIN) from the first request on; it is never drained, so
// every waiter sees it. Close-on-exec; do not read or close it.
int ShutdownFd();

// Pauses for |ms| milliseconds, or less when a shutdown is requested before or during the
// pause. Returns true when the whole pause passed, false when it ended for a shutdown.
bool SleepUnlessShutdown(int32_t ms);

// Forgets the request, for tests that raise one and then go on.
void ResetShutdownForTest();

#endif  // BASE_SHUTDOWN_H_
