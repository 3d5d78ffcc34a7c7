#include "base/dump_request.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace {

// The futex word: the kernel compares and wakes on its 32 bits, which std::atomic of a 32-bit
// integer lays out as a plain integer.
std::atomic<uint32_t> g_requests{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

uint32_t* FutexWord() { return reinterpret_cast<uint32_t*>(&g_requests); }

}  // namespace

void RequestDump() {
  const int savedErrno = errno;
  g_requests.fetch_add(1);
  ::syscall(SYS_futex, FutexWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  errno = savedErrno;
}

uint32_t DumpRequestCount() { return g_requests.load(); }

uint32_t WaitForDumpRequest(uint32_t seen) {
  for (;;) {
    const uint32_t now = g_requests.load();
    if (now != seen) return now;
    // Returns at once when the word is no longer |seen| (EAGAIN), on a wake, or on a signal.
    ::syscall(SYS_futex, FutexWord(), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
}
