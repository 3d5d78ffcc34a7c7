#include "process/browser_monitor.h"

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "base/time_util.h"
#include "crash/backtrace.h"
#include "crash/bus_error.h"
#include "crash/live_dump.h"
#include "logging/logger.h"
#include "process/signal_state.h"

namespace {

// The first frames of a helper's crash stops: read at each of its first kFramesFreeReads stops
// (a crash handler that re-raises the signal makes two), then at most once a second.
constexpr int kHelperFrames = 3;
// The first frames of a hung browser's main thread in the line that tells of it.
constexpr int kHungFrames = 8;
constexpr int kFramesFreeReads = 8;
constexpr int64_t kFramesReadIntervalMs = 1000;
// How long a release waits for the tasks to stop before it leaves the rest to the kernel.
constexpr int64_t kReleaseWaitMs = 2000;
// How often the same fault of a thread, at the same instruction and with the default action,
// is passed on before the monitor takes it that the kernel drops it and lets the helper go.
constexpr int kFatalStopRepeats = 3;
// How much bookkeeping may wait: beyond it, a stop that is resumed at once settles one entry
// after its resume, so that a tree that never lets the monitor wait cannot grow the queue.
constexpr size_t kDeferredMax = 256;
// How soon after the crash of its child the exit of the browser's main process with 128 + that
// signal tells of a wrapper that passed the crash on.
constexpr int64_t kWrapperExitWithinMs = 5000;
// How often at most a helper's memory cgroup and command line are read again after its stops:
// after handled crash signals (a sandbox's SIGSYS, a JIT's SIGSEGV, which may come in storms),
// and after other signals, which come from outside or from its own kind now and then.
constexpr int64_t kCgroupRefreshAtHandledMs = 1000;
constexpr int64_t kCgroupRefreshAtSignalsMs = 100;
// How many cgroup reads may wait for the monitor to have nothing to do: beyond it, one is done
// after the stop that adds one, as for the deferred bookkeeping.
constexpr size_t kCgroupReadsMax = 256;

// The crash signals of the browser's own process: its crash log is written and it is killed.
bool IsBrowserCrashSignal(int signal) {
  switch (signal) {
    case SIGILL:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
      return true;
    default:
      return false;
  }
}

// The signals with which a helper may be about to crash. SIGTRAP counts here because only
// signal-delivery stops come this way; ptrace's own traps are event stops.
bool IsHelperCrashSignal(int signal) {
  return IsBrowserCrashSignal(signal) || signal == SIGTRAP || signal == SIGSYS;
}

bool IsStopSignal(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Resumes a task from its ptrace stop, delivering |signal| (0 for none); false when it could not
// be. Errors need no handling: the task may have been killed meanwhile, which the next wait
// reports.
bool Resume(pid_t tid, int signal) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace's data argument carries an integer
  void* data = reinterpret_cast<void*>(static_cast<intptr_t>(signal));
  return ::ptrace(PTRACE_CONT, tid, nullptr, data) == 0;
}

// Detaches a task from its ptrace stop, handing on |signal| (0 for none).
void Detach(pid_t tid, int signal) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace's data argument carries an integer
  ::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
}

// Lets a task in a group stop stay stopped, as it would be without a tracer, while the tracer
// waits on: PTRACE_CONT would resume it (the browser would spin on SIGTTIN), and leaving it in
// the trace stop would swallow the SIGCONT that ends the group stop. Only seized tasks can be
// listened to; SIGCONT, or any new signal, then reports a stop again.
void Listen(pid_t tid) { ::ptrace(PTRACE_LISTEN, tid, nullptr, nullptr); }

// The message of an event stop: the new task of a clone, fork or vfork, the former thread id
// of an execve. False when it cannot be read: the task was killed (SIGKILL from outside, the
// exit of its thread group) between the wait and this call, and its exit is reported next.
bool EventMessage(pid_t tid, pid_t* message) {
  unsigned long value = 0;
  if (::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &value) != 0) return false;
  const auto pid = static_cast<pid_t>(value);
  if (pid <= 0) return false;
  *message = pid;
  return true;
}

std::atomic<bool> g_readEveryCrashStop{false};

bool IsForkEvent(int event) {
  return event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK;
}

}  // namespace

