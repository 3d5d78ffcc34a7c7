#include "process/traced_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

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

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The answer for a thread and a process of every kind of relation: this process and its own
// threads, another process and its threads, a task that has gone, ids that name no task.
TEST(IsThreadOf, TellsTheThreadsOfAProcessFromEveryOtherTask) {
  // A thread of this process that stays until it is told to go.
  std::mutex lock;
  std::condition_variable changed;
  pid_t worker = 0;
  bool done = false;
  std::thread thread([&] {
    std::unique_lock<std::mutex> held(lock);
    worker = ThisThread();
    changed.notify_all();
    changed.wait(held, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return worker != 0; });
  }
  const pid_t self = ::getpid();
  const pid_t child = ForkChild(false);
  ASSERT_GT(child, 0);
  // A child that has ended and been collected: its id names no task (until it comes round).
  const pid_t gone = ForkChild(false);
  ASSERT_GT(gone, 0);
  EndChild(gone);

  struct Case {
    pid_t tgid;
    pid_t tid;
    bool thread;
  };
  const std::vector<Case> cases = {
      {self, self, true},     {self, ThisThread(), true}, {self, worker, true},
      {child, child, true},   {self, child, false},       {child, self, false},
      {child, worker, false}, {worker, worker, false},    {self, gone, false},
      {gone, gone, false},    {0, self, false},           {self, 0, false},
      {-1, self, false},      {self, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsThreadOf(c.tgid, c.tid), c.thread) << c.tgid << " " << c.tid;
  }
  // The same as the task directories of /proc tell, for every thread of this process.
  const std::set<std::string> names = DirectoryEntries("/proc/self/task");
  ASSERT_GE(names.size(), 2U);
  for (const std::string& name : names) {
    const auto tid = static_cast<pid_t>(std::stol(name));
    EXPECT_TRUE(IsThreadOf(self, tid)) << tid;
    EXPECT_FALSE(IsThreadOf(child, tid)) << tid;
  }
  EndChild(child);
  {
    std::lock_guard<std::mutex> held(lock);
    done = true;
  }
  changed.notify_all();
  thread.join();
}

// A thread of a process that the caller may not signal is a thread all the same: the kernel says
// EPERM only once it has found the thread in that process.
TEST(IsThreadOf, ATaskThatMayNotBeSignalledIsStillTold) {
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Another user than this process's owner, when there is one to become.
    if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    if (::kill(self, 0) == 0) ::_exit(4);  // it may signal this process: nothing to test
    ::_exit(IsThreadOf(self, self) && !IsThreadOf(self, ::getpid()) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) {
    GTEST_SKIP() << "no other user to look from";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a thread that may not be signalled was taken for none";
}

}  // namespace
