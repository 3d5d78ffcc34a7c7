/*
 * Repeats write(2) from where the last call stopped; a result of 0 counts as failure.
 */
#include "base/write_all.h"

#include <unistd.h>

#include "base/retry_on_eintr.h"

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, data, size); });
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