void BrowserMonitor::SetReadEveryCrashStopForBenchmark(bool everyStop) {
  g_readEveryCrashStop.store(everyStop);
}

long BrowserMonitor::TraceOptions(bool killOnExit, bool traceTree) {
  // EXEC: the browser's first stop is its execve, and an execve from a non-main thread tells
  // which thread id went away. CLONE/FORK/VFORK: every thread and helper process is traced from
  // its first instruction, so that a fault anywhere stops before it kills. EXITKILL: when the
  // tracer dies (SIGKILL of the launcher, a crash of its own), the tree dies with it instead of
  // running on untraced.
  long options = PTRACE_O_TRACEEXEC;
  if (traceTree) options |= PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK;
  if (killOnExit) options |= PTRACE_O_EXITKILL;
  return options;
}

BrowserMonitor::BrowserMonitor(pid_t browser, MonitorReport& report, std::atomic<size_t>& taskCount,
                               MonitorControl& control, StopFigures* figures)
    : report_(report), tree_(browser, taskCount), control_(control), figures_(figures) {}

void BrowserMonitor::run() {
  for (;;) {
    if (control_.release.load()) {
      settleAll(-1);
      releaseAll();
      return;
    }
    carryOutRequest();
    carryOutDumpRequest();
    int status = 0;
    const pid_t tid = nextStatus(&status);
    if (tid == 0) {  // nothing is ready: time for what waited
      doWhatWaited();
      continue;
    }
    if (tid < 0 && errno == EINTR) continue;
    const int64_t stoppedAt = figures_ != nullptr ? MonotonicNs() : 0;
    if (tid > 0 && WIFSTOPPED(status) && resumeAtOnce(tid, status, stoppedAt)) continue;
    // An exit, or any stop of a task not yet recorded, finds the tree complete. Any other stop of
    // a recorded task needs no more than its own record, unless it turns out to be a crash.
    if (!WIFSTOPPED(status) || tree_.recordedProcessOf(tid) <= 0) settleAll(tid);
    if (tid < 0) {
      report_.lost();
      tree_.endAll();
      return;
    }
    if (!WIFSTOPPED(status)) {
      if (onExit(tid, status) == Next::kEnd) return;
      continue;
    }
    StopKind kind = StopKind::kOther;
    const Next next = onStop(tid, status, &kind);
    countStop(tid, kind, stoppedAt);
    if (next == Next::kEnd) return;
  }
}

pid_t BrowserMonitor::nextStatus(int* status) {
  if (!queued_.empty()) {
    const QueuedStatus queued = queued_.front();
    queued_.pop_front();
    *status = queued.status;
    return queued.tid;
  }
  // __WNOTHREAD: only this thread's child (the browser) and its tracees; the launcher's other
  // children are none of the monitor's business. A request interrupts the wait. Stops come
  // before bookkeeping and cgroup reads: with any of them waiting, the monitor only looks.
  const bool waiting = !deferred_.empty() || !cgroupReads_.empty();
  const int flags = __WALL | __WNOTHREAD | (waiting ? WNOHANG : 0);
  return ::waitpid(-1, status, flags);
}

void BrowserMonitor::countStop(pid_t tid, StopKind kind, int64_t stoppedAt) {
  if (figures_ == nullptr) return;
  const auto at = static_cast<size_t>(kind);
  const auto held = static_cast<uint64_t>(MonotonicNs() - stoppedAt);
  figures_->count[at].fetch_add(1, std::memory_order_relaxed);
  figures_->heldNs[at].fetch_add(held, std::memory_order_relaxed);
  if (tid == tree_.browser()) {
    figures_->mainCount[at].fetch_add(1, std::memory_order_relaxed);
    figures_->mainHeldNs[at].fetch_add(held, std::memory_order_relaxed);
  }
}

