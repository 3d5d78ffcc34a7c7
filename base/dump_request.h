#ifndef BASE_DUMP_REQUEST_H_
#define BASE_DUMP_REQUEST_H_

#include <cstdint>

// Process-wide requests for a dump of the running browser, raised from a signal handler
// (SIGUSR1) and carried out by whoever watches the browser. Requests are counted; a watcher
// that has seen the first N of them acts on every later one at least once.

// Records one request and wakes every WaitForDumpRequest. Async-signal-safe: an atomic
// increment and a futex wake.
void RequestDump();

// How many requests there have been since the start.
uint32_t DumpRequestCount();

// Blocks until the count differs from |seen|, and returns it. Meant for a thread of its own.
uint32_t WaitForDumpRequest(uint32_t seen);

#endif  // BASE_DUMP_REQUEST_H_
