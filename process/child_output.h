#ifndef PROCESS_CHILD_OUTPUT_H_
#define PROCESS_CHILD_OUTPUT_H_

#include <signal.h>

#include <cstddef>
#include <string>
#include <vector>

// What the forked browser child may use between fork and execv: the launcher has other
// threads, whose locks may be held at the moment of the fork, so the child neither allocates
// nor takes a lock. Its messages are put together on the stack and written with write(2).

// The texts of the errno values, made before the first fork: strerror may allocate or take the
// locale lock.
class ErrnoTexts {
 public:
  ErrnoTexts();
  // Null for values without a text of their own.
  const char* find(int e) const;

 private:
  std::vector<std::string> texts_;
};

// The texts made once for every child of this process.
const ErrnoTexts& TextsForChild();

// A message of at most 512 bytes, written to standard error with as few writes as it takes.
class ChildMessage {
 public:
  void add(const char* text);
  void addNumber(int value);
  // The errno text, or "Unknown error N" for a value without one.
  void addErrnoText(const ErrnoTexts& texts, int e);
  void writeToStderr() const;

 private:
  char text_[512];
  size_t length_ = 0;
};

// Exit status of the child when it cannot be traced or cannot run the browser.
constexpr int kChildFailureStatus = 42;

// Puts every signal that this process catches back to its default action; ignored signals stay
// ignored. Async-signal-safe: for a child forked with every signal blocked, before it unblocks
// them, so that no handler of the parent runs in it.
void ResetCaughtSignals();

// The body of the forked child, forked with every signal blocked. It puts the caught signals
// back to their default actions, restores the signal mask |mask|, then waits on |tracedFd| (the
// read end of a pipe) for the monitor's word: 0 once the monitor has seized it, else the errno
// of the failed seize. Then it runs |path| with |argv|, or explains on standard error why it
// cannot and exits with kChildFailureStatus. Async-signal-safe throughout; it writes to nothing
// of the parent's but the standard error it shares.
[[noreturn]] void RunTracedChild(const char* path, char* const* argv, int tracedFd,
                                 const sigset_t* mask);

#endif  // PROCESS_CHILD_OUTPUT_H_
