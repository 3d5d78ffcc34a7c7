#include "process/traced_tree.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/read_file.h"
#include "base/retry_on_eintr.h"
#include "base/time_util.h"
#include "logging/logger.h"
#include "process/signal_state.h"

namespace {

// How often at most the ended processes are looked through, and by how much their number may
// grow before they are looked through anyway.
constexpr int64_t kSweepIntervalMs = 250;
constexpr size_t kSweepMinSize = 64;

}  // namespace

bool IsThreadOf(pid_t tgid, pid_t tid) {
  if (tgid <= 0 || tid <= 0) return false;
  // Signal 0 sends nothing. The kernel looks |tid| up within thread group |tgid| before it checks
  // the permission to signal it: ESRCH means no such thread there, EPERM that there is one.
  if (::syscall(SYS_tgkill, tgid, tid, 0) == 0) return true;
  return errno == EPERM;
}

pid_t ThreadGroupOf(pid_t tid) {
  char text[1024];
  if (ReadSmallFile("/proc/" + std::to_string(tid) + "/status", text, sizeof text) <= 0) return -1;
  const char* field = std::strstr(text, "\nTgid:");
  if (field == nullptr) return -1;
  const long tgid = std::strtol(field + 6, nullptr, 10);
  return tgid > 0 ? static_cast<pid_t>(tgid) : -1;
}

bool TracedByThisThread(pid_t tid) {
  if (tid <= 0) return false;
  // WNOWAIT: a status that waits is left for the monitor's loop. __WNOTHREAD: tracees and
  // children of this thread alone. ECHILD is the answer "not this thread's".
  siginfo_t info{};
  const int flags = WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT | __WALL | __WNOTHREAD;
  return RetryOnEintr([&] { return ::waitid(P_PID, static_cast<id_t>(tid), &info, flags); }) == 0;
}

bool SignalTask(pid_t pid, int signal) {
  if (pid <= 0) {
    Logger::instance()->log(SEVERE, "Refused to send signal " + std::to_string(signal) +
                                        " to pid " + std::to_string(pid) +
                                        ", which is no task of the browser's tree.");
    return false;
  }
  return ::kill(pid, signal) == 0;
}

TracedTree::TracedTree(pid_t browser, std::atomic<size_t>& taskCount)
    : browser_(browser), tracer_(static_cast<pid_t>(::syscall(SYS_gettid))), taskCount_(taskCount) {
  // Seized while it waited for the monitor: no first stop of its own comes.
  addTask(browser, browser, true);
}

void TracedTree::addTask(pid_t tid, pid_t tgid, bool started) {
  if (tid <= 0 || tgid <= 0) return;
  tasks_.emplace(tid, Task{tgid, started});
  updateCount();
}

void TracedTree::addChildTask(pid_t parent, pid_t tid, bool newProcess, bool endCollected,
                              bool tracedNow) {
  if (tid <= 0) return;
  const pid_t parentGroup = processOf(parent);
  auto known = tasks_.find(tid);
  if (known != tasks_.end()) {  // its own first stop came first
    if (known->second.tgid == tid) known->second.parent = parentGroup;
    return;
  }
  if (!endCollected && !tracedNow && !TracedByThisThread(tid)) return;
  pid_t tgid = tid;
  // A clone() without CLONE_THREAD makes a process, with it a thread: the task directory of
  // the parent's process tells which while the task is there. A thread whose end has been
  // collected is gone from it; a clone event is then taken for what it nearly always is, a
  // thread, rather than for a process that would seem to end and be mourned as a child.
  if (!newProcess && parentGroup > 0 && (endCollected || IsThreadOf(parentGroup, tid))) {
    tgid = parentGroup;
  }
  addTask(tid, tgid, false);
  if (tgid == tid) {
    auto added = tasks_.find(tid);
    if (added != tasks_.end()) added->second.parent = parentGroup;
  }
}

pid_t TracedTree::processOf(pid_t tid) {
  if (tid <= 0) return -1;
  auto found = tasks_.find(tid);
  if (found != tasks_.end()) return found->second.tgid;
  const pid_t tgid = ThreadGroupOf(tid);
  if (tgid <= 0) return -1;
  addTask(tid, tgid, false);
  return tgid;
}

pid_t TracedTree::recordedProcessOf(pid_t tid) const {
  auto found = tasks_.find(tid);
  return found != tasks_.end() ? found->second.tgid : -1;
}

bool TracedTree::isStarted(pid_t tid) const {
  auto found = tasks_.find(tid);
  return found != tasks_.end() && found->second.started;
}

void TracedTree::markStarted(pid_t tid) {
  auto found = tasks_.find(tid);
  if (found != tasks_.end()) found->second.started = true;
}

void TracedTree::removeTask(pid_t tid) {
  tasks_.erase(tid);
  updateCount();
}

pid_t TracedTree::parentOf(pid_t tgid) const {
  auto found = tasks_.find(tgid);
  return found != tasks_.end() && found->second.tgid == tgid ? found->second.parent : -1;
}

