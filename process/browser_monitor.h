#ifndef PROCESS_BROWSER_MONITOR_H_
#define PROCESS_BROWSER_MONITOR_H_

#include <sys/types.h>
#include <sys/user.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "crash/crash_dump.h"
#include "crash/crashlog.h"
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

// The kinds of stop the monitor tells apart in its figures.
enum class StopKind : int {
  kFirst,    // the first stop of a new thread or process
  kClone,    // clone, fork and vfork events
  kExec,     // execve events
  kGroup,    // group stops and their ends
  kSignal,   // signals passed on at once that are no crash signals (SIGCHLD, SIGTERM, ...)
  kHandled,  // crash signals passed on at once to the process's own handler (a sandbox's
             // SIGSYS, a JIT's SIGSEGV)
  kCrash,    // crash signals that end their process, read before they do
  kOther,
  kCount,
};

// How many stops of each kind the monitor saw, and how long it held their threads in all
// (from the wait that reported the stop to the resume), for the benchmarks. Any thread may
// read them.
struct StopFigures {
  std::atomic<uint64_t> count[static_cast<int>(StopKind::kCount)] = {};
  std::atomic<uint64_t> heldNs[static_cast<int>(StopKind::kCount)] = {};
};

// What the launcher's thread asks of the monitor, and what the monitor has done of it. The
// monitor acts on a new request once its wait is interrupted by a signal.
struct MonitorControl {
  enum End : int { kNone = 0, kTerminate = 1, kKill = 2, kKillHung = 3 };
  // Set by the destructor of a process kept running: the whole tree is let go (see run()).
  std::atomic<bool> release{false};
  // How the browser is to be ended: kTerminate sends SIGTERM to its main process and then
  // SIGCONT to every process of its tree, so that a tree stopped from outside can act on the
  // SIGTERM; kKill sends SIGKILL to its main process. kKillHung does so once the main process,
  // which did not end within the grace period after the SIGTERM, has been dumped and its frames
  // logged.
  std::atomic<int> end{kNone};
  // The last request the monitor has carried out.
  std::atomic<int> endDone{kNone};
  // Dumps of the running tree asked for (SIGUSR1 of the launcher; see DumpRequestRegistration):
  // the request to carry out, and the last one carried out.
  std::atomic<uint32_t> dumpWanted{0};
  std::atomic<uint32_t> dumpDone{0};
};

// The supervision of one seized browser and everything it starts, on the monitor thread that
// is their tracer. One switch over what waitpid reports, one step per kind of stop:
//
//   exit of the browser's main process       -> exited, then the tree is ended
//   crash signal that ends the browser's     -> crash log for that thread, crashed, tree ended
//     own process
//   crash signal that ends a helper          -> its look kept, the signal delivered; a WARNING
//                                               line once the helper dies of that signal
//   ... in a helper that is init of its pid  -> the kernel would drop the signal while the
//     namespace (or a fault that repeats)       helper is traced: the WARNING line now, and
//                                               the helper detached, to die of its fault
//   crash signal that a handler will take    -> its registers kept, delivered at once
//   first stop of a new task, event stops    -> resumed
//   group stop (SIGSTOP, SIGTSTP, ...)       -> held with PTRACE_LISTEN until SIGCONT
//   any other signal                         -> delivered unchanged (SIGTRAP of the browser's
//                                               own process is swallowed)
//
// A crash signal ends a process when the process does not catch it (or the kernel forces a
// fault that is blocked or ignored back to its default action) and its default action ends the
// process. Only then are /proc, memory and the stack read: a sandbox's SIGSYS, a JIT's SIGSEGV
// and every other handled signal cost no more than two ptrace calls. A crash handler that
// resets the action and raises the signal again stops once more, and is read then; what the
// report says of where the thread stood is the kept fault's.
class BrowserMonitor {
 public:
  // |browser| must already be seized by the calling thread with TraceOptions(). |taskCount|
  // follows the number of traced tasks (any thread may read it) and must outlive the monitor.
  // Once |release| is set and the monitor's wait is interrupted by a signal, the monitor lets
  // the whole tree go (see run()); |release| must outlive the monitor too.
  BrowserMonitor(pid_t browser, MonitorReport& report, std::atomic<size_t>& taskCount,
                 MonitorControl& control, StopFigures* figures = nullptr);
  BrowserMonitor(const BrowserMonitor&) = delete;
  BrowserMonitor& operator=(const BrowserMonitor&) = delete;

  // The options the browser is seized with: every thread and every child traced from its first
  // instruction, execve reported; with |killOnExit| the tree dies with its tracer.
  static long TraceOptions(bool killOnExit, bool traceTree);

  // Whether a helper's crash stop that its own handler will take is read all the same (cmdline,
  // maps, first frames), as every crash stop once was. Only for the benchmark that compares what
  // those reads cost.
  static void SetReadEveryCrashStopForBenchmark(bool everyStop);

