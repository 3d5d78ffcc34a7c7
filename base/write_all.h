#ifndef BASE_WRITE_ALL_H_
#define BASE_WRITE_ALL_H_

#include <cstddef>
#include <string>

// Writes all |size| bytes at |data| to |fd| with plain write(2), going on after short writes
// and EINTR. True when every byte was written; false at the first other error. Allocates
// nothing and is async-signal-safe, so a forked child may use it before it execs.
bool WriteAll(int fd, const char* data, size_t size);

// The same for a whole string.
inline bool WriteAll(int fd, const std::string& text) {
  return WriteAll(fd, text.data(), text.size());
}

#endif  // BASE_WRITE_ALL_H_