bool BrowserMonitor::resumeAtOnce(pid_t tid, int status, int64_t stoppedAt) {
  const int event = status >> 16;
  if (event == PTRACE_EVENT_STOP) {
    // The first stop of a task that was reported but has not run yet, or of one that was not
    // reported yet; a task that has run makes this stop only for a group stop or its end.
    if (tree_.isStarted(tid) || firstStopDeferred(tid)) return false;
    const bool resumed = Resume(tid, 0);
    countStop(tid, StopKind::kFirst, stoppedAt);
    if (resumed && settleBornNow(tid)) return true;
    deferred_.push_back(Deferred{tid, -1, PTRACE_EVENT_STOP});
    if (deferred_.size() > kDeferredMax) settleOne();
    return true;
  }
  if (!IsForkEvent(event)) return false;
  // The new task's id can be read only while its parent is held. Without it the new task is met
  // at its own first stop.
  pid_t born = 0;
  const bool reported = EventMessage(tid, &born);
  Resume(tid, 0);
  countStop(tid, StopKind::kClone, stoppedAt);
  if (reported) deferred_.push_back(Deferred{born, tid, event});
  if (deferred_.size() > kDeferredMax) settleOne();
  return true;
}

bool BrowserMonitor::settleBornNow(pid_t tid) {
  auto report = std::find_if(deferred_.begin(), deferred_.end(), [tid](const Deferred& entry) {
    return entry.tid == tid && entry.event != PTRACE_EVENT_STOP;
  });
  if (report == deferred_.end() || tree_.recordedProcessOf(report->parent) <= 0) return false;
  const Deferred entry = *report;
  deferred_.erase(report);
  settle(entry, -1, tid);
  tree_.markStarted(tid);  // recorded by its parent's report: its first stop is behind it
  return true;
}

bool BrowserMonitor::firstStopDeferred(pid_t tid) const {
  return std::any_of(deferred_.begin(), deferred_.end(), [tid](const Deferred& entry) {
    return entry.tid == tid && entry.event == PTRACE_EVENT_STOP;
  });
}

void BrowserMonitor::settle(const Deferred& entry, pid_t collected, pid_t resumed) {
  const int64_t since = figures_ != nullptr ? MonotonicNs() : 0;
  if (entry.event == PTRACE_EVENT_STOP) {
    // Met before its parent's report of it: its process is looked up in /proc.
    if (tree_.recordedProcessOf(entry.tid) <= 0) tree_.processOf(entry.tid);
    tree_.markStarted(entry.tid);
  } else {
    tree_.addChildTask(entry.parent, entry.tid, entry.event != PTRACE_EVENT_CLONE,
                       entry.tid == collected, entry.tid == resumed);
  }
  // The memory cgroup of a new process, read once the monitor has nothing else to do.
  if (tree_.recordedProcessOf(entry.tid) == entry.tid && !oomKills_.knows(entry.tid)) {
    cgroupReads_.noteLater(entry.tid);
    boundCgroupReads();
  }
  if (figures_ != nullptr) {
    figures_->settledCount.fetch_add(1, std::memory_order_relaxed);
    figures_->settledNs.fetch_add(static_cast<uint64_t>(MonotonicNs() - since),
                                  std::memory_order_relaxed);
  }
}

void BrowserMonitor::doWhatWaited() {
  // The bookkeeping first, then the cgroup reads, one step at a time.
  if (!deferred_.empty()) {
    settleOne();
  } else {
    cgroupReads_.readOne();
  }
}

void BrowserMonitor::refreshCgroupLater(pid_t tgid, int kind, int64_t intervalMs) {
  cgroupReads_.refreshLater(tgid, kind, intervalMs);
  boundCgroupReads();
}

void BrowserMonitor::boundCgroupReads() {
  if (cgroupReads_.size() > kCgroupReadsMax) cgroupReads_.readOne();
}

void BrowserMonitor::settleOne() {
  if (deferred_.empty()) return;
  auto next = std::find_if(deferred_.begin(), deferred_.end(),
                           [](const Deferred& entry) { return entry.event != PTRACE_EVENT_STOP; });
  if (next == deferred_.end()) next = deferred_.begin();
  const Deferred entry = *next;
  deferred_.erase(next);
  settle(entry, -1);
}

void BrowserMonitor::settleAll(pid_t collected) {
  for (const Deferred& entry : deferred_) {
    if (entry.event != PTRACE_EVENT_STOP) settle(entry, collected);
  }
  for (const Deferred& entry : deferred_) {
    if (entry.event == PTRACE_EVENT_STOP) settle(entry, collected);
  }
  deferred_.clear();
}

