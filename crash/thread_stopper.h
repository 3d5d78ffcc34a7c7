#ifndef CRASH_THREAD_STOPPER_H_
#define CRASH_THREAD_STOPPER_H_

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

// A wait status that a task reported while the tracer was busy with something else, to be
// handled later as if waitpid had just returned it.
struct QueuedStatus {
  pid_t tid = 0;
  int status = 0;
};

// Brings every thread of a traced process into a ptrace stop while one of its threads is held
// in a stop already, so that all of them can be read at one moment, and puts them back as they
// would have been. The calling thread must be the tracer of every thread of the process, each
// of them seized (auto-attached tasks are).
//
// Each other thread gets a PTRACE_INTERRUPT and is waited for on its own thread id. A thread
// that answers with the stop of the interrupt is resumed by resumeAll() (held with
// PTRACE_LISTEN when it was in a group stop). Whatever else a thread reports first (a signal,
// a clone, its exit, the first stop of a new thread) is queued for the tracer's normal handling
// and the thread is left in that stop; the interrupt then still comes later, as a stop of its
// own. A thread born meanwhile is interrupted and waited for too.
class ThreadStopper {
 public:
  struct Options {
    // How long to wait for all threads to stop; threads that have not stopped by then are
    // left out of the stopped set (their interrupt stop is queued when it comes later).
    int64_t boundMs = 200;
    // Whether the tracer has seen the first stop of |tid| (auto-attached tasks make one). The
    // interrupt stop of a task not started yet may be that first stop: it is queued.
    std::function<bool(pid_t)> isStarted;
  };

  // |held| 0: no thread is held yet (a running process); every thread is interrupted.
  ThreadStopper(pid_t pid, pid_t held, Options options);
  // Resumes what resumeAll() has not.
  ~ThreadStopper();
  ThreadStopper(const ThreadStopper&) = delete;
  ThreadStopper& operator=(const ThreadStopper&) = delete;

  // Interrupts and waits for every thread of the process but |held|. Returns the threads held
  // in a ptrace stop afterwards, |held| first (when there is one).
  const std::vector<pid_t>& stopAll();

  // Resumes the threads that stopped only for the interrupt. The queued statuses stay queued.
  void resumeAll();

  // The statuses collected on the way, in the order they came, for the tracer to handle.
  std::deque<QueuedStatus>& queued() { return queued_; }

 private:
  void interrupt(pid_t tid);
  // Interrupts every thread of the process not interrupted yet but the held one; adds them to
  // |waiting|.
  void interruptOthers(std::vector<pid_t>* waiting);
  // One non-blocking wait for each thread of |waiting|; those that reported leave it. True
  // when any did.
  bool collectRound(std::vector<pid_t>* waiting);
  // Handles what waitpid reported for |tid|; adds a clone's new thread to |waiting|.
  void collect(pid_t tid, int status, std::vector<pid_t>* waiting);

  const pid_t pid_;
  const pid_t held_;
  Options options_;
  std::vector<pid_t> stopped_;
  // Threads that stopped only for the interrupt, and whether they were listening (group stop).
  struct ToResume {
    pid_t tid;
    bool listen;
  };
  std::vector<ToResume> toResume_;
  std::vector<pid_t> interrupted_;
  std::deque<QueuedStatus> queued_;
};

// The thread ids of process |pid| from /proc/<pid>/task; empty when it cannot be read.
std::vector<pid_t> ThreadsOf(pid_t pid);

#endif  // CRASH_THREAD_STOPPER_H_
