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
#include "crash/oom_kill.h"
#include "process/cgroup_reads.h"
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
// (from the wait that reported the stop to the resume), for the benchmarks; the same for the
// stops of the browser's main thread alone, whose start the others wait for; and the
// bookkeeping that waited until its task ran again. Any thread may read them.
struct StopFigures {
  std::atomic<uint64_t> count[static_cast<int>(StopKind::kCount)] = {};
  std::atomic<uint64_t> heldNs[static_cast<int>(StopKind::kCount)] = {};
  std::atomic<uint64_t> mainCount[static_cast<int>(StopKind::kCount)] = {};
  std::atomic<uint64_t> mainHeldNs[static_cast<int>(StopKind::kCount)] = {};
  std::atomic<uint64_t> settledCount{0};
  std::atomic<uint64_t> settledNs{0};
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
//   death of SIGKILL, the kill count of its  -> a WARNING line that names the out-of-memory
//     memory cgroup risen                       killer (the cgroup is read when the process is
//                                               first seen, after an execve and after signal
//                                               stops, once the monitor has nothing else to do;
//                                               one that dies before is its parent's)
//   SIGBUS in a file of a full file system   -> a WARNING line after the crash's report
//   crash signal that a handler will take    -> its registers kept, delivered at once
//   first stop of a new task, event stops    -> resumed
//   group stop (SIGSTOP, SIGTSTP, ...)       -> held with PTRACE_LISTEN until SIGCONT
//   any other signal                         -> delivered unchanged (SIGTRAP of the browser's
//                                               own process is swallowed)
//
// The stops that a starting browser makes by the hundred, a clone event of the parent and the
// first stop of each new thread or process, are resumed at once, before anything is recorded:
// one ptrace call for the first stop, two for the clone event (the new task's id, then the
// resume). What they leave to do waits in a queue of deferred bookkeeping (see settle()), which
// runs while the tasks run: when no stop waits to be collected, one entry at a time; for a new
// task whose first stop comes after its parent's report, both at once right after that stop's
// resume; and in full before any exit, crash, request or stop of a task not yet recorded is dealt
// with, so that each of them finds the tree as complete as if every entry had been dealt with at
// its stop. Any other stop of a recorded task (a signal passed on, an execve, a group stop) needs
// only that task's record, and waits for no bookkeeping: an execve's former thread id, should an
// entry still name it, is no task of this thread's any more when that entry is settled. The
// guarantees hold as before: a new task still makes its first stop before its first instruction,
// its signals and exits are collected as before, and the check that this thread still traces a
// reported task (so that a pid that ended and came round again is never recorded) is made in the
// bookkeeping, which is where a recorded task matters; every signal is sent only to a task that
// this thread traces at that moment.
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

  // A stop of a new task, or its parent's clone, fork or vfork event, held for as short as can
  // be: what is to be recorded of it waits in deferred_.
  struct Deferred {
    pid_t tid;     // the new task
    pid_t parent;  // the task that reported it (event stops), or -1 (its first stop)
    int event;     // PTRACE_EVENT_CLONE, _FORK, _VFORK, or PTRACE_EVENT_STOP for a first stop
  };

  void carryOutRequest();
  // The next status: queued while a dump was written, ready now, or (with nothing deferred)
  // waited for; 0 when nothing is ready and bookkeeping waits.
  pid_t nextStatus(int* status);
  // Resumes a clone, fork or vfork event stop, or the first stop of a new task, at once and
  // defers what is to be recorded of it; false for every other stop, which is left alone.
  bool resumeAtOnce(pid_t tid, int status, int64_t stoppedAt);
  bool firstStopDeferred(pid_t tid) const;
  // Deferred bookkeeping, the place for whatever needs a new task but not its stop: its record in
  // the tree (its process from its parent's report or from /proc, its parent, the check that
  // this thread traces it), and any other look at a new task or process that can wait (/proc
  // reads at first sight, such as its cgroup, which goes on to CgroupReads; once an entry is
  // settled, a new process is the task whose recorded process is itself), added in settle(). It
  // runs after the task has been resumed, never between a stop and its resume: one entry whenever
  // no stop waits, and every entry before the monitor deals with anything but a stop of a recorded
  // task. Clone reports are settled before first stops, so that a new task's process comes from its
  // parent's report rather than from /proc. |collected| is a task whose end has just been
  // collected: its report is taken as this thread's own, since no other task can have its pid
  // before that end is dealt with.
  void settleOne();
  void settleAll(pid_t collected);
  // |resumed| is a task that this thread has just resumed: its record needs no look at whether
  // this thread traces it.
  void settle(const Deferred& entry, pid_t collected, pid_t resumed = -1);
  // The first stop of |tid|, just resumed, when its parent's report of it waits: both are settled
  // at once, with both tasks running, which spares the wait that would find nothing ready and the
  // look at whether the task is traced. False when there is no such report (or its parent is not
  // recorded yet), and the first stop is deferred as any other.
  bool settleBornNow(pid_t tid);
  // A refresh of process |tgid|'s cgroup after a stop of |kind|, put off (see CgroupReads); and
  // the bound on how many reads wait.
  void refreshCgroupLater(pid_t tgid, int kind, int64_t intervalMs);
  void boundCgroupReads();
  // One step of what waits for the monitor to have nothing ready: a deferred entry, or else a
  // cgroup read.
  void doWhatWaited();
  void countStop(pid_t tid, StopKind kind, int64_t stoppedAt);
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
  Next reportBrowserCrash(pid_t tid, int signal, const siginfo_t& info,
                          const KeptFault* firstFault);
  // The one place where the crash of a helper is reported, once it died of it or is let go to.
  void reportHelperCrash(const HelperCrash& crash);
  // The WARNING line that explains a SIGBUS of process |tgid| (|info| of its crash stop) by a
  // full file system; empty when it is none.
  std::string explainBusError(pid_t tgid, const siginfo_t& info, const KeptFault* firstFault);
  // A WARNING when process |tgid|, which ended with |status|, died of SIGKILL at the hands of
  // the out-of-memory killer.
  void warnOfOomKill(pid_t tgid, int status, bool browser);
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
  OomKillWatch oomKills_;
  CgroupReads cgroupReads_{oomKills_};
  ChildCrash childCrash_;
  MonitorReport& report_;
  TracedTree tree_;
  MonitorControl& control_;
  StopFigures* figures_;
  bool running_ = false;
  // Statuses that tasks reported while a dump was being written, handled before the next wait.
  std::deque<QueuedStatus> queued_;
  // Bookkeeping of stops already resumed, in the order of the stops (see settle()).
  std::deque<Deferred> deferred_;
};

#endif  // PROCESS_BROWSER_MONITOR_H_
