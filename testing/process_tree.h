#ifndef TESTING_PROCESS_TREE_H_
#define TESTING_PROCESS_TREE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What /proc/<pid>/stat tells about one process (or, for a thread id, one thread). The start
// time tells a process from a later one that got the same pid. The one reader of that file for
// the tests and the benchmarks.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';    // 'Z' for a zombie, 't' stopped by a tracer, 'T' stopped by a signal
  uint64_t utime = 0;  // CPU time in clock ticks, user and system, of every thread
  uint64_t stime = 0;
  int threads = 0;
  uint64_t startTime = 0;
  std::string comm;
};

// Reads /proc/<pid>/stat; false when the process does not exist (any more).
bool ReadProcInfo(pid_t pid, ProcInfo* info);

// Every process visible in /proc.
std::vector<ProcInfo> ListProcesses();

// The direct children of |pid|, from /proc/<pid>/task/*/children (the children of every
// thread: a child belongs to the thread that forked it).
std::vector<pid_t> ChildrenOf(pid_t pid);

// Whether a thread of |process| traces |pid| ("TracerPid:" of /proc/<pid>/status names the
// tracing thread, not its process).
bool TracedBy(pid_t pid, pid_t process);

// Every process below |root| in the parent tree (not |root| itself), zombies included.
std::vector<ProcInfo> DescendantsOf(pid_t root);

// The processes of |before| that still exist (same pid, same start time), zombies included.
std::vector<ProcInfo> StillPresent(const std::vector<ProcInfo>& before);

// Polls until |root| has no descendants or |timeoutMs| has passed; returns what is left.
std::vector<ProcInfo> WaitUntilNoDescendants(pid_t root, int timeoutMs);

// Polls until none of |before| is present or |timeoutMs| has passed; returns what is left.
std::vector<ProcInfo> WaitUntilGone(const std::vector<ProcInfo>& before, int timeoutMs);

// SIGKILL to each of |processes| that is still present, then reaps the orphans that come to
// this process (a subreaper) until none of them is present; returns what is left after
// |timeoutMs|.
std::vector<ProcInfo> KillAndReap(const std::vector<ProcInfo>& processes, int timeoutMs);

// The target of /proc/<pid>/exe; empty when it cannot be read.
std::string ExeOf(pid_t pid);

// The command line of |pid|, words separated by blanks, with a blank before and after (helper
// processes that rewrite theirs leave one string with blanks anyway); "  " when it is gone.
std::string CommandLineOf(pid_t pid);

// The value of |field| ("NSpid", "Seccomp", "Uid") in /proc/<pid>/status, without the blanks
// after the colon; empty when the process or the field is absent.
std::string StatusFieldOf(pid_t pid, const std::string& field);

// CPU time (user + system, every thread) of |pid| in clock ticks; -1 when it is gone.
long CpuTicks(pid_t pid);

// Adds the processes of |more| that |all| does not hold yet (same pid and start time).
void AppendUnique(const std::vector<ProcInfo>& more, std::vector<ProcInfo>* all);

// "1234 (name) state Z, ..." for failure messages.
std::string DescribeProcesses(const std::vector<ProcInfo>& processes);

#endif  // TESTING_PROCESS_TREE_H_
