#ifndef E2E_PROCESS_TREE_H_
#define E2E_PROCESS_TREE_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// What /proc/<pid>/stat tells about one process. The start time tells a process from a later
// one that got the same pid.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';  // 'Z' for a zombie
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

// "1234 (name) state Z, ..." for failure messages.
std::string DescribeProcesses(const std::vector<ProcInfo>& processes);

#endif  // E2E_PROCESS_TREE_H_