std::vector<pid_t> TracedTree::tasksOf(pid_t tgid) const {
  std::vector<pid_t> tids;
  for (const auto& task : tasks_) {
    if (task.second.tgid == tgid) tids.push_back(task.first);
  }
  return tids;
}

std::set<pid_t> TracedTree::processIds() const {
  std::set<pid_t> processes;
  for (const auto& task : tasks_) processes.insert(task.second.tgid);
  return processes;
}

bool TracedTree::signalProcess(pid_t tgid, int signal) {
  if (tgid <= 0) return SignalTask(tgid, signal);  // a bug: logged, nothing sent
  std::vector<pid_t> candidates = {tgid};
  for (const auto& task : tasks_) {
    if (task.second.tgid == tgid && task.first != tgid) candidates.push_back(task.first);
  }
  for (pid_t candidate : candidates) {
    if (tasks_.count(candidate) == 0 && candidate == tgid) continue;  // the leader is not ours
    if (TracerOf(candidate) != tracer_) continue;
    // kill() of any thread id of a process signals the whole process.
    return SignalTask(candidate, signal);
  }
  return false;
}

void TracedTree::dropProcess(pid_t tgid) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    it = it->second.tgid == tgid ? tasks_.erase(it) : std::next(it);
  }
  crashes_.erase(tgid);
  ended_.erase(tgid);
  updateCount();
}

void TracedTree::recordHelperCrash(const HelperCrash& crash) {
  crashes_[crash.pid][crash.signal] = crash;
}

const HelperCrash* TracedTree::helperCrashFor(pid_t tgid, int signal) const {
  auto process = crashes_.find(tgid);
  if (process == crashes_.end()) return nullptr;
  auto stop = process->second.find(signal);
  return stop == process->second.end() ? nullptr : &stop->second;
}

void TracedTree::processEnded(pid_t tgid) {
  crashes_.erase(tgid);
  if (tgid == browser_) return;  // the monitor's own child: its end was its reaping
  // Once the tracer has collected it, the zombie goes to its real parent. When that is the
  // launcher (it adopted the helper as a child subreaper), it is reaped here; otherwise its
  // parent in the tree reaps it, or it comes to the launcher once that parent has gone. It is
  // kept in view, by its start time, until one or the other has happened.
  if (::waitpid(tgid, nullptr, WNOHANG | __WALL) != tgid) {
    ProcStat stat;
    if (ReadProcStat(tgid, &stat) && stat.state == 'Z') ended_[tgid] = stat.startTime;
  }
  reapAdoptedNowAndThen();
}

void TracedTree::reapAdoptedNowAndThen() {
  const int64_t now = MonotonicMs();
  if (ended_.empty() || (now < nextSweepMs_ && ended_.size() < sweepAtSize_)) return;
  reapAdopted();
  nextSweepMs_ = now + kSweepIntervalMs;
  sweepAtSize_ = std::max(kSweepMinSize, 2 * ended_.size());
}

void TracedTree::reapAdopted() {
  const pid_t self = ::getpid();
  for (auto it = ended_.begin(); it != ended_.end();) {
    ProcStat stat;
    bool forget = !ReadProcStat(it->first, &stat) || stat.startTime != it->second ||
                  stat.state != 'Z';  // reaped; or the pid is another process's now
    if (!forget && stat.parent == self) {
      // The same zombie, now the launcher's child: reaped here.
      const pid_t result = ::waitpid(it->first, nullptr, WNOHANG | __WALL);
      forget = result == it->first || (result < 0 && errno == ECHILD);
    }
    it = forget ? ended_.erase(it) : std::next(it);
  }
}

std::set<pid_t> TracedTree::taskIds() const {
  std::set<pid_t> ids;
  for (const auto& task : tasks_) ids.insert(task.first);
  return ids;
}

void TracedTree::endAll() {
  // SIGKILL reaches a task in any stop, a group stop and a PTRACE_LISTEN included.
  for (pid_t tgid : processIds()) signalProcess(tgid, SIGKILL);
  for (;;) {
    int status = 0;
    // __WNOTHREAD: the tasks this thread traces or forked, and nothing of the launcher's other
    // children (a wrapper's X server) are ever collected here.
    const pid_t tid = RetryOnEintr([&] { return ::waitpid(-1, &status, __WALL | __WNOTHREAD); });
    if (tid < 0) break;  // ECHILD: no traced task and no child of this thread is left
    if (WIFSTOPPED(status)) {
      // A task made while the others were being killed reports its first stop: it goes too.
      // It is this thread's tracee, or waitpid would not have reported its stop, and a kill()
      // of its own id ends its whole process.
      SignalTask(tid, SIGKILL);
      continue;
    }
    auto found = tasks_.find(tid);
    const pid_t tgid = found != tasks_.end() ? found->second.tgid : tid;
    removeTask(tid);
    if (tgid == tid) processEnded(tid);
  }
  tasks_.clear();
  updateCount();
  reapAdopted();
}