void BrowserMonitor::carryOutRequest() {
  const int end = control_.end.load();
  if (end == control_.endDone.load()) return;
  settleAll(-1);  // every process of the tree is known
  if (end == MonitorControl::kTerminate) {
    // SIGCONT after the SIGTERM, to every process of the tree and never to a process group (the
    // launcher's group holds processes that are not the browser's): a tree stopped from outside
    // goes on and acts on the SIGTERM instead of waiting for the SIGKILL.
    tree_.signalProcess(tree_.browser(), SIGTERM);
    for (pid_t tgid : tree_.processIds()) tree_.signalProcess(tgid, SIGCONT);
  } else if (end == MonitorControl::kKill) {
    tree_.signalProcess(tree_.browser(), SIGKILL);
  } else if (end == MonitorControl::kKillHung) {
    // Statuses collected by an earlier dump go first: their threads are held in those stops.
    if (!queued_.empty()) return;
    reportHang();
    tree_.signalProcess(tree_.browser(), SIGKILL);
  }
  control_.endDone.store(end);
}

void BrowserMonitor::carryOutDumpRequest() {
  const uint32_t wanted = control_.dumpWanted.load();
  if (wanted == control_.dumpDone.load() || !queued_.empty()) return;
  dumpRunningTree();
  control_.dumpDone.store(wanted);
}

void BrowserMonitor::dumpRunningTree() {
  LiveDumpRequest request;
  request.isStarted = [this](pid_t task) { return tree_.isStarted(task); };
  if (CrashDumper::Enabled()) {
    // One process at a time, each held only while it is read.
    for (pid_t tgid : tree_.processIds()) {
      const std::string description = DescribeProcess(tgid);
      const LiveDump dump = DumpRunningProcess(tgid, request, &queued_);
      if (dump.minidump.empty()) continue;
      Logger::instance()->log(INFO, "Minidump of running process " + std::to_string(tgid) + " (" +
                                        description + "): " + dump.minidump);
    }
    return;
  }
  request.minidump = false;
  request.everyThread = true;
  const LiveDump dump = DumpRunningProcess(tree_.browser(), request, &queued_);
  for (const LiveThreadFrames& thread : dump.frames) {
    Logger::instance()->log(INFO,
                            "Thread " + std::to_string(thread.tid) + " (" + thread.name +
                                "): frames: " + (thread.frames.empty() ? "?" : thread.frames));
  }
}

void BrowserMonitor::reportHang() {
  LiveDumpRequest request;
  request.isStarted = [this](pid_t task) { return tree_.isStarted(task); };
  request.mainFrames = kHungFrames;
  const LiveDump dump = DumpRunningProcess(tree_.browser(), request, &queued_);
  std::string line = "The browser's process " + std::to_string(tree_.browser()) +
                     " did not end within 3 s of SIGTERM; frames: " +
                     (dump.mainFrames.empty() ? "?" : dump.mainFrames);
  if (!dump.minidump.empty()) line += "; minidump " + dump.minidump;
  Logger::instance()->log(WARNING, line);
}

void BrowserMonitor::forgetTask(pid_t tid) {
  tree_.removeTask(tid);
  keptFaults_.erase(tid);
  fatalStops_.erase(tid);
}

BrowserMonitor::Next BrowserMonitor::onExit(pid_t tid, int status) {
  const int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  if (tid == tree_.browser()) {
    forgetTask(tid);
    cgroupReads_.forget(tid);
    tree_.processEnded(tid);
    if (WIFEXITED(status)) warnOfWrapper(code);
    // Before the state that tells of the end, so that the line goes out with that answer.
    warnOfOomKill(tid, status, true);
    report_.exited(code);
    tree_.endAll();
    return Next::kEnd;
  }
  const pid_t tgid = tree_.recordedProcessOf(tid);
  const pid_t parent = tree_.parentOf(tid);
  forgetTask(tid);
  if (tgid != tid) return Next::kWatch;  // a thread; its process goes on
  // Its cgroup is read no more; never read, it is its parent's.
  cgroupReads_.ended(tid, parent, tree_.browser());
  // The whole helper process has ended. Its crash is reported only now that it died of it: a
  // helper whose own handler dealt with the fault runs on, and one ended by SIGKILL or SIGTERM
  // (a closed tab) is no crash.
  warnOfOomKill(tid, status, false);
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const HelperCrash* crash = tree_.helperCrashFor(tid, signal);
    if (crash != nullptr) reportHelperCrash(*crash);
    if (parent == tree_.browser() && IsBrowserCrashSignal(signal)) {
      childCrash_ = ChildCrash{tid, signal, MonotonicMs(), DescribeProcess(tree_.browser())};
    }
  }
  framesReads_.erase(tid);
  tree_.processEnded(tid);
  return Next::kWatch;
}

