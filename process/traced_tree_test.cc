#include "process/traced_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// A child of the calling thread that stops itself under PTRACE_TRACEME, or only pauses.
pid_t ForkChild(bool traced) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (traced) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::raise(SIGSTOP);
    }
    for (;;) ::pause();
  }
  return child;
}

void EndChild(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, __WALL);
}

// The kernel's answer whether a task is the calling thread's own: its tracee or child until its
// end is collected, never another thread's child, never a task that is no one's here.
TEST(TracedByThisThread, OnlyWhatThisThreadTracesOrForkedUntilItsEndIsCollected) {
  EXPECT_FALSE(TracedByThisThread(0));
  EXPECT_FALSE(TracedByThisThread(-1));
  EXPECT_FALSE(TracedByThisThread(1));  // init: not this thread's
  EXPECT_FALSE(TracedByThisThread(::getpid()));

  // A tracee in its signal-delivery stop: the look must leave the stop to be collected.
  const pid_t tracee = ForkChild(true);
  ASSERT_GT(tracee, 0);
  siginfo_t stop{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(tracee), &stop, WSTOPPED | WNOWAIT | __WALL), 0);
  int status = 0;
  EXPECT_TRUE(TracedByThisThread(tracee));
  EXPECT_TRUE(TracedByThisThread(tracee));
  ASSERT_EQ(::waitpid(tracee, &status, WNOHANG | __WALL), tracee) << "the stop was consumed";
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(WSTOPSIG(status), SIGSTOP);
  EndChild(tracee);
  // Collected: the pid may be anyone's now.
  EXPECT_FALSE(TracedByThisThread(tracee));

  // A child that another thread of this process forked is not this thread's while that thread
  // lives (once it ends, its children pass to another thread of the process).
  std::atomic<pid_t> other{0};
  std::atomic<bool> looked{false};
  std::thread forker([&] {
    other.store(ForkChild(false));
    while (!looked.load()) ::usleep(1000);
    EndChild(other.load());
  });
  while (other.load() == 0) ::usleep(1000);
  EXPECT_GT(other.load(), 0);
  EXPECT_FALSE(TracedByThisThread(other.load()));
  looked.store(true);
  forker.join();

  // An untraced child of this thread: its end waits to be collected here, and an exited child
  // stays this thread's until then.
  const pid_t child = ForkChild(false);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(TracedByThisThread(child));
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(TracedByThisThread(child));
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(TracedByThisThread(child));
}

}  // namespace
