#ifndef BASE_DUMP_REQUEST_H_
#define BASE_DUMP_REQUEST_H_

#include <atomic>
#include <cstdint>

// Process-wide requests for a dump of the running browser, raised from a signal handler
// (SIGUSR1) and carried out by whoever watches the browser. Requests are counted; a watcher
// that has seen the first N of them acts on every later one at least once.

// Records one request and wakes every WaitForDumpRequest. Async-signal-safe: an atomic
// increment and a futex wake.
void RequestDump();

// How many requests there have been since the start.
uint32_t DumpRequestCount();

// Blocks until the count differs from |seen|, or until |stop| (when not null) is set and
// WakeDumpRequestWaiters called; returns the count. Meant for a thread of its own.
uint32_t WaitForDumpRequest(uint32_t seen, const std::atomic<bool>* stop = nullptr);

// Wakes every WaitForDumpRequest to look at its |stop| flag again.
void WakeDumpRequestWaiters();

#endif  // BASE_DUMP_REQUEST_H_
