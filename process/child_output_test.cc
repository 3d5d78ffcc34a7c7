#include "process/child_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

int g_markFd = -1;

void WriteMark(int) {
  const char mark = 'h';
  (void)!::write(g_markFd, &mark, 1);
}

// A child forked with the parent's handlers must not run them: once the caught signals are back
// at their defaults, a signal that was blocked across the fork ends the child by its default
// action when it is unblocked, and writes nothing to the parent's descriptor. Ignored signals
// stay ignored, as they do across execve.
TEST(ChildOutput, ChildResetsCaughtSignalsBeforeItUnblocksThem) {
  int marks[2];
  ASSERT_EQ(::pipe(marks), 0);
  g_markFd = marks[1];
  struct sigaction handler;
  std::memset(&handler, 0, sizeof handler);
  handler.sa_handler = WriteMark;
  struct sigaction hupBefore;
  struct sigaction pipeBefore;
  ASSERT_EQ(::sigaction(SIGHUP, &handler, &hupBefore), 0);
  ASSERT_EQ(::signal(SIGPIPE, SIG_IGN) != SIG_ERR, true);
  ::sigaction(SIGPIPE, nullptr, &pipeBefore);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t child = ::fork();
  if (child == 0) {
    ::raise(SIGHUP);  // pending while blocked
    ResetCaughtSignals();
    struct sigaction pipe;
    ::sigaction(SIGPIPE, nullptr, &pipe);
    if (pipe.sa_handler != SIG_IGN) ::_exit(3);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::_exit(4);  // not reached: the SIGHUP ends the child
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  ::close(marks[1]);
  char mark = 0;
  EXPECT_EQ(::read(marks[0], &mark, 1), 0) << "the parent's handler ran in the child";
  ::close(marks[0]);
  ::sigaction(SIGHUP, &hupBefore, nullptr);
  ::sigaction(SIGPIPE, &pipeBefore, nullptr);
}

}  // namespace
