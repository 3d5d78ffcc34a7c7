#ifndef PROCESS_BROWSER_MONITOR_H_
#define PROCESS_BROWSER_MONITOR_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "process/crash_dump.h"
#include "process/crashlog.h"
#include "process/process.h"
#include "process/traced_tree.h"

// Where the monitor reports what it saw of the browser. Called on the monitor thread.
class MonitorReport {
 public:
  virtual ~MonitorReport() = default;
  // The browser has passed its first stop (the trap of its execv) and runs.
  virtual void running() = 0;
  // The browser's main process ended with |code| (exit status or signal number).
  virtual void exited(int32_t code) = 0;
  // The browser can no longer be watched.
  virtual void lost() = 0;
  // A thread of the browser's main process stopped on a crash signal; the log (or none) goes
  // out with the state that tells of it. The tree is killed right after.
  virtual void crashed(ProcessState state, std::unique_ptr<CrashlogBuffer> log) = 0;
};

// The supervision of one seized browser and everything it starts, on the monitor thread that
// is their tracer. One switch over what waitpid reports, one step per kind of stop:
//
//   exit of the browser's main process       -> exited, then the tree is ended
//   crash signal on a thread of the browser  -> crash log for that thread, crashed, tree ended
//   crash signal on a helper's thread        -> its look kept, the signal delivered; a WARNING
//                                               line once the helper dies of that signal
//   first stop of a new task, event stops    -> resumed
//   group stop (SIGSTOP, SIGTSTP, ...)       -> held with PTRACE_LISTEN until SIGCONT
//   any other signal                         -> delivered unchanged (SIGTRAP of the browser's
//                                               own process is swallowed)
class BrowserMonitor {
 public:
  // |browser| must already be seized by the calling thread with TraceOptions(). |taskCount|
  // follows the number of traced tasks (any thread may read it) and must outlive the monitor.
  // Once |release| is set and the monitor's wait is interrupted by a signal, the monitor lets
  // the whole tree go (see run()); |release| must outlive the monitor too.
  BrowserMonitor(pid_t browser, MonitorReport& report, std::atomic<size_t>& taskCount,
                 const std::atomic<bool>& release);
  BrowserMonitor(const BrowserMonitor&) = delete;
  BrowserMonitor& operator=(const BrowserMonitor&) = delete;

  // The options the browser is seized with: every thread and every child traced from its first
  // instruction, execve reported; with |killOnExit| the tree dies with its tracer.
  static long TraceOptions(bool killOnExit, bool traceTree);

  // Watches until the browser's main process has ended and nothing of its tree is left, or until
  // a release is asked for: then every task is detached and runs on untraced.
  void run();

 private:
  enum class Next { kWatch, kEnd };
  Next onExit(pid_t tid, int status);
  Next onStop(pid_t tid, int status);
  Next onSignal(pid_t tid, int signal);
  // Brings every task into a ptrace stop and detaches it, handing on the signal of a
  // signal-delivery stop, so that no signal in flight (a terminal's Ctrl-C that reached the
  // whole group) is lost as it would be if the tracer simply went away. Gives up on tasks that
  // do not stop within a bound; the kernel detaches those when the launcher exits.
  void releaseAll();
  // For the release: detaches the tasks whose stops were collected while a dump was written
  // (they are in those stops already) and moves them from |held| to |released|.
  void detachQueued(std::set<pid_t>* held, std::set<pid_t>* released);
  // The minidump of process |tgid| at the crash stop of its thread |tid|; its path, or empty.
  std::string dumpOf(pid_t tgid, pid_t tid);

  // How often, and when last (CLOCK_MONOTONIC ms), the first frames of each helper were read:
  // unwinding costs milliseconds, and a helper whose own handler deals with faults (bounds
  // checks of a JavaScript engine) may stop on SIGSEGV many times a second.
  struct FramesReads {
    int count = 0;
    int64_t lastMs = 0;
  };
  std::unordered_map<pid_t, FramesReads> framesReads_;
  MonitorReport& report_;
  TracedTree tree_;
  const std::atomic<bool>& release_;
  bool running_ = false;
  CrashDumper dumps_;
  // Statuses that tasks reported while a dump was being written, handled before the next wait.
  std::deque<QueuedStatus> queued_;
};

#endif  // PROCESS_BROWSER_MONITOR_H_
