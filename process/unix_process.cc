#include "process/unix_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/retry_on_eintr.h"
#include "base/shutdown.h"
#include "base/time_util.h"
#include "logging/logger.h"
#include "process/browser_monitor.h"
#include "process/child_output.h"
#include "process/dump_requests.h"

namespace {

// How long stop() lets the browser handle SIGTERM before it sends SIGKILL.
constexpr int64_t kStopGraceMs = 3000;
// How often a waiting stop() looks for a shutdown request that arrived during its wait.
constexpr int64_t kShutdownCheckMs = 20;

// Whether new starts trace the browser's whole tree or its main thread only; the latter exists
// for the benchmark that measures what tracing the tree costs.
std::atomic<bool> g_traceWholeTree{true};

// Makes the launcher a child subreaper, once: helpers whose parents have gone become the
// launcher's children instead of init's, so that their zombies are reaped here.
void BecomeSubreaperOnce() {
  static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  (void)done;
}

// The signal that interrupts the monitor's wait when the tree is to be released. Its handler
// does nothing and is installed without SA_RESTART, so that the wait fails with EINTR. SIGURG
// is ignored by default: the browser, which gets the default back at its execv, is not
// disturbed should it ever get one.
constexpr int kReleaseWakeSignal = SIGURG;
// How long the destructor of a process kept running waits for the monitor to release the tree,
// and how often it interrupts the monitor's wait meanwhile (the first signal may come just
// before the monitor enters its wait).
constexpr int64_t kReleaseJoinMs = 5000;
constexpr int64_t kReleaseWakeEveryMs = 20;

void IgnoreWake(int) {}

void InstallReleaseWakeOnce() {
  static const bool done = [] {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = IgnoreWake;
    sigemptyset(&action.sa_mask);
    return ::sigaction(kReleaseWakeSignal, &action, nullptr) == 0;
  }();
  (void)done;
}

// Seizes the waiting child: it is traced from here on without being stopped, and its execv
// becomes its first stop. PTRACE_SEIZE rather than PTRACE_TRACEME, because only a seized tracee
// can be held in a group stop with PTRACE_LISTEN. Returns 0 or the errno of the failure.
int SeizeChild(pid_t child, long options) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace's data argument carries an integer
  return ::ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(options)) == 0 ? 0 : errno;
}

// Waits for the end of a child that could not be traced, retrying on EINTR.
int WaitForEnd(pid_t child) {
  int status = 0;
  if (RetryOnEintr([&] { return ::waitpid(child, &status, 0); }) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
}

std::chrono::system_clock::time_point ToSystemTime(const timespec& deadline) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(deadline.tv_sec) + std::chrono::nanoseconds(deadline.tv_nsec)));
}

}  // namespace

struct UnixProcess::Shared final : MonitorReport {
  Shared(const char* path, std::vector<char*> arguments)
      : executablePath(path), argv(std::move(arguments)) {}

  ProcessState getState() {
    std::lock_guard<std::mutex> lock(stateLock);
    return state;
  }
  void setState(ProcessState next) {
    std::lock_guard<std::mutex> lock(stateLock);
    state = next;
  }
  // The crash log goes out together with the state that tells of it.
  void publishCrash(ProcessState next, std::unique_ptr<CrashlogBuffer> log) {
    std::lock_guard<std::mutex> lock(stateLock);
    crashlog = std::move(log);
    state = next;
  }
  void recordExit(int32_t code) {
    exitCode.store(code, std::memory_order_relaxed);
    setState(Exited);
  }
  // Wakes the starter (first call, with whether the browser runs) and whoever waits in stop().
  void wakeWaiters(bool running = false) {
    std::lock_guard<std::mutex> lock(wakeLock);
    if (!startSettled) startRunning = running;
    startSettled = true;
    wake.notify_all();
  }

  // MonitorReport, on the monitor thread.
  void running() override {
    setState(Running);
    wakeWaiters(true);
  }
  void exited(int32_t code) override { recordExit(code); }
  void lost() override { setState(Exited); }
  void crashed(ProcessState next, std::unique_ptr<CrashlogBuffer> log) override {
    publishCrash(next, std::move(log));
  }

  void monitor();

  const char* const executablePath;
  const std::vector<char*> argv;  // made before the fork: the child may not allocate

  std::mutex stateLock;  // guards state and crashlog
  ProcessState state = NotStarted;
  std::unique_ptr<CrashlogBuffer> crashlog;
  // Stored before the state that it belongs to is published under stateLock.
  std::atomic<int32_t> exitCode{-1};
  // Set by the monitor before it wakes the starter, cleared by stop() after the join.
  std::atomic<pid_t> pid{-1};
  // Read by the monitor when it seizes the browser: without keep running the tree dies with
  // the launcher.
  std::atomic<bool> keepRunning{false};
  // What the destructor and stop() ask of the monitor: the release of the tree, its end.
  MonitorControl control;
  std::atomic<size_t> tracedTasks{0};
  StopFigures stopFigures;