void BrowserMonitor::warnOfOomKill(pid_t tgid, int status, bool browser) {
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    oomKills_.forget(tgid);
    return;
  }
  // Only a SIGKILL death costs the reads of the kill counts.
  const std::string line = oomKills_.killedBySigkill(tgid, browser);
  if (!line.empty()) Logger::instance()->log(WARNING, line);
}

void BrowserMonitor::warnOfWrapper(int32_t code) {
  if (childCrash_.pid <= 0 || code != 128 + childCrash_.signal ||
      MonotonicMs() - childCrash_.atMs > kWrapperExitWithinMs) {
    return;
  }
  Logger::instance()->log(
      WARNING, "The browser's process " + std::to_string(tree_.browser()) + " (" +
                   childCrash_.browserDescription + ") exited with status " + std::to_string(code) +
                   " just after its child " + std::to_string(childCrash_.pid) + " died of signal " +
                   std::to_string(childCrash_.signal) +
                   ": it is a wrapper that runs the browser as its child and waits for it. The "
                   "crash report needs the browser to be the launcher's child: let the wrapper "
                   "exec the browser.");
}

BrowserMonitor::Next BrowserMonitor::onStop(pid_t tid, int status, StopKind* kind) {
  const int signal = WSTOPSIG(status);
  const int event = status >> 16;
  tree_.processOf(tid);  // a task met for the first time is recorded as not started
  if (event == 0) return onSignal(tid, signal, kind);
  return onEvent(tid, event, signal, kind);
}

BrowserMonitor::Next BrowserMonitor::onEvent(pid_t tid, int event, int signal, StopKind* kind) {
  switch (event) {
    case PTRACE_EVENT_STOP:
      // First stops, and clone, fork and vfork events, are resumed before they get here.
      if (IsStopSignal(signal)) {
        *kind = StopKind::kGroup;
        Listen(tid);  // a group stop: stopped as without the launcher, until SIGCONT
      } else {
        *kind = StopKind::kGroup;
        Resume(tid, 0);  // the end of a group stop (SIGCONT) is reported with SIGTRAP
      }
      return Next::kWatch;
    case PTRACE_EVENT_EXEC: {
      *kind = StopKind::kExec;
      // After an execve from a non-main thread, that thread goes on under the process id and
      // its own thread id is gone.
      pid_t former = 0;
      if (EventMessage(tid, &former) && former != tid) forgetTask(former);
      tree_.markStarted(tid);
      if (tid == tree_.browser() && !running_) {
        running_ = true;
        report_.running();
      }
      Resume(tid, 0);
      // Read again after every execve: a wrapper may have moved itself into another cgroup
      // before it ran the browser, and the command line is new. Once the monitor has nothing
      // else to do; the browser's first look, at once: should it die before, there is no earlier
      // look to name its cgroup.
      if (tree_.recordedProcessOf(tid) == tid) {
        if (oomKills_.knows(tid) || cgroupReads_.isPending(tid)) {
          cgroupReads_.noteLater(tid);
          boundCgroupReads();
        } else {
          oomKills_.noteProcess(tid);
        }
      }
      return Next::kWatch;
    }
    default:
      Resume(tid, 0);
      return Next::kWatch;
  }
}

namespace {

// Reads what tells whether |signal|, on which |tid| stopped, ends its process: its si_code and
// the task's signal masks. When either cannot be read (the task is being killed), it is taken
// to end it: the crash path only reads what is there.
bool StopEndsProcess(pid_t tid, int signal, siginfo_t* info) {
  *info = siginfo_t{};
  if (::ptrace(PTRACE_GETSIGINFO, tid, nullptr, info) != 0) return true;
  SignalMasks masks;
  if (!ReadSignalMasks(tid, &masks)) return true;
  return SignalEndsProcess(signal, info->si_code, masks);
}

}  // namespace