  // Watches until the browser's main process has ended and nothing of its tree is left, or until
  // a release is asked for: then every task is detached and runs on untraced.
  void run();

 private:
  enum class Next { kWatch, kEnd };
  // A handled fault of one thread: where it stood, for the report of a crash that its handler
  // then raises again.
  using KeptFault = FaultContext;
  // The last crash stop of one thread that would end its process, to tell a fault that the
  // kernel keeps dropping.
  struct FatalStop {
    int signal = 0;
    uint64_t rip = 0;
    int times = 0;
    std::string minidump;  // the path of the dump made at the first of these stops
  };
  // The last crash of a child of the browser's main process, to tell a wrapper that forks.
  struct ChildCrash {
    pid_t pid = -1;
    int signal = 0;
    int64_t atMs = 0;
    std::string browserDescription;  // the browser's main process, read while it lived
  };

  void carryOutRequest();
  // A dump of the running tree, when one is asked for: a minidump of every process with a
  // directory for them, else the frames of every thread of the browser's main process.
  void carryOutDumpRequest();
  void dumpRunningTree();
  // The browser's main process has not ended within the grace period after SIGTERM: its
  // frames and its minidump, in a WARNING line, before the SIGKILL.
  void reportHang();
  Next onExit(pid_t tid, int status);
  Next onStop(pid_t tid, int status, StopKind* kind);
  Next onEvent(pid_t tid, int event, int signal, StopKind* kind);
  Next onSignal(pid_t tid, int signal, StopKind* kind);
  Next onHelperSignal(pid_t tid, pid_t tgid, int signal, StopKind* kind);
  // The one place where a crash of the browser's own process is reported: crash log of thread
  // |tid| (registers of |firstFault| when its handler raised the signal again), crashed, the
  // tree killed.
  Next reportBrowserCrash(pid_t tid, int signal, const KeptFault* firstFault);
  // The one place where the crash of a helper is reported, once it died of it or is let go to.
  void reportHelperCrash(const HelperCrash& crash);
  // What the report of a helper's crash stop shows.
  HelperCrash readHelperCrash(pid_t tid, pid_t tgid, int signal, const KeptFault* firstFault);
  // Detaches every thread of helper |tgid| (the faulting thread |tid| last, without a signal,
  // so that its fault repeats untraced) and forgets the process.
  void letGoOf(pid_t tgid, pid_t tid);
  // Detaches the tasks of |held| that have stopped (or forgets those that ended), adding the new
  // threads of |tgid| that they report; whether any was collected.
  bool detachStopped(std::set<pid_t>* held, pid_t tgid);
  // A WARNING when the browser's main process, which exited with |code|, looks like a wrapper
  // that passed on the crash of its child.
  void warnOfWrapper(int32_t code);
  void forgetTask(pid_t tid);
  // Brings every task into a ptrace stop and detaches it, handing on the signal of a
  // signal-delivery stop, so that no signal in flight (a terminal's Ctrl-C that reached the
  // whole group) is lost as it would be if the tracer simply went away. Gives up on tasks that
  // do not stop within a bound; the kernel detaches those when the launcher exits.
  void releaseAll();
  // Detaches the tasks of process |tgid| (of every process for -1) whose stops were collected
  // while a dump was written (they are in those stops already), handing on the signal of a
  // signal-delivery stop; adds them to |detached| and drops their statuses from the queue.
  void detachQueued(pid_t tgid, std::set<pid_t>* detached);
  // The minidump of process |tgid| at the crash stop of its thread |tid| (|firstFault|: where it
  // stood at the fault its handler raised again); its path, or empty.
  std::string dumpOf(pid_t tgid, pid_t tid, const KeptFault* firstFault);
  // Keeps where |tid| stood at a fault that its process's handler takes (|info| is the fault's).
  void keepFault(pid_t tid, const siginfo_t& info);
  // The kept fault that the crash stop of |tid| with |signal| and |siCode| raised again; null
  // when the stop is a fault of its own.
  const KeptFault* firstFaultOf(pid_t tid, int signal, int siCode) const;

  // How often, and when last (CLOCK_MONOTONIC ms), the first frames of each helper were read:
  // unwinding costs milliseconds, and a helper whose own handler deals with faults (bounds
  // checks of a JavaScript engine) may stop on SIGSEGV many times a second.
  struct FramesReads {
    int count = 0;
    int64_t lastMs = 0;
  };
  std::unordered_map<pid_t, FramesReads> framesReads_;
  std::unordered_map<pid_t, KeptFault> keptFaults_;  // by thread
  std::unordered_map<pid_t, FatalStop> fatalStops_;  // by thread
  ChildCrash childCrash_;
  MonitorReport& report_;
  TracedTree tree_;
  MonitorControl& control_;
  StopFigures* figures_;
  bool running_ = false;
  // Statuses that tasks reported while a dump was being written, handled before the next wait.
  std::deque<QueuedStatus> queued_;
};

#endif  // PROCESS_BROWSER_MONITOR_H_
