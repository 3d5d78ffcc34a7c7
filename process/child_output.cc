#include "process/child_output.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/retry_on_eintr.h"
#include "base/write_all.h"

namespace {

// errno values 0..EHWPOISON have texts of their own; others print as "Unknown error N".
constexpr int kErrnoTextCount = 134;

}  // namespace

ErrnoTexts::ErrnoTexts() {
  texts_.reserve(kErrnoTextCount);
  for (int e = 0; e < kErrnoTextCount; ++e) {
    char scratch[128];
    // The GNU strerror_r returns the text, which need not be in |scratch|.
    texts_.emplace_back(strerror_r(e, scratch, sizeof scratch));
  }
}

const char* ErrnoTexts::find(int e) const {
  return e >= 0 && e < kErrnoTextCount ? texts_[static_cast<size_t>(e)].c_str() : nullptr;
}

const ErrnoTexts& TextsForChild() {
  static const ErrnoTexts texts;
  return texts;
}

void ChildMessage::add(const char* text) {
  while (*text != '\0' && length_ < sizeof text_) text_[length_++] = *text++;
}

void ChildMessage::addNumber(int value) {
  char digits[12];
  int count = 0;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : value;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) add("-");
  while (count > 0 && length_ < sizeof text_) text_[length_++] = digits[--count];
}

void ChildMessage::addErrnoText(const ErrnoTexts& texts, int e) {
  const char* text = texts.find(e);
  if (text != nullptr) {
    add(text);
  } else {
    add("Unknown error ");
    addNumber(e);
  }
}

void ChildMessage::writeToStderr() const { WriteAll(STDERR_FILENO, text_, length_); }

void ResetCaughtSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction action;
    if (::sigaction(signal, nullptr, &action) != 0) continue;  // a number the C library keeps
    if ((action.sa_flags & SA_SIGINFO) == 0 &&
        (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)) {
      continue;
    }
    struct sigaction reset;
    std::memset(&reset, 0, sizeof reset);
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    ::sigaction(signal, &reset, nullptr);
  }
}

void RunTracedChild(const char* path, char* const* argv, int tracedFd, const sigset_t* mask) {
  ResetCaughtSignals();
  ::pthread_sigmask(SIG_SETMASK, mask, nullptr);
  const ErrnoTexts& texts = TextsForChild();
  ChildMessage message;
  // The monitor seizes the child while it waits here, so that the execv below is already
  // traced. A pipe that closes without a word means the monitor could not tell: treat it as a
  // failed trace, since running untraced would lose every crash.
  int error = EIO;
  size_t got = 0;
  char* into = reinterpret_cast<char*>(&error);
  while (got < sizeof error) {
    const ssize_t n =
        RetryOnEintr([&] { return ::read(tracedFd, into + got, sizeof error - got); });
    if (n <= 0) {
      error = EIO;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(tracedFd);
  if (error != 0) {
    message.add("Unable to trace binary: ");
    message.addErrnoText(texts, error);
    message.add("\n");
    message.writeToStderr();
    ::_exit(kChildFailureStatus);
  }
  ::execv(path, argv);
  error = errno;
  message.add("Error starting Ruvex: ");
  message.addErrnoText(texts, error);
  message.add(" (");
  message.addNumber(error);
  message.add(")!\n");
  message.writeToStderr();
  ::_exit(kChildFailureStatus);
}