  std::mutex wakeLock;  // taken before stateLock, never the other way round
  std::condition_variable wake;
  bool startSettled = false;  // guarded by wakeLock; guards the start against spurious wake-ups
  // Guarded by wakeLock: whether the browser ran when the monitor woke the starter. A browser
  // that ends at once may be Exited again by the time the starter gets to look at the state.
  bool startRunning = false;
};

void UnixProcess::Shared::monitor() {
  // The child waits on this pipe until it has been seized; close-on-exec, so the browser
  // inherits neither end.
  int traced[2];
  if (::pipe2(traced, O_CLOEXEC) != 0) {
    Logger::instance()->log(SEVERE, "Unable to fork, starting Ruvex failed.");
    wakeWaiters();
    return;
  }
  // Every signal is blocked across the fork, so that none reaches the launcher's handlers in the
  // child (a SIGHUP there would write to the launcher's shutdown descriptor): the child puts
  // every caught signal back to its default action before it unblocks them.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on. The child stays in the launcher's process
    // group, so that a terminal's Ctrl-C reaches it as it reaches the launcher.
    ::close(traced[1]);
    RunTracedChild(executablePath, argv.data(), traced[0], &before);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) {
    ::close(traced[0]);
    ::close(traced[1]);
    Logger::instance()->log(SEVERE, "Unable to fork, starting Ruvex failed.");
    wakeWaiters();
    return;
  }
  ::close(traced[0]);
  pid.store(child);

  const int error =
      SeizeChild(child, BrowserMonitor::TraceOptions(!keepRunning.load(), g_traceWholeTree.load()));
  ssize_t ignored = ::write(traced[1], &error, sizeof error);
  (void)ignored;
  ::close(traced[1]);
  if (error != 0) {
    // The child explains on standard error and exits with status 42.
    recordExit(WaitForEnd(child));
    wakeWaiters();
    return;
  }
  BrowserMonitor monitor(child, *this, tracedTasks, control, &stopFigures);
  {
    DumpRequestRegistration dumps(control, ::pthread_self(), kReleaseWakeSignal);
    monitor.run();
  }
  wakeWaiters();
}

namespace {

void* MonitorMain(void* argument) {
  std::unique_ptr<std::shared_ptr<UnixProcess::Shared>> shared(
      static_cast<std::shared_ptr<UnixProcess::Shared>*>(argument));
  (*shared)->monitor();
  return nullptr;
}

std::vector<char*> MakeArgumentVector(const char* path, const char* const* arguments,
                                      int32_t count) {
  if (count < 0) count = 0;
  std::vector<char*> argv(static_cast<size_t>(count) + 2, nullptr);
  // execv takes char* const[] but does not write through it.
  argv[0] = const_cast<char*>(path);
  for (int32_t i = 0; i < count; ++i)
    argv[static_cast<size_t>(i) + 1] = const_cast<char*>(arguments[i]);
  return argv;
}

}  // namespace

std::unique_ptr<UnixProcess> UnixProcess::create(const char* executablePath,
                                                 const char* const* arguments, int32_t count) {
  auto process = std::make_unique<UnixProcess>(executablePath, arguments, count);
  if (process->isUnableToStart()) return nullptr;
  return process;
}

UnixProcess::UnixProcess(const char* executablePath, const char* const* arguments, int32_t count)
    : shared_(std::make_shared<Shared>(executablePath,
                                       MakeArgumentVector(executablePath, arguments, count))) {
  ::pthread_attr_init(&threadAttributes_);
  ::pthread_attr_setdetachstate(&threadAttributes_, PTHREAD_CREATE_JOINABLE);
  TextsForChild();  // made before the first fork
  BecomeSubreaperOnce();
  InstallReleaseWakeOnce();
  if (executablePath == nullptr || ::access(executablePath, X_OK) != 0) {
    shared_->setState(UnableToStart);
  }
}

UnixProcess::~UnixProcess() {
  if (!keepRunning_) {
    stop();
  } else if (hasMonitor_) {
    // The browser runs on, untraced: the monitor detaches every task, handing on the signals
    // they were stopped with. Should it not finish in time, it is left to end with the launcher
    // (it keeps the shared state alive as long as it needs it), and the kernel detaches what is
    // left when the launcher exits.
    shared_->control.release.store(true);
    const int64_t deadline = MonotonicMs() + kReleaseJoinMs;
    bool joined = false;
    while (!joined && MonotonicMs() < deadline) {
      ::pthread_kill(monitor_, kReleaseWakeSignal);
      timespec slice{};
      ::clock_gettime(CLOCK_REALTIME, &slice);
      slice.tv_nsec += kReleaseWakeEveryMs * 1000000;
      if (slice.tv_nsec >= 1000000000) {
        slice.tv_sec += 1;
        slice.tv_nsec -= 1000000000;
      }
      joined = ::pthread_timedjoin_np(monitor_, nullptr, &slice) == 0;
    }
    if (!joined) ::pthread_detach(monitor_);
  }
  ::pthread_attr_destroy(&threadAttributes_);
}