BrowserMonitor::Next BrowserMonitor::onSignal(pid_t tid, int signal, StopKind* kind) {
  const pid_t tgid = tree_.processOf(tid);
  if (tgid != tree_.browser()) return onHelperSignal(tid, tgid, signal, kind);
  *kind = StopKind::kSignal;
  if (signal == SIGTRAP) {  // trace trap or breakpoint: not meant for the browser
    Resume(tid, 0);
    return Next::kWatch;
  }
  if (!IsBrowserCrashSignal(signal)) {  // SIGTERM, SIGUSR1, SIGCHLD, ...: delivered
    Resume(tid, signal);
    refreshCgroupLater(tree_.browser(), 0, kCgroupRefreshAtSignalsMs);
    return Next::kWatch;
  }
  siginfo_t info;
  if (!StopEndsProcess(tid, signal, &info)) {
    // The browser's own handler takes it: a JIT's fault, or a crash handler that will raise it
    // again once it has done its work. Where it stood is kept for that second stop.
    *kind = StopKind::kHandled;
    keepFault(tid, info);
    Resume(tid, signal);
    return Next::kWatch;
  }
  *kind = StopKind::kCrash;
  settleAll(-1);  // the report and the dump look at every thread of the tree
  return reportBrowserCrash(tid, signal, info, firstFaultOf(tid, signal, info.si_code));
}

BrowserMonitor::Next BrowserMonitor::onHelperSignal(pid_t tid, pid_t tgid, int signal,
                                                    StopKind* kind) {
  // A helper's signal is its own business and is delivered unchanged; a crash signal that will
  // end it is noted first, while the faulting thread still shows where it stood.
  *kind = StopKind::kSignal;
  if (tgid <= 0 || !IsHelperCrashSignal(signal)) {
    Resume(tid, signal);
    if (tgid > 0) refreshCgroupLater(tgid, 0, kCgroupRefreshAtSignalsMs);
    return Next::kWatch;
  }
  siginfo_t info;
  if (!StopEndsProcess(tid, signal, &info)) {
    *kind = StopKind::kHandled;
    keepFault(tid, info);
    if (g_readEveryCrashStop.load(std::memory_order_relaxed)) {
      tree_.recordHelperCrash(readHelperCrash(tid, tgid, signal, nullptr));
    }
    Resume(tid, signal);
    // Once it runs again and the monitor has nothing else to do: where it is kept now, should it
    // have been moved into another memory cgroup, and its command line, which a zygote's child
    // rewrites.
    refreshCgroupLater(tgid, 1, kCgroupRefreshAtHandledMs);
    return Next::kWatch;
  }
  const bool forced = IsForcedFault(signal, info.si_code);
  if (!forced && IsSentFromItsOwnPidNamespace(info) && IsPidNamespaceInit(tgid)) {
    // The kernel drops it, with or without a tracer: a signal with the default action that a
    // process of its own pid namespace sends to the init. A crash handler's raise is one; the
    // fault that the handler returns to comes again and is the crash.
    *kind = StopKind::kHandled;
    Resume(tid, signal);
    return Next::kWatch;
  }
  *kind = StopKind::kCrash;
  settleAll(-1);  // the report and the dump look at every thread of the tree
  const KeptFault* firstFault = firstFaultOf(tid, signal, info.si_code);
  HelperCrash crash = readHelperCrash(tid, tgid, signal, firstFault);
  if (signal == SIGBUS) crash.explanation = explainBusError(tgid, info, firstFault);
  bool letGo = false;
  if (forced) {
    // The kernel drops a fatal signal with the default action that a tracer hands to the init of
    // a pid namespace: the fault would repeat for ever. Untraced, the repeated fault ends it. The
    // same fault at the same instruction, again and again, is taken the same way.
    FatalStop& last = fatalStops_[tid];
    if (last.signal == signal && last.rip == crash.rip) {
      ++last.times;
    } else {
      last = FatalStop{signal, crash.rip, 1, std::string()};
      // The dump is made at the first of these stops: should the fault repeat, the process
      // stands as it did then.
      last.minidump = dumpOf(tgid, tid, firstFault);
    }
    crash.minidump = last.minidump;
    letGo = last.times >= kFatalStopRepeats || IsPidNamespaceInit(tgid);
  } else {
    crash.minidump = dumpOf(tgid, tid, firstFault);
  }
  if (letGo) {
    reportHelperCrash(crash);
    letGoOf(tgid, tid);
    return Next::kWatch;
  }
  tree_.recordHelperCrash(crash);
  Resume(tid, signal);
  return Next::kWatch;
}

