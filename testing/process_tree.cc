/*
 * Inspects processes through the text files of /proc, and waits for them to end or kills them.
 * ReadProcInfo() parses one stat file, and the listing, tree walk, presence check and CPU count
 * build on it. A pid can be reused, so a saved list is checked again by pid and start time
 * together. The waiting functions poll against a deadline and return what is left, so an empty
 * list means success. Nothing is kept between calls.
 */
#include "testing/process_tree.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "base/time_util.h"
#include "testing/subprocess.h"

bool ReadProcInfo(pid_t pid, ProcInfo* info) {
  std::string text = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid pgrp ..."; comm may itself hold blanks and parentheses, so it runs
  // from the first '(' to the last ')'.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  info->pid = pid;
  // For "7 (a) b) S 1" the parentheses stand at 2 and 7, so four characters from 3 give "a) b".
  // The name is stored before the fields are counted, so |info| may be partly filled when the
  // result is false.
  info->comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  // Fields after the name: state is field 3 of the file, ppid 4, pgrp 5, utime 14, stime 15,
  // num_threads 20, starttime 22.
  if (fields.size() < 20) return false;
  info->state = fields[0].empty() ? '?' : fields[0][0];
  info->ppid = static_cast<pid_t>(strtol(fields[1].c_str(), nullptr, 10));
  info->pgrp = static_cast<pid_t>(strtol(fields[2].c_str(), nullptr, 10));
  // The first word after the name is field 3, so field n is at index n - 3: utime, field 14, at 11
  // and starttime, field 22, at 19, hence the minimum of 20 words.
  info->utime = strtoull(fields[11].c_str(), nullptr, 10);
  info->stime = strtoull(fields[12].c_str(), nullptr, 10);
  info->threads = static_cast<int>(strtol(fields[17].c_str(), nullptr, 10));
  info->startTime = strtoull(fields[19].c_str(), nullptr, 10);
  return true;
}

std::vector<ProcInfo> ListProcesses() {
  std::vector<ProcInfo> processes;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return processes;
  while (struct dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // Only a name that is a positive number to its last character is a process; "self" stops
    // strtol() at the first letter.
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    ProcInfo info;
    if (ReadProcInfo(static_cast<pid_t>(pid), &info)) processes.push_back(info);
  }
  closedir(dir);
  return processes;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(taskDir.c_str());
  if (dir == nullptr) return children;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream list(ReadFileText(taskDir + "/" + entry->d_name + "/children"));
    long child = 0;
    while (list >> child) children.push_back(static_cast<pid_t>(child));
  }
  closedir(dir);
  return children;
}

bool TracedBy(pid_t pid, pid_t process) {
  std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nTracerPid:");
  if (at == std::string::npos) return false;
  // The 11 characters skipped are the newline, "TracerPid" and the colon; strtol() passes over the
  // blank after them. 0 means that nothing traces the process.
  long tracer = strtol(status.c_str() + at + 11, nullptr, 10);
  if (tracer <= 0) return false;
  std::string task = "/proc/" + std::to_string(process) + "/task/" + std::to_string(tracer);
  return access(task.c_str(), F_OK) == 0;
}

std::vector<ProcInfo> DescendantsOf(pid_t root) {
  std::vector<ProcInfo> all = ListProcesses();
  std::multimap<pid_t, size_t> byParent;
  for (size_t i = 0; i < all.size(); ++i) byParent.emplace(all[i].ppid, i);
  std::vector<ProcInfo> found;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto range = byParent.equal_range(parent);
    for (auto it = range.first; it != range.second; ++it) {
      const ProcInfo& child = all[it->second];
      // Keeps |root| out of the result even if the parent links, read one after another, lead back
      // to it.
      if (child.pid == root) continue;
      found.push_back(child);
      pending.push_back(child.pid);
    }
  }
  return found;
}

std::vector<ProcInfo> StillPresent(const std::vector<ProcInfo>& before) {
  std::vector<ProcInfo> present;
  for (const ProcInfo& old : before) {
    ProcInfo now;
    if (ReadProcInfo(old.pid, &now) && now.startTime == old.startTime) present.push_back(now);
  }
  return present;
}

std::vector<ProcInfo> WaitUntilNoDescendants(pid_t root, int timeoutMs) {
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    std::vector<ProcInfo> left = DescendantsOf(root);
    // The look comes before the deadline test, so even a timeout of 0 gives one real answer.
    if (left.empty() || MonotonicMs() >= deadline) return left;
    SleepMs(50);
  }
}

std::vector<ProcInfo> WaitUntilGone(const std::vector<ProcInfo>& before, int timeoutMs) {
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    std::vector<ProcInfo> left = StillPresent(before);
    if (left.empty() || MonotonicMs() >= deadline) return left;
    SleepMs(50);
  }
}

std::vector<ProcInfo> KillAndReap(const std::vector<ProcInfo>& processes, int timeoutMs) {
  for (const ProcInfo& process : StillPresent(processes)) kill(process.pid, SIGKILL);
  const int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    // Killed children stay in /proc as zombies until they are waited for, so reaping comes before
    // the look below. The -1 takes any ended child of the caller, listed or not, and drops its
    // exit status; the loop stops at 0 (none has ended) or -1 (no children).
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<ProcInfo> left = StillPresent(processes);
    if (left.empty() || MonotonicMs() >= deadline) return left;
    SleepMs(20);
  }
}

std::string ExeOf(pid_t pid) {
  char path[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string CommandLineOf(pid_t pid) {
  std::string text = ReadFileText("/proc/" + std::to_string(pid) + "/cmdline");
  // A zero byte ends each word in the file, so "sh\0-c\0" becomes " sh -c  ". The outer blanks let
  // a search for " sh " match the first word too.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return " " + text + " ";
}

std::string StatusFieldOf(pid_t pid, const std::string& field) {
  // The newline put in front lets the first line match like the others, and searching from a
  // newline keeps "Pid" from matching inside "PPid" or "TracerPid".
  const std::string status = "\n" + ReadFileText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return "";
  size_t end = status.find('\n', at + 1);
  if (end == std::string::npos) end = status.size();
  const size_t begin = status.find_first_not_of(" \t", at + field.size() + 2);
  return begin == std::string::npos || begin >= end ? "" : status.substr(begin, end - begin);
}

long CpuTicks(pid_t pid) {
  ProcInfo info;
  if (!ReadProcInfo(pid, &info)) return -1;
  return static_cast<long>(info.utime + info.stime);
}

void AppendUnique(const std::vector<ProcInfo>& more, std::vector<ProcInfo>* all) {
  for (const ProcInfo& process : more) {
    // |all| grows during the loop, so a process listed twice in |more| is added once.
    bool known = std::any_of(all->begin(), all->end(), [&](const ProcInfo& p) {
      return p.pid == process.pid && p.startTime == process.startTime;
    });
    if (!known) all->push_back(process);
  }
}

std::string DescribeProcesses(const std::vector<ProcInfo>& processes) {
  std::string text;
  for (const ProcInfo& info : processes) {
    if (!text.empty()) text += ", ";
    text += std::to_string(info.pid) + " (" + info.comm + ") state " + info.state + " parent " +
            std::to_string(info.ppid) + " group " + std::to_string(info.pgrp);
  }
  return text.empty() ? "none" : text;
}
