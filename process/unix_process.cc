#include "process/unix_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "logging/logger.h"
#include "process/backtrace.h"

namespace {

// How long stop() lets the browser handle SIGTERM before it sends SIGKILL.
constexpr int64_t kStopGraceMs = 3000;
// Exit status of the forked child when it cannot be traced or cannot run the browser.
constexpr int kChildFailureStatus = 42;
// errno values 0..EHWPOISON have texts of their own; others print as "Unknown error N".
constexpr int kErrnoTextCount = 134;

// The texts of the errno values, made once before the first fork: strerror may allocate or
// take the locale lock, neither of which the child may do between fork and execv.
class ErrnoTexts {
 public:
  ErrnoTexts() {
    texts_.reserve(kErrnoTextCount);
    for (int e = 0; e < kErrnoTextCount; ++e) {
      char scratch[128];
      // The GNU strerror_r returns the text, which need not be in |scratch|.
      texts_.emplace_back(strerror_r(e, scratch, sizeof scratch));
    }
  }
  // Null for values without a text of their own.
  const char* find(int e) const {
    return e >= 0 && e < kErrnoTextCount ? texts_[static_cast<size_t>(e)].c_str() : nullptr;
  }

 private:
  std::vector<std::string> texts_;
};

// A message put together on the stack and written with one write(2): all the forked child may
// use before execv.
class ChildMessage {
 public:
  void add(const char* text) {
    while (*text != '\0' && length_ < sizeof text_) text_[length_++] = *text++;
  }
  void addNumber(int value) {
    char digits[12];
    int count = 0;
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : value;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) add("-");
    while (count > 0 && length_ < sizeof text_) text_[length_++] = digits[--count];
  }
  void addErrnoText(const ErrnoTexts& texts, int e) {
    const char* text = texts.find(e);
    if (text != nullptr) {
      add(text);
    } else {
      add("Unknown error ");
      addNumber(e);
    }
  }
  void writeToStderr() const {
    size_t done = 0;
    while (done < length_) {
      ssize_t n = ::write(STDERR_FILENO, text_ + done, length_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  char text_[512];
  size_t length_ = 0;
};

const ErrnoTexts& TextsForChild() {
  static const ErrnoTexts texts;
  return texts;
}

// Makes the launcher a child subreaper, once: descendants that the browser leaves behind become
// the launcher's children, so that they can be reaped instead of lingering as zombies of init.
void BecomeSubreaperOnce() {
  static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  (void)done;
}

// Asks to be traced by the parent. Called in the child before execv: the thread that forked
// becomes the tracer, the execv then stops the child with SIGTRAP, and every signal sent to the
// child stops it before delivery, so a fault can be examined before the child dies.
bool TraceMe() { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0; }

// Resumes a tracee from its ptrace stop. |signal| is delivered to it on resumption (0 delivers
// none): that is how a signal that stopped the tracee reaches it after all. Errors are ignored:
// the tracee may already be gone, which the next wait reports.
void ResumeTracee(pid_t pid, int signal) {
  ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
}

// Kills a tracee held in a signal stop. PTRACE_KILL only takes effect from a signal-delivery
// stop, so a plain SIGKILL follows; it ends a traced child in any state, which makes the wait
// that reaps the child certain to return.
void KillTracee(pid_t pid) {
  ::ptrace(PTRACE_KILL, pid, nullptr, nullptr);
  ::kill(pid, SIGKILL);
}

// Waits for any state change of |pid|, retrying on EINTR. __WALL also waits for a child that a
// traced browser could report like a clone.
pid_t WaitForPid(pid_t pid, int* status) {
  pid_t result;
  do {
    result = ::waitpid(pid, status, __WALL);
  } while (result < 0 && errno == EINTR);
  return result;
}

// Collects a child that is being killed, so that no zombie stays behind.
void ReapKilled(pid_t pid) {
  int status = 0;
  while (WaitForPid(pid, &status) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) return;
  }
}

// Reaps the children that have already ended, except |browser|, whose status belongs to the
// monitor loop. Peeking with WNOWAIT first tells whose status is waiting without taking it.
void ReapEndedStrays(pid_t browser) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid == 0 || info.si_pid == browser) return;
    ::waitpid(info.si_pid, nullptr, WNOHANG | __WALL);
  }
}

