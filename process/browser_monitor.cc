#include "process/browser_monitor.h"

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <set>
#include <utility>

#include "base/time_util.h"
#include "logging/logger.h"
#include "process/backtrace.h"

namespace {

// The first frames of a helper's crash stops: read at each of its first kFramesFreeReads stops
// (a crash handler that re-raises the signal makes two), then at most once a second.
constexpr int kHelperFrames = 3;
constexpr int kFramesFreeReads = 8;
constexpr int64_t kFramesReadIntervalMs = 1000;
// How long a release waits for the tasks to stop before it leaves the rest to the kernel.
constexpr int64_t kReleaseWaitMs = 2000;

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

// Resumes a task from its ptrace stop, delivering |signal| (0 for none). Errors are ignored: the
// task may have been killed meanwhile, which the next wait reports.
void Resume(pid_t tid, int signal) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace's data argument carries an integer
  ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
}

// Lets a task in a group stop stay stopped, as it would be without a tracer, while the tracer
// waits on: PTRACE_CONT would resume it (the browser would spin on SIGTTIN), and leaving it in
// the trace stop would swallow the SIGCONT that ends the group stop. Only seized tasks can be
// listened to; SIGCONT, or any new signal, then reports a stop again.
void Listen(pid_t tid) { ::ptrace(PTRACE_LISTEN, tid, nullptr, nullptr); }

// The message of an event stop: the new task of a clone, fork or vfork, the former thread id
// of an execve.
pid_t EventMessage(pid_t tid) {
  unsigned long message = 0;
  ::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &message);
  return static_cast<pid_t>(message);
}

}  // namespace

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
                               const std::atomic<bool>& release)
    : report_(report), tree_(browser, taskCount), release_(release) {}

void BrowserMonitor::run() {
  for (;;) {
    if (release_.load()) {
      releaseAll();
      return;
    }
    int status = 0;
    pid_t tid = 0;
    if (!queued_.empty()) {
      tid = queued_.front().tid;
      status = queued_.front().status;
      queued_.pop_front();
    } else {
      // __WNOTHREAD: only this thread's child (the browser) and its tracees; the launcher's
      // other children are none of the monitor's business. A release request interrupts it.
      tid = ::waitpid(-1, &status, __WALL | __WNOTHREAD);
    }
    if (tid < 0 && errno == EINTR) continue;
    if (tid < 0) {
      report_.lost();
      tree_.endAll();
      return;
    }
    const Next next = WIFSTOPPED(status) ? onStop(tid, status) : onExit(tid, status);
    if (next == Next::kEnd) return;
  }
}

BrowserMonitor::Next BrowserMonitor::onExit(pid_t tid, int status) {
  const int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  if (tid == tree_.browser()) {
    tree_.removeTask(tid);
    tree_.processEnded(tid);
    report_.exited(code);
    tree_.endAll();
    return Next::kEnd;
  }
  const pid_t tgid = tree_.processOf(tid);
  tree_.removeTask(tid);
  dumps_.forget(tid);
  if (tgid != tid) return Next::kWatch;  // a thread; its process goes on
  // The whole helper process has ended. Its crash is reported only now that it died of it: a
  // helper whose own handler dealt with the fault runs on, and one ended by SIGKILL or SIGTERM
  // (a closed tab) is no crash.
  if (WIFSIGNALED(status)) {
    const HelperCrash* crash = tree_.helperCrashFor(tid, WTERMSIG(status));
    if (crash != nullptr) Logger::instance()->log(WARNING, FormatHelperCrash(*crash));
  }
  framesReads_.erase(tid);
  tree_.processEnded(tid);
  return Next::kWatch;
}

BrowserMonitor::Next BrowserMonitor::onStop(pid_t tid, int status) {
  const int signal = WSTOPSIG(status);
  const int event = status >> 16;
  tree_.processOf(tid);  // a task met for the first time is recorded as not started
  switch (event) {
    case 0:
      return onSignal(tid, signal);
    case PTRACE_EVENT_STOP:
      if (!tree_.isStarted(tid)) {
        // The first stop of a new thread or helper, traced from its first instruction.
        tree_.markStarted(tid);
        Resume(tid, 0);
      } else if (IsStopSignal(signal)) {
        Listen(tid);  // a group stop: stopped as without the launcher, until SIGCONT
      } else {
        Resume(tid, 0);  // the end of a group stop (SIGCONT) is reported with SIGTRAP
      }
      return Next::kWatch;
    case PTRACE_EVENT_CLONE:
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
      tree_.addChildTask(tid, EventMessage(tid), event != PTRACE_EVENT_CLONE);
      Resume(tid, 0);
      return Next::kWatch;
    case PTRACE_EVENT_EXEC: {
      // After an execve from a non-main thread, that thread goes on under the process id and
      // its own thread id is gone.
      const pid_t former = EventMessage(tid);
      if (former != tid) tree_.removeTask(former);
      tree_.markStarted(tid);
      if (tid == tree_.browser() && !running_) {
        running_ = true;
        report_.running();
      }
      Resume(tid, 0);
      return Next::kWatch;
    }
    default:
      Resume(tid, 0);
      return Next::kWatch;
  }
}

