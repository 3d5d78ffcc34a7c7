/*
 * Reads files through plain descriptors, either looping to the end into a growing string or
 * filling a caller's buffer once.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/retry_on_eintr.h"

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
    // End of file and an error both stop here, so a failure midway returns the part already read.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

ssize_t ReadSmallFile(const std::string& path, char* text, size_t size) {
  // With 0, size - 1 would wrap round to a huge count.
  if (size == 0) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t length = RetryOnEintr([&] { return ::read(fd, text, size - 1); });
  ::close(fd);
  if (length < 0) return -1;
  text[length] = '\0';
  return length;
}

std::string Chomped(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}
