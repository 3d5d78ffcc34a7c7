#include "base/dump_request.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace {

std::atomic<uint32_t> g_requests{0};
// The futex word, changed by every request and every wake: a waiter that read it before either
// finds it changed when it enters the wait, so no wake-up falls between its look and its wait.
// The kernel compares and wakes on its 32 bits, which std::atomic of a 32-bit integer lays out
// as a plain integer.
std::atomic<uint32_t> g_wakeups{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

uint32_t* FutexWord() { return reinterpret_cast<uint32_t*>(&g_wakeups); }

void WakeAll() {
  g_wakeups.fetch_add(1);
  ::syscall(SYS_futex, FutexWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void RequestDump() {
  const int savedErrno = errno;
  g_requests.fetch_add(1);
  WakeAll();
  errno = savedErrno;
}

uint32_t DumpRequestCount() { return g_requests.load(); }

uint32_t WaitForDumpRequest(uint32_t seen, const std::atomic<bool>* stop) {
  for (;;) {
    const uint32_t wakeups = g_wakeups.load();
    const uint32_t now = g_requests.load();
    if (now != seen || (stop != nullptr && stop->load())) return now;
    // Returns at once when the word has changed since (EAGAIN), on a wake, or on a signal.
    ::syscall(SYS_futex, FutexWord(), FUTEX_WAIT_PRIVATE, wakeups, nullptr, nullptr, 0);
  }
}

void WakeDumpRequestWaiters() {
  const int savedErrno = errno;
  WakeAll();
  errno = savedErrno;
}
