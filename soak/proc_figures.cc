/*
 * Takes a snapshot of one process by listing its /proc directories, parsing its status text and
 * looking up each child's state. The readings follow one another, so they need not describe a
 * single instant.
 */
#include "soak/proc_figures.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "testing/process_tree.h"
#include "testing/subprocess.h"

namespace {

// Entries of a /proc directory other than "." and ".."; -1 when it cannot be opened.
int CountEntries(const std::string& path) {
  // For the caller's own fd directory, the count includes the descriptor opened here.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  ::closedir(dir);
  return count;
}

int64_t ReadRssKb(pid_t pid) {
  std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
  // The newline ties the match to a line start; the 7 added below skips "\nVmRSS:", and strtoll
  // passes the blanks and stops at the unit.
  size_t at = status.find("\nVmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtoll(status.c_str() + at + 7, nullptr, 10);
}

}  // namespace

bool ReadProcFigures(pid_t pid, ProcFigures* figures) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcFigures read;
  read.openFds = CountEntries(base + "/fd");
  read.threads = CountEntries(base + "/task");
  read.rssKb = ReadRssKb(pid);
  std::vector<pid_t> children = ChildrenOf(pid);
  read.children = static_cast<int>(children.size());
  read.zombieChildren = 0;
  for (pid_t child : children) {
    ProcInfo info;
    // A child whose info cannot be read still counts in children, but not as a zombie.
    if (ReadProcInfo(child, &info) && info.state == 'Z') ++read.zombieChildren;
  }
  if (read.openFds < 0 || read.threads < 0 || read.rssKb < 0) return false;
  *figures = read;
  return true;
}

std::string DescribeFigures(const ProcFigures& figures) {
  return "fds=" + std::to_string(figures.openFds) + " threads=" + std::to_string(figures.threads) +
         " rss=" + std::to_string(figures.rssKb) +
         "kB children=" + std::to_string(figures.children) +
         " zombies=" + std::to_string(figures.zombieChildren);
}
