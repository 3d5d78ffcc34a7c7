#ifndef PROCESS_CGROUP_READS_H_
#define PROCESS_CGROUP_READS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "crash/oom_kill.h"

// The reads of a process's memory cgroup and command line that the naming of out-of-memory
// deaths needs, put off until the monitor has nothing else to do: a new process's first look, the
// look again after an execve, the refreshes after signal stops. Each costs a few /proc and cgroup
// file reads, which would otherwise come between a stop and the wait for the next one. A process
// that ends with its first look still to come is taken to be in the memory cgroup of its parent
// (or else the browser's), where every new process starts. Owned by the monitor thread.
class CgroupReads {
 public:
  explicit CgroupReads(OomKillWatch& watch) : watch_(watch) {}
  CgroupReads(const CgroupReads&) = delete;
  CgroupReads& operator=(const CgroupReads&) = delete;

  // Process |pid| is to be looked at (again): its cgroup and command line, read later.
  void noteLater(pid_t pid);
  // OomKillWatch::refreshProcess() of |pid| for stop kind |kind|, later, when it is due now.
  void refreshLater(pid_t pid, int kind, int64_t intervalMs);
  // Whether process |pid| has a read to come.
  bool isPending(pid_t pid) const;
  bool empty() const { return pending_.empty(); }
  size_t size() const { return pending_.size(); }
  // Does the oldest read to come; false when there was none.
  bool readOne();
  // Process |pid| has ended, its end collected: its reads to come are dropped, its pid being free
  // for another process now. One that was never looked at is recorded in |parent|'s cgroup, or,
  // when that one is not known either, in |browser|'s.
  void ended(pid_t pid, pid_t parent, pid_t browser);
  // Drops the reads to come of process |pid| (let go of, or forgotten).
  void forget(pid_t pid);

 private:
  static constexpr int kNote = -1;  // a full look, not a refresh
  struct Read {
    pid_t pid;
    int kind;  // kNote, or a refresh kind of OomKillWatch
    int64_t intervalMs;
  };
  bool has(pid_t pid, int kind) const;

  OomKillWatch& watch_;
  std::deque<Read> pending_;
};

#endif  // PROCESS_CGROUP_READS_H_