void BrowserMonitor::keepFault(pid_t tid, const siginfo_t& info) {
  KeptFault& kept = keptFaults_[tid];
  kept.info = info;
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &kept.regs) != 0) {
    keptFaults_.erase(tid);
    return;
  }
  // The floating-point registers matter to a minidump only; without a directory for dumps the
  // stop costs no more than the two reads above.
  if (!CrashDumper::Enabled() || ::ptrace(PTRACE_GETFPREGS, tid, nullptr, &kept.fpregs) != 0) {
    kept.fpregs = user_fpregs_struct{};
  }
}

const BrowserMonitor::KeptFault* BrowserMonitor::firstFaultOf(pid_t tid, int signal,
                                                              int siCode) const {
  // A signal that the process raised itself after a handled fault with that signal: its handler
  // gave up. A fault that the kernel raises again is a fault of its own.
  if (IsForcedFault(signal, siCode)) return nullptr;
  auto kept = keptFaults_.find(tid);
  if (kept == keptFaults_.end() || kept->second.info.si_signo != signal) return nullptr;
  return &kept->second;
}

HelperCrash BrowserMonitor::readHelperCrash(pid_t tid, pid_t tgid, int signal,
                                            const KeptFault* firstFault) {
  HelperCrash crash =
      ReadHelperCrash(tgid, tid, signal, firstFault != nullptr ? firstFault->regs.rip : 0);
  const int64_t now = MonotonicMs();
  FramesReads& reads = framesReads_[tgid];
  if (reads.count < kFramesFreeReads || now - reads.lastMs >= kFramesReadIntervalMs) {
    crash.frames = FirstFramesText(tgid, tid, kHelperFrames);
    ++reads.count;
    reads.lastMs = now;
  }
  return crash;
}

void BrowserMonitor::reportHelperCrash(const HelperCrash& crash) {
  Logger::instance()->log(WARNING, FormatHelperCrash(crash));
  if (!crash.explanation.empty()) Logger::instance()->log(WARNING, crash.explanation);
}

std::string BrowserMonitor::explainBusError(pid_t tgid, const siginfo_t& info,
                                            const KeptFault* firstFault) {
  // The address of the fault itself: a crash handler's raise of it again carries none.
  const siginfo_t& fault = firstFault != nullptr ? firstFault->info : info;
  return ExplainBusError(tgid, reinterpret_cast<uintptr_t>(fault.si_addr), tree_.browser());
}

BrowserMonitor::Next BrowserMonitor::reportBrowserCrash(pid_t tid, int signal,
                                                        const siginfo_t& info,
                                                        const KeptFault* firstFault) {
  // The faulting thread is still held in its signal stop: its registers and stack show the
  // fault. The other threads run on meanwhile, once the minidump has been made.
  const std::string minidump = dumpOf(tree_.browser(), tid, firstFault);
  auto log = std::make_unique<CrashlogBuffer>();
  if (WriteCrashlog(tid, log.get(), signal, firstFault != nullptr ? &firstFault->regs : nullptr) ==
      0) {
    log.reset();
  } else {
    AppendBacktrace(tree_.browser(), tid, log.get());
    if (!minidump.empty()) log->append("Minidump: " + minidump + "\n");
  }
  // After the crash log, before the state that tells of it: the line goes out with that answer.
  if (signal == SIGBUS) {
    const std::string explanation = explainBusError(tree_.browser(), info, firstFault);
    if (!explanation.empty()) Logger::instance()->log(WARNING, explanation);
  }
  report_.crashed(signal == SIGABRT ? Frozen : Crashed, std::move(log));
  // PTRACE_KILL only acts in a signal-delivery stop; the SIGKILL ends the process in any state.
  ::ptrace(PTRACE_KILL, tid, nullptr, nullptr);
  tree_.signalProcess(tree_.browser(), SIGKILL);
  tree_.endAll();
  return Next::kEnd;
}