BrowserMonitor::Next BrowserMonitor::onSignal(pid_t tid, int signal) {
  const pid_t tgid = tree_.processOf(tid);
  if (tgid != tree_.browser()) {
    // A helper's signal is its own business and is delivered unchanged; a crash signal is noted
    // first, while the faulting thread still shows where it stood.
    if (IsHelperCrashSignal(signal) && tgid > 0) {
      HelperCrash crash = ReadHelperCrash(tgid, tid, signal);
      const int64_t now = MonotonicMs();
      FramesReads& reads = framesReads_[tgid];
      if (reads.count < kFramesFreeReads || now - reads.lastMs >= kFramesReadIntervalMs) {
        crash.frames = FirstFramesText(tgid, tid, kHelperFrames);
        ++reads.count;
        reads.lastMs = now;
      }
      // The stop whose signal ends the helper is where its dump is written; at an earlier stop
      // that its own handler takes, the fault is kept for that dump.
      if (CrashDumper::SignalEndsProcess(tgid, tid, signal)) {
        crash.minidump = dumpOf(tgid, tid);
      } else {
        dumps_.noteFault(tid);
      }
      tree_.recordHelperCrash(crash);
    }
    Resume(tid, signal);
    return Next::kWatch;
  }
  if (signal == SIGTRAP) {  // trace trap or breakpoint: not meant for the browser
    Resume(tid, 0);
    return Next::kWatch;
  }
  if (!IsBrowserCrashSignal(signal)) {  // SIGTERM, SIGUSR1, SIGCHLD, ...: delivered
    Resume(tid, signal);
    return Next::kWatch;
  }
  // The faulting thread is still held in its signal stop: its registers and stack show the
  // fault. The other threads run on meanwhile, once the minidump has been made.
  const std::string minidump = dumpOf(tree_.browser(), tid);
  auto log = std::make_unique<CrashlogBuffer>();
  if (WriteCrashlog(tid, log.get(), signal) == 0) {
    log.reset();
  } else {
    AppendBacktrace(tree_.browser(), tid, log.get());
    if (!minidump.empty()) log->append("Minidump: " + minidump + "\n");
  }
  report_.crashed(signal == SIGABRT ? Frozen : Crashed, std::move(log));
  // PTRACE_KILL only acts in a signal-delivery stop; the SIGKILL ends the process in any state.
  ::ptrace(PTRACE_KILL, tid, nullptr, nullptr);
  ::kill(tree_.browser(), SIGKILL);
  tree_.endAll();
  return Next::kEnd;
}

std::string BrowserMonitor::dumpOf(pid_t tgid, pid_t tid) {
  return dumps_.dump(
      tgid, tid, [this](pid_t task) { return tree_.isStarted(task); }, &queued_);
}

void BrowserMonitor::detachQueued(std::set<pid_t>* held, std::set<pid_t>* released) {
  for (const QueuedStatus& queued : queued_) {
    if (!WIFSTOPPED(queued.status)) continue;
    int deliver = (queued.status >> 16) == 0 ? WSTOPSIG(queued.status) : 0;
    if (deliver == SIGTRAP && tree_.processOf(queued.tid) == tree_.browser()) deliver = 0;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace's data argument carries an integer
    void* const data = reinterpret_cast<void*>(static_cast<intptr_t>(deliver));
    ::ptrace(PTRACE_DETACH, queued.tid, nullptr, data);
    held->erase(queued.tid);
    released->insert(queued.tid);
  }
  queued_.clear();
}

void BrowserMonitor::releaseAll() {
  std::set<pid_t> held = tree_.taskIds();
  std::set<pid_t> released;
  detachQueued(&held, &released);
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
    } else if (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_FORK ||
               event == PTRACE_EVENT_VFORK) {
      // The new task is traced already and makes a stop of its own: it is released there.
      const pid_t born = EventMessage(tid);
      if (released.count(born) == 0) held.insert(born);
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace's data argument carries an integer
    ::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
    released.insert(tid);
  }
}
