#ifndef PROCESS_TRACED_TREE_H_
#define PROCESS_TRACED_TREE_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <set>
#include <unordered_map>

#include "process/helper_crash.h"

// The bookkeeping of one traced browser tree: every traced thread with the process (thread
// group) it belongs to, the crash stops of helper processes, and the processes that ended but
// may still wait to be reaped. Owned and used by the monitor thread only, which is the tracer
// of every task listed.
class TracedTree {
 public:
  // |taskCount| receives the number of traced tasks after every change; it must outlive the
  // tree.
  TracedTree(pid_t browser, std::atomic<size_t>& taskCount);
  TracedTree(const TracedTree&) = delete;
  TracedTree& operator=(const TracedTree&) = delete;

  pid_t browser() const { return browser_; }

  // Records |tid| as a task of process |tgid|. |started| is false for a new task whose first
  // stop (the one every auto-attached task makes) has yet to come. Known tasks stay as they are.
  void addTask(pid_t tid, pid_t tgid, bool started);
  // Records the task that |parent| has just made: a thread of the parent's process, or the
  // main thread of a new process (|newProcess|, or a clone without CLONE_THREAD).
  void addChildTask(pid_t parent, pid_t tid, bool newProcess);
  // The process of |tid|; a task not seen before (its first stop may come before its parent's
  // report of it) is looked up in /proc and recorded as not started. -1 when it cannot be told.
  pid_t processOf(pid_t tid);
  bool isStarted(pid_t tid) const;
  void markStarted(pid_t tid);
  void removeTask(pid_t tid);
  bool isBrowserTask(pid_t tid) { return processOf(tid) == browser_; }

  // The last crash stop of helper process |tgid| for each signal.
  void recordHelperCrash(const HelperCrash& crash);
  // The crash stop that matches the death of |tgid| by |signal|; null when there was none.
  const HelperCrash* helperCrashFor(pid_t tgid, int signal) const;

  // Called for a process whose end the monitor has collected: its records go, and a zombie
  // that the launcher (a child subreaper) has adopted is reaped now or at the end.
  void processEnded(pid_t tgid);

  // Kills every process of the tree that is still alive, wherever it has moved (another
  // process group, another session), collects every traced task and reaps the zombies that
  // fell to the launcher. Nothing outside the tree is signalled or reaped. Blocks until no
  // traced task is left.
  void endAll();

  // Every traced task, for the release of the tree.
  std::set<pid_t> taskIds() const;

 private:
  struct Task {
    pid_t tgid;
    bool started;
  };
  void updateCount() { taskCount_.store(tasks_.size()); }
  void reapAdopted();

  const pid_t browser_;
  std::unordered_map<pid_t, Task> tasks_;
  // Helper process -> signal -> its last crash stop with that signal.
  std::map<pid_t, std::map<int, HelperCrash>> crashes_;
  // Processes whose end was collected by the tracer but whose zombie may be the launcher's.
  std::set<pid_t> ended_;
  std::atomic<size_t>& taskCount_;
};

// The thread group of |tid| from /proc/<tid>/status; -1 when it cannot be read.
pid_t ThreadGroupOf(pid_t tid);

#endif  // PROCESS_TRACED_TREE_H_