bool BrowserMonitor::detachStopped(std::set<pid_t>* held, pid_t tgid) {
  std::vector<pid_t> born;
  bool collected = false;
  for (auto it = held->begin(); it != held->end();) {
    int status = 0;
    const pid_t got = ::waitpid(*it, &status, __WALL | WNOHANG);
    if (got == 0) {
      ++it;
      continue;
    }
    collected = true;
    if (got > 0 && WIFSTOPPED(status)) {
      const int event = status >> 16;
      pid_t child = 0;
      if (IsForkEvent(event) && EventMessage(*it, &child)) {
        tree_.addChildTask(*it, child, event != PTRACE_EVENT_CLONE);
        if (tree_.recordedProcessOf(child) == tgid) born.push_back(child);
      }
      Detach(*it, event == 0 ? WSTOPSIG(status) : 0);
    }
    it = held->erase(it);  // detached, ended, or no longer there
  }
  held->insert(born.begin(), born.end());
  return collected;
}

void BrowserMonitor::letGoOf(pid_t tgid, pid_t tid) {
  // Every other thread is brought into a ptrace stop and detached with the signal it stopped
  // with; threads it makes meanwhile are detached at their first stop. Those whose stops the
  // minidump collected are in them already.
  std::set<pid_t> detached;
  detachQueued(tgid, &detached);
  std::set<pid_t> held;
  for (pid_t other : tree_.tasksOf(tgid)) {
    if (other == tid || detached.count(other) != 0) continue;
    ::ptrace(PTRACE_INTERRUPT, other, nullptr, nullptr);
    held.insert(other);
  }
  const int64_t deadline = MonotonicMs() + kReleaseWaitMs;
  while (!held.empty() && MonotonicMs() < deadline) {
    if (!detachStopped(&held, tgid)) SleepMs(1);
  }
  // Last the faulting thread, without its signal: the fault repeats untraced and the kernel ends
  // the process with it. Its parent reaps it; nothing of it is kept here.
  Detach(tid, 0);
  for (pid_t task : tree_.tasksOf(tgid)) {
    keptFaults_.erase(task);
    fatalStops_.erase(task);
  }
  framesReads_.erase(tgid);
  oomKills_.forget(tgid);
  cgroupReads_.forget(tgid);
  tree_.dropProcess(tgid);
}

std::string BrowserMonitor::dumpOf(pid_t tgid, pid_t tid, const KeptFault* firstFault) {
  return CrashDumper::Dump(
      tgid, tid, firstFault, [this](pid_t task) { return tree_.isStarted(task); }, &queued_);
}

void BrowserMonitor::detachQueued(pid_t tgid, std::set<pid_t>* detached) {
  for (auto it = queued_.begin(); it != queued_.end();) {
    const QueuedStatus queued = *it;
    if (tgid > 0 && tree_.processOf(queued.tid) != tgid) {
      ++it;
      continue;
    }
    it = queued_.erase(it);
    if (!WIFSTOPPED(queued.status)) continue;  // it ended meanwhile
    int deliver = (queued.status >> 16) == 0 ? WSTOPSIG(queued.status) : 0;
    if (deliver == SIGTRAP && tree_.recordedProcessOf(queued.tid) == tree_.browser()) deliver = 0;
    Detach(queued.tid, deliver);
    detached->insert(queued.tid);
  }
}

void BrowserMonitor::releaseAll() {
  std::set<pid_t> released;
  detachQueued(-1, &released);
  std::set<pid_t> held = tree_.taskIds();
  for (pid_t tid : released) held.erase(tid);
  for (pid_t tid : held) ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
  const int64_t deadline = MonotonicMs() + kReleaseWaitMs;
  while (!held.empty() && MonotonicMs() < deadline) {
    int status = 0;
    const pid_t tid = ::waitpid(-1, &status, __WALL | __WNOTHREAD | WNOHANG);
    if (tid == 0) {
      SleepMs(1);
      continue;
    }
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing traced is left
    }
    held.erase(tid);
    if (!WIFSTOPPED(status)) continue;  // it ended meanwhile
    const int event = status >> 16;
    int deliver = 0;
    if (event == 0) {
      // A signal-delivery stop: the signal goes on to the task, but for the trace trap of the
      // browser's own process, which the monitor always swallows.
      deliver = WSTOPSIG(status);
      if (deliver == SIGTRAP && tree_.processOf(tid) == tree_.browser()) deliver = 0;
    } else if (IsForkEvent(event)) {
      // The new task is traced already and makes a stop of its own: it is released there.
      pid_t born = 0;
      if (EventMessage(tid, &born) && released.count(born) == 0) held.insert(born);
    }
    Detach(tid, deliver);
    released.insert(tid);
  }
}