bool UnixProcess::start() {
  if (shared_->getState() != NotStarted) return false;
  shared_->setState(UnableToStart);  // until the monitor has seen the browser run

  // Held from before the monitor exists until the wait, so that its wake-up cannot be lost.
  std::unique_lock<std::mutex> wake(shared_->wakeLock);
  shared_->startSettled = false;
  shared_->startRunning = false;
  shared_->control.end.store(MonitorControl::kNone);
  shared_->control.endDone.store(MonitorControl::kNone);
  auto argument = std::make_unique<std::shared_ptr<Shared>>(shared_);
  if (::pthread_create(&monitor_, &threadAttributes_, &MonitorMain, argument.get()) != 0) {
    return false;
  }
  static_cast<void>(argument.release());  // now owned by the monitor thread
  hasMonitor_ = true;
  shared_->wake.wait(wake, [this] { return shared_->startSettled; });
  return shared_->startRunning;
}

bool UnixProcess::stop() {
  const bool wasRunning = isRunning();
  {
    // Held across each check and the wait that follows it, so that the monitor's last wake-up
    // cannot fall between them.
    std::unique_lock<std::mutex> wake(shared_->wakeLock);
    auto ended = [this] { return !isRunning(); };
    // A shutdown request (SIGTERM, SIGINT, SIGHUP of the launcher) that arrives during the
    // grace period ends it: the launcher is being ended and must not linger.
    const int requestsBefore = ShutdownRequestCount();
    auto cutShort = [requestsBefore] { return ShutdownRequestCount() != requestsBefore; };
    // The tree belongs to the monitor thread, which sends the signals: asked through the
    // shared control and woken from its wait by a signal, again in every slice until it has
    // carried the request out (the first may come just before it enters its wait).
    auto ask = [this](int end) {
      shared_->control.end.store(end);
      ::pthread_kill(monitor_, kReleaseWakeSignal);
    };
    auto remind = [this](int end) {
      if (shared_->control.endDone.load() != end) ::pthread_kill(monitor_, kReleaseWakeSignal);
    };
    if (isRunning() && hasMonitor_) {
      // SIGTERM, then SIGCONT to every process of the tree; each reaches a traced task as a
      // signal stop first, and the monitor passes it on.
      ask(MonitorControl::kTerminate);
      timeval now;
      ::gettimeofday(&now, nullptr);
      const auto deadline = ToSystemTime(DeadlineAfterMs(now, kStopGraceMs));
      // In slices: a condition variable cannot wait on the shutdown descriptor.
      while (!ended() && !cutShort() && std::chrono::system_clock::now() < deadline) {
        const auto slice =
            std::chrono::system_clock::now() + std::chrono::milliseconds(kShutdownCheckMs);
        shared_->wake.wait_until(wake, std::min(slice, deadline));
        remind(MonitorControl::kTerminate);
      }
    }
    if (isRunning() && hasMonitor_) {
      // After the whole grace period the browser hangs: it is dumped before the SIGKILL. A
      // launcher being ended at once does not wait for that.
      const int end = cutShort() ? MonitorControl::kKill : MonitorControl::kKillHung;
      ask(end);
      while (!ended()) {
        shared_->wake.wait_for(wake, std::chrono::milliseconds(kShutdownCheckMs));
        remind(end);
      }
    }
  }
  if (hasMonitor_) {
    ::pthread_join(monitor_, nullptr);
    hasMonitor_ = false;
    shared_->pid.store(-1);
  }
  return wasRunning;
}

void UnixProcess::reset() {
  stop();
  std::lock_guard<std::mutex> lock(shared_->stateLock);
  shared_->crashlog.reset();
  shared_->exitCode.store(-1, std::memory_order_relaxed);
  if (shared_->state != UnableToStart) shared_->state = NotStarted;
}

ProcessState UnixProcess::getState() { return shared_->getState(); }

bool UnixProcess::isRunning() { return getState() == Running; }

bool UnixProcess::isUnableToStart() { return getState() == UnableToStart; }

bool UnixProcess::hasExited() { return getState() == Exited; }

bool UnixProcess::hasCrashed() { return getState() == Crashed; }

bool UnixProcess::isFrozen() { return getState() == Frozen; }

int32_t UnixProcess::getExitCode() { return shared_->exitCode.load(std::memory_order_relaxed); }

const CrashlogBuffer* UnixProcess::getCrashlog() {
  std::lock_guard<std::mutex> lock(shared_->stateLock);
  return shared_->crashlog.get();
}

void UnixProcess::setKeepRunning(bool keepRunning) {
  keepRunning_ = keepRunning;
  shared_->keepRunning.store(keepRunning);
}

size_t UnixProcess::tracedTaskCount() const { return shared_->tracedTasks.load(); }

const StopFigures& UnixProcess::stopFiguresForBenchmark() const { return shared_->stopFigures; }

void UnixProcess::SetTraceWholeTreeForBenchmark(bool wholeTree) {
  g_traceWholeTree.store(wholeTree);
}

pid_t UnixProcess::getPid() const { return shared_->pid.load(); }