// Ends what is left of the browser's process group once its main process has been collected,
// and reaps the members, which have become the launcher's children by then: the group's own
// children directly, the orphaned ones through the subreaper.
void EndProcessGroup(pid_t group) {
  ::kill(-group, SIGKILL);
  for (;;) {
    pid_t result = ::waitpid(-group, nullptr, __WALL);
    if (result > 0 || (result < 0 && errno == EINTR)) continue;
    return;  // ECHILD: no member is the launcher's child any more
  }
}

// The processes whose parent is this process, read from /proc.
std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> children;
  const long self = static_cast<long>(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char stat[512];
    const ssize_t length = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (length <= 0) continue;
    stat[length] = '\0';
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses itself.
    const char* afterName = std::strrchr(stat, ')');
    char state = 0;
    long parent = 0;
    if (afterName != nullptr && std::sscanf(afterName + 1, " %c %ld", &state, &parent) == 2 &&
        parent == self) {
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return children;
}

// Ends and reaps what the browser left behind outside its process group. Helpers that moved
// into a session of their own (crash reporters do) escape the group kill; once their parents
// are gone they are reparented to the launcher, a child subreaper, so after the browser has
// ended every child of the launcher is such a leftover. Each round may orphan further
// descendants onto the launcher, hence the repetition.
void EndOrphanedDescendants() {
  constexpr int kMaxRounds = 64;
  for (int round = 0; round < kMaxRounds; ++round) {
    const std::vector<pid_t> children = ChildrenOfThisProcess();
    if (children.empty()) return;
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) {
      while (::waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
      }
    }
  }
}

bool IsCrashSignal(int signal) {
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

std::chrono::system_clock::time_point ToSystemTime(const timespec& deadline) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(deadline.tv_sec) + std::chrono::nanoseconds(deadline.tv_nsec)));
}

}  // namespace

struct UnixProcess::Shared {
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

  void monitor();
  [[noreturn]] void runChild();
  bool firstWait(pid_t child);
  bool handleEvent(pid_t child, const siginfo_t& info);
  bool handleTrap(pid_t child, int signal);

  const char* const executablePath;
  const std::vector<char*> argv;  // made before the fork: the child may not allocate

  std::mutex stateLock;  // guards state and crashlog
  ProcessState state = NotStarted;
  std::unique_ptr<CrashlogBuffer> crashlog;
  // Stored before the state that it belongs to is published under stateLock.
  std::atomic<int32_t> exitCode{-1};
  // Set by the monitor before it wakes the starter, cleared by stop() after the join.
  std::atomic<pid_t> pid{-1};

  std::mutex wakeLock;  // taken before stateLock, never the other way round
  std::condition_variable wake;
  bool startSettled = false;  // guarded by wakeLock; guards the start against spurious wake-ups
  // Guarded by wakeLock: whether the browser ran when the monitor woke the starter. A browser
  // that ends at once may be Exited again by the time the starter gets to look at the state.
  bool startRunning = false;
};

void UnixProcess::Shared::monitor() {
  pid_t child = ::fork();
  if (child < 0) {
    Logger::instance()->log(SEVERE, "Unable to fork, starting Ruvex failed.");
    wakeWaiters();
    return;
  }
  if (child == 0) runChild();
  pid.store(child);

  bool running = firstWait(child);
  wakeWaiters(running);
  while (running) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WSTOPPED | WCONTINUED) != 0) {
      if (errno == EINTR) continue;
      setState(Exited);  // the browser can no longer be watched
      break;
    }
    running = handleEvent(child, info);
    ReapEndedStrays(child);
  }
  EndProcessGroup(child);
  EndOrphanedDescendants();
  ReapEndedStrays(child);
  wakeWaiters();
}

void UnixProcess::Shared::runChild() {
  // Only async-signal-safe calls from here on: the launcher has other threads, whose locks may
  // be held at the moment of the fork.
  const ErrnoTexts& texts = TextsForChild();
  ::setpgid(0, 0);  // a group of its own, so that the browser's helpers can be ended with it
  ChildMessage message;
  if (!TraceMe()) {
    int error = errno;
    message.add("Unable to trace binary: ");
    message.addErrnoText(texts, error);
    message.add("\n");
    message.writeToStderr();
    ::_exit(kChildFailureStatus);
  }
  ::execv(executablePath, argv.data());
  int error = errno;
  message.add("Error starting Ruvex: ");
  message.addErrnoText(texts, error);
  message.add(" (");
  message.addNumber(error);
  message.add(")!\n");
  message.writeToStderr();
  ::_exit(kChildFailureStatus);
}

