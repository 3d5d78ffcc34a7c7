#ifndef TESTING_FD_CAPTURE_H_
#define TESTING_FD_CAPTURE_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Test support: redirects one descriptor (1 or 2) into a temporary file until finish() returns what
// was written. Assertions must run after finish(), since the test framework itself prints to fd 1.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    char path[] = "/tmp/fd_capture_XXXXXX";
    file_ = ::mkostemp(path, O_CLOEXEC);
    if (file_ >= 0) ::unlink(path);
    if (saved_ >= 0 && file_ >= 0) ::dup2(file_, fd_);
  }
  ~FdCapture() { finish(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  std::string finish() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    if (file_ >= 0) {
      char buf[4096];
      ssize_t n;
      ::lseek(file_, 0, SEEK_SET);
      while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      ::close(file_);
      file_ = -1;
    }
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

#endif  // TESTING_FD_CAPTURE_H_
