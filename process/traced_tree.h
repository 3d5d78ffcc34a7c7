#ifndef PROCESS_TRACED_TREE_H_
#define PROCESS_TRACED_TREE_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "crash/helper_crash.h"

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
  // stop (the one every auto-attached task makes) has yet to come. Known tasks stay as they are;
  // ids of 0 or less are never recorded.
  void addTask(pid_t tid, pid_t tgid, bool started);
  // Records the task that |parent| has made: a thread of the parent's process, or the main
  // thread of a new process (|newProcess|, or a clone without CLONE_THREAD), whose parent
  // process is then |parent|'s. A task that this thread no longer traces is not recorded: its
  // end may have been collected before its parent's report of it, and its pid may already be
  // another process's. With |endCollected| the task's end has just been collected and not yet
  // dealt with: it was this thread's, and its pid cannot have come round again; it is gone from
  // /proc, and a clone (not a fork or vfork) is taken to have made a thread. With |tracedNow|
  // this thread has just resumed the task from a stop, so it traces it and nothing is looked up
  // to tell that.
  void addChildTask(pid_t parent, pid_t tid, bool newProcess, bool endCollected = false,
                    bool tracedNow = false);
  // The process of |tid|; a task not seen before (its first stop may come before its parent's
  // report of it) is looked up in /proc and recorded as not started. -1 when it cannot be told.
  pid_t processOf(pid_t tid);
  // The process of |tid| when it is recorded; -1 otherwise. Nothing is recorded.
  pid_t recordedProcessOf(pid_t tid) const;
  bool isStarted(pid_t tid) const;
  void markStarted(pid_t tid);
  void removeTask(pid_t tid);
  bool isBrowserTask(pid_t tid) { return processOf(tid) == browser_; }
  // The process that made process |tgid|, as its fork was reported; -1 when not known.
  pid_t parentOf(pid_t tgid) const;
  // The traced tasks of process |tgid|.
  std::vector<pid_t> tasksOf(pid_t tgid) const;
  // Every process that has a traced task.
  std::set<pid_t> processIds() const;

  // Sends |signal| to process |tgid| when it is a process of the tree, through the first of its
  // tasks that this thread traces (a pid that it traces cannot be reused before it has
  // collected its end); false when there is none.
  bool signalProcess(pid_t tgid, int signal);
  // Forgets process |tgid| and all its tasks without waiting for its end: it is no longer
  // traced (detached), so no event of it comes, and its pid may be reused at any time.
  void dropProcess(pid_t tgid);

  // The last crash stop of helper process |tgid| for each signal.
  void recordHelperCrash(const HelperCrash& crash);
  // The crash stop that matches the death of |tgid| by |signal|; null when there was none.
  const HelperCrash* helperCrashFor(pid_t tgid, int signal) const;

  // Called for a process whose end the monitor has collected: its records go, and a zombie
  // that the launcher (a child subreaper) has adopted is reaped now or later. A zombie that
  // belongs to its parent in the tree is kept in view only until that parent reaps it.
  void processEnded(pid_t tgid);
  // How many ended processes are kept in view, for tests.
  size_t endedCount() const { return ended_.size(); }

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
    pid_t parent = -1;  // of a process's main thread: the process that made it
  };
  void updateCount() { taskCount_.store(tasks_.size()); }
  // Looks at every ended process kept in view: one that is gone, or whose pid now belongs to
  // another process, is forgotten; a zombie that has come to the launcher is reaped.
  void reapAdopted();
  void reapAdoptedNowAndThen();

  const pid_t browser_;
  const pid_t tracer_;  // the thread that made the tree, its tracer
  std::unordered_map<pid_t, Task> tasks_;
  // Helper process -> signal -> its last crash stop with that signal.
  std::map<pid_t, std::map<int, HelperCrash>> crashes_;
  // Processes whose end was collected by the tracer but whose zombie was not yet reaped, with
  // their start times (which tell them apart from a later process with the same pid).
  std::map<pid_t, uint64_t> ended_;
  // When ended_ is next looked through (CLOCK_MONOTONIC ms), and at what size at the latest.
  int64_t nextSweepMs_ = 0;
  size_t sweepAtSize_ = 64;
  std::atomic<size_t>& taskCount_;
};

// The thread group of |tid| from /proc/<tid>/status; -1 when it cannot be read.
pid_t ThreadGroupOf(pid_t tid);

// Whether task |tid| is a thread of process |tgid| (its main thread included), by the kernel's
// answer to a signal 0 sent to that thread of that process; no /proc look-up.
bool IsThreadOf(pid_t tgid, pid_t tid);

// Whether the calling thread traces |tid| (or forked it) and has not yet collected its end: the
// kernel's own answer, without /proc. While this holds, |tid| cannot be another task's id.
bool TracedByThisThread(pid_t tid);

// Every signal that the monitor sends to a task of the browser's tree goes through here. A pid
// of 0 or less would reach a whole process group or every process: it is a bug, logged as
// SEVERE, and nothing is sent. False when nothing was sent.
bool SignalTask(pid_t pid, int signal);

#endif  // PROCESS_TRACED_TREE_H_
