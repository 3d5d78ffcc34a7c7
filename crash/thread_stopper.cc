/*
 * Interrupts the threads of a traced process and sorts what each one reports: the stop that
 * answers the interrupt goes to toResume_, everything else to queued_ for the tracer. stopAll()
 * polls a waiting list that shrinks as threads report and grows when collect() learns of a newborn
 * one. interrupted_ keeps a thread from being interrupted twice, and resumeAll() lets go only of
 * what is in toResume_.
 */
#include "crash/thread_stopper.h"

#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "base/time_util.h"

namespace {

bool IsStopSignal(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

void PauseBriefly() {
  const timespec pause{0, 50000};
  ::nanosleep(&pause, nullptr);
}

bool Contains(const std::vector<pid_t>& tids, pid_t tid) {
  return std::find(tids.begin(), tids.end(), tid) != tids.end();
}

}  // namespace

std::vector<pid_t> ThreadsOf(pid_t pid) {
  std::vector<pid_t> tids;
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return tids;
  while (const dirent* entry = ::readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (tid > 0 && end != nullptr && *end == '\0') tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(tasks);
  std::sort(tids.begin(), tids.end());
  return tids;
}

ThreadStopper::ThreadStopper(pid_t pid, pid_t held, Options options)
    : pid_(pid), held_(held), options_(std::move(options)) {}

ThreadStopper::~ThreadStopper() { resumeAll(); }

void ThreadStopper::interrupt(pid_t tid) {
  // A thread may have ended since it was listed; the call then fails and it stays out of
  // interrupted_, which is how callers learn not to wait for it.
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) interrupted_.push_back(tid);
}

void ThreadStopper::collect(pid_t tid, int status, std::vector<pid_t>* waiting) {
  if (!WIFSTOPPED(status)) {  // it ended before it could stop
    queued_.push_back({tid, status});
    return;
  }
  stopped_.push_back(tid);
  // The ptrace event sits above the low 16 bits: 0x80057f is SIGTRAP with event 0x80,
  // PTRACE_EVENT_STOP.
  const int event = status >> 16;
  const bool started = !options_.isStarted || options_.isStarted(tid);
  if (event == PTRACE_EVENT_STOP && started) {
    // A group stop carries its stop signal, a plain interrupt SIGTRAP. PTRACE_CONT would set a
    // thread running out of a group stop, so the difference is kept for resumeAll().
    toResume_.push_back({tid, IsStopSignal(WSTOPSIG(status))});
    return;
  }
  queued_.push_back({tid, status});
  if (event == PTRACE_EVENT_CLONE) {
    unsigned long born = 0;
    ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &born);
    const pid_t thread = static_cast<pid_t>(born);
    const std::vector<pid_t> threads = ThreadsOf(pid_);
    // A thread of this process (not a process of its own) must be held too.
    if (thread > 0 && Contains(threads, thread) && !Contains(interrupted_, thread)) {
      interrupt(thread);
      if (Contains(interrupted_, thread)) waiting->push_back(thread);
    }
  }
}

void ThreadStopper::interruptOthers(std::vector<pid_t>* waiting) {
  for (pid_t tid : ThreadsOf(pid_)) {
    if (tid == held_ || Contains(interrupted_, tid)) continue;
    interrupt(tid);
    if (Contains(interrupted_, tid)) waiting->push_back(tid);
  }
}

bool ThreadStopper::collectRound(std::vector<pid_t>* waiting) {
  bool any = false;
  // Indexed, since collect() may append to the list and so move its storage. After an erase the
  // next thread sits at i, so i advances only past a thread that still waits.
  for (size_t i = 0; i < waiting->size();) {
    int status = 0;
    const pid_t tid = (*waiting)[i];
    const pid_t got = ::waitpid(tid, &status, __WALL | WNOHANG);
    if (got == 0 || (got < 0 && errno == EINTR)) {
      ++i;
      continue;
    }
    waiting->erase(waiting->begin() + static_cast<std::ptrdiff_t>(i));
    any = true;
    // A failed wait, such as one with ECHILD, drops the thread without a status.
    if (got == tid) collect(tid, status, waiting);
  }
  return any;
}

const std::vector<pid_t>& ThreadStopper::stopAll() {
  stopped_.clear();
  if (held_ > 0) stopped_.push_back(held_);
  std::vector<pid_t> waiting;
  interruptOthers(&waiting);
  const int64_t deadline = MonotonicMs() + options_.boundMs;
  bool rescanned = false;
  for (;;) {
    const bool any = collectRound(&waiting);
    if (waiting.empty()) {
      // Threads born before the interrupts whose clone the tracer has not collected yet are in
      // the task list by now: one more look picks them up.
      if (rescanned) break;
      rescanned = true;
      interruptOthers(&waiting);
      continue;
    }
    // Checked after a round, so even a bound of 0 polls each waiting thread once.
    if (MonotonicMs() >= deadline) break;
    if (!any) PauseBriefly();
  }
  return stopped_;
}

void ThreadStopper::resumeAll() {
  for (const ToResume& thread : toResume_) {
    if (thread.listen) {
      ::ptrace(PTRACE_LISTEN, thread.tid, nullptr, nullptr);
    } else {
      ::ptrace(PTRACE_CONT, thread.tid, nullptr, nullptr);
    }
  }
  toResume_.clear();
}
