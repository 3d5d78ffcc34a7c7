#include "process/traced_tree.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/retry_on_eintr.h"

namespace {

bool IsThreadOf(pid_t tgid, pid_t tid) {
  const std::string path = "/proc/" + std::to_string(tgid) + "/task/" + std::to_string(tid);
  return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

pid_t ThreadGroupOf(pid_t tid) {
  const std::string path = "/proc/" + std::to_string(tid) + "/status";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t length = RetryOnEintr([&] { return ::read(fd, text, sizeof text - 1); });
  ::close(fd);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char* field = std::strstr(text, "\nTgid:");
  if (field == nullptr) return -1;
  return static_cast<pid_t>(std::strtol(field + 6, nullptr, 10));
}

TracedTree::TracedTree(pid_t browser, std::atomic<size_t>& taskCount)
    : browser_(browser), taskCount_(taskCount) {
  // Seized while it waited for the monitor: no first stop of its own comes.
  addTask(browser, browser, true);
}

void TracedTree::addTask(pid_t tid, pid_t tgid, bool started) {
  tasks_.emplace(tid, Task{tgid, started});
  updateCount();
}

void TracedTree::addChildTask(pid_t parent, pid_t tid, bool newProcess) {
  if (tasks_.count(tid) != 0) return;  // its own first stop came first
  pid_t tgid = tid;
  if (!newProcess) {
    const pid_t parentGroup = processOf(parent);
    // A clone() without CLONE_THREAD makes a process, with it a thread: the task directory of
    // the parent's process tells which.
    if (parentGroup > 0 && IsThreadOf(parentGroup, tid)) tgid = parentGroup;
  }
  addTask(tid, tgid, false);
}

pid_t TracedTree::processOf(pid_t tid) {
  auto found = tasks_.find(tid);
  if (found != tasks_.end()) return found->second.tgid;
  const pid_t tgid = ThreadGroupOf(tid);
  if (tgid <= 0) return -1;
  addTask(tid, tgid, false);
  return tgid;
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
  // parent in the tree reaps it, or it comes to the launcher once that parent has gone.
  if (::waitpid(tgid, nullptr, WNOHANG | __WALL) != tgid) ended_.insert(tgid);
}

void TracedTree::reapAdopted() {
  for (auto it = ended_.begin(); it != ended_.end();) {
    const pid_t result = ::waitpid(*it, nullptr, WNOHANG | __WALL);
    // Reaped, or not the launcher's child: nothing more to do for it either way.
    if (result == *it || (result < 0 && errno == ECHILD)) {
      it = ended_.erase(it);
    } else {
      ++it;
    }
  }
}

std::set<pid_t> TracedTree::taskIds() const {
  std::set<pid_t> ids;
  for (const auto& task : tasks_) ids.insert(task.first);
  return ids;
}

void TracedTree::endAll() {
  std::set<pid_t> processes;
  for (const auto& task : tasks_) processes.insert(task.second.tgid);
  // SIGKILL reaches a task in any stop, a group stop and a PTRACE_LISTEN included.
  for (pid_t tgid : processes) ::kill(tgid, SIGKILL);
  for (;;) {
    int status = 0;
    // __WNOTHREAD: the tasks this thread traces or forked, and nothing of the launcher's other
    // children (a wrapper's X server) are ever collected here.
    const pid_t tid = RetryOnEintr([&] { return ::waitpid(-1, &status, __WALL | __WNOTHREAD); });
    if (tid < 0) break;  // ECHILD: no traced task and no child of this thread is left
    if (WIFSTOPPED(status)) {
      // A task made while the others were being killed reports its first stop: it goes too.
      ::kill(tid, SIGKILL);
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