// Waits for the browser's own first stop, the trap after its execv, and resumes it. A child that
// ended instead (it could not be traced or execv failed) is recorded as exited. True when the
// browser runs.
bool UnixProcess::Shared::firstWait(pid_t child) {
  int status = 0;
  if (WaitForPid(child, &status) != child) {
    KillTracee(child);  // cannot be watched, so it must not stay held in its stop
    setState(Exited);
    return false;
  }
  if (WIFEXITED(status)) {
    recordExit(WEXITSTATUS(status));
    return false;
  }
  if (WIFSIGNALED(status)) {
    recordExit(WTERMSIG(status));
    return false;
  }
  ResumeTracee(child, 0);
  setState(Running);
  return true;
}

// One event of the browser; true while it runs.
bool UnixProcess::Shared::handleEvent(pid_t child, const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:  // si_status is the exit status
    case CLD_KILLED:  // si_status is the signal number, also for a core dump
    case CLD_DUMPED:
      recordExit(info.si_status);
      return false;
    case CLD_TRAPPED:
      return handleTrap(child, info.si_status);
    default:  // CLD_STOPPED, CLD_CONTINUED: the browser runs on
      return true;
  }
}

bool UnixProcess::Shared::handleTrap(pid_t child, int signal) {
  if (signal == SIGTRAP) {  // trace trap or breakpoint: not meant for the browser
    ResumeTracee(child, 0);
    return true;
  }
  if (!IsCrashSignal(signal)) {  // SIGTERM, SIGUSR1, SIGCHLD, ...: the browser's own business
    ResumeTracee(child, signal);
    return true;
  }
  // Still held in the signal stop: registers and memory show the fault.
  auto log = std::make_unique<CrashlogBuffer>();
  if (WriteCrashlog(child, log.get(), signal) == 0) {
    log.reset();
  } else {
    AppendBacktrace(child, child, log.get());  // the faulting thread is the traced one
  }
  publishCrash(signal == SIGABRT ? Frozen : Crashed, std::move(log));
  KillTracee(child);
  ReapKilled(child);
  return false;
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
  TextsForChild();
  BecomeSubreaperOnce();
  if (executablePath == nullptr || ::access(executablePath, X_OK) != 0) {
    shared_->setState(UnableToStart);
  }
}

UnixProcess::~UnixProcess() {
  if (!keepRunning_) {
    stop();
  } else if (hasMonitor_) {
    // The browser runs on; the monitor thread keeps the shared state alive as long as it needs
    // it, and ends with the browser or with the launcher.
    ::pthread_detach(monitor_);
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
  auto argument = std::make_unique<std::shared_ptr<Shared>>(shared_);
  if (::pthread_create(&monitor_, &threadAttributes_, &MonitorMain, argument.get()) != 0) {
    return false;
  }
  argument.release();  // now owned by the monitor thread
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
    const pid_t pid = shared_->pid.load();
    auto ended = [this] { return !isRunning(); };
    // pid > 0 also keeps kill() away from -1 (every process) and 0 (our own group).
    if (isRunning() && pid > 0) {
      // Reaches the traced browser as a signal stop first; the monitor passes it on.
      ::kill(pid, SIGTERM);
      timeval now;
      ::gettimeofday(&now, nullptr);
      shared_->wake.wait_until(wake, ToSystemTime(DeadlineAfterMs(now, kStopGraceMs)), ended);
    }
    if (isRunning() && pid > 0) {
      ::kill(pid, SIGKILL);
      shared_->wake.wait(wake, ended);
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

void UnixProcess::setKeepRunning(bool keepRunning) { keepRunning_ = keepRunning; }

pid_t UnixProcess::getPid() const { return shared_->pid.load(); }

timespec DeadlineAfterMs(const timeval& now, int64_t ms) {
  const int64_t nanoseconds = ((ms % 1000) * 1000 + now.tv_usec) * 1000;
  timespec deadline;
  deadline.tv_sec = now.tv_sec + ms / 1000 + nanoseconds / 1000000000;
  deadline.tv_nsec = nanoseconds % 1000000000;
  return deadline;
}
