#ifndef SOAK_PROC_FIGURES_H_
#define SOAK_PROC_FIGURES_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

// What a long-running process holds, read from /proc: the figures that must not grow over a
// test-farm day.
struct ProcFigures {
  int openFds = -1;         // entries of /proc/<pid>/fd
  int threads = -1;         // entries of /proc/<pid>/task
  int64_t rssKb = -1;       // VmRSS of /proc/<pid>/status
  int zombieChildren = -1;  // children of any of its threads in state Z
  int children = -1;        // all its children, zombies included
};

// Reads the figures of |pid|; false when the process is gone or /proc cannot be read.
bool ReadProcFigures(pid_t pid, ProcFigures* figures);

// "fds=5 threads=1 rss=8123kB children=0 zombies=0".
std::string DescribeFigures(const ProcFigures& figures);

#endif  // SOAK_PROC_FIGURES_H_
