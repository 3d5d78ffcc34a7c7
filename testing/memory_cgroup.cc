/*
 * Makes a child cgroup with a memory limit below the process's own cgroup, trying the v2 hierarchy
 * first and v1 after it. The constructor fills in the directory, its parent and the path only once
 * the limit is set; otherwise it leaves a skip reason. Moving processes in, counting OOM kills and
 * the cleanup in the destructor all build on those fields.
 */
#include "testing/memory_cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/read_file.h"

namespace testing_support {

namespace {

bool WriteText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The value goes out in a single write, since a control file takes each write as one complete
  // request; a short write counts as failure. Without O_CREAT a missing control file fails too.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The path after "0::" (v2) or after ":memory:" (v1) in /proc/self/cgroup; empty when none.
std::string OwnCgroup(bool v2) {
  std::istringstream in(ReadWholeFile("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    // The leading slash stays: "0::/a/b" gives "/a/b", and the root cgroup gives "/".
    if (v2 && line.rfind("0::", 0) == 0) return line.substr(3);
    const size_t at = line.find(":memory:");
    if (!v2 && at != std::string::npos) return line.substr(at + 8);
  }
  return std::string();
}

std::string Joined(const std::string& dir, const std::string& path) {
  // The root cgroup adds nothing, so that names appended later do not follow a double slash.
  return path == "/" ? dir : dir + path;
}

int64_t OomKillIn(const std::string& file) {
  std::istringstream in(ReadWholeFile(file));
  for (std::string line; std::getline(in, line);) {
    // The space after the key matters: v1's memory.oom_control also has an "oom_kill_disable"
    // line, which must not match. "oom_kill 3" gives 3, read from offset 9.
    if (line.rfind("oom_kill ", 0) == 0) return std::strtoll(line.c_str() + 9, nullptr, 10);
  }
  return -1;
}

std::string UniqueName() {
  static std::atomic<int> made{0};
  // The pid separates test processes running at the same time, the atomic counter the cgroups made
  // within one process.
  return "ruvex-test-" + std::to_string(::getpid()) + "-" + std::to_string(made.fetch_add(1));
}

}  // namespace

TestMemoryCgroup::TestMemoryCgroup(int64_t limitBytes) {
  const std::string limit = std::to_string(limitBytes);
  const std::string name = UniqueName();
  // cgroup v2 first: the controller must be on for the children of the test's cgroup.
  const std::string own2 = OwnCgroup(true);
  for (const std::string& root :
       {std::string("/sys/fs/cgroup"), std::string("/sys/fs/cgroup/unified")}) {
    const std::string parent = Joined(root, own2);
    if (own2.empty() || !Exists(parent + "/cgroup.subtree_control")) continue;
    // Without the memory controller enabled here, a new child directory would have no memory.max
    // to write.
    if (ReadWholeFile(parent + "/cgroup.subtree_control").find("memory") == std::string::npos) {
      continue;
    }
    std::string dir = parent;
    dir += '/';
    dir += name;
    if (::mkdir(dir.c_str(), 0755) != 0) continue;
    if (WriteText(dir + "/memory.max", limit)) {
      // With swap left on, a process over the limit could be swapped out instead of killed. The
      // result is ignored because the file need not exist.
      WriteText(dir + "/memory.swap.max", "0");
      dir_ = dir;
      parentDir_ = parent;
      path_ = (own2 == "/" ? "" : own2) + "/" + name;
      v2_ = true;
      return;
    }
    ::rmdir(dir.c_str());
  }
  const std::string own1 = OwnCgroup(false);
  const std::string parent = Joined("/sys/fs/cgroup/memory", own1);
  if (own1.empty() || !Exists(parent + "/memory.limit_in_bytes")) {
    skipReason_ = "no memory cgroup: neither a cgroup v2 memory controller for the children of " +
                  own2 + " nor a v1 memory hierarchy at /sys/fs/cgroup/memory";
    return;
  }
  const std::string dir = parent + "/" + name;
  if (::mkdir(dir.c_str(), 0755) != 0) {
    skipReason_ = "cannot make the memory cgroup " + dir + ": " + std::strerror(errno);
    return;
  }
  // The swap limit, where there is one, bounds memory and swap together; set after the limit.
  if (!WriteText(dir + "/memory.limit_in_bytes", limit)) {
    skipReason_ = "cannot set the memory limit of " + dir + ": " + std::strerror(errno);
    ::rmdir(dir.c_str());
    return;
  }
  WriteText(dir + "/memory.memsw.limit_in_bytes", limit);
  WriteText(dir + "/memory.swappiness", "0");
  dir_ = dir;
  parentDir_ = parent;
  path_ = (own1 == "/" ? "" : own1) + "/" + name;
}

TestMemoryCgroup::~TestMemoryCgroup() {
  if (dir_.empty()) return;
  // A process still in it (a zombie's group leader, a helper not yet ended) keeps it from being
  // removed: back to the test's own cgroup with it.
  for (int attempt = 0; attempt < 100 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++attempt) {
    std::istringstream in(ReadWholeFile(procsFile()));
    // The kernel accepts one pid per write to cgroup.procs, hence a separate write for each line.
    for (std::string pid; std::getline(in, pid);) WriteText(parentDir_ + "/cgroup.procs", pid);
    ::usleep(10 * 1000);
  }
}

bool TestMemoryCgroup::move(pid_t pid) const {
  // Writing a pid to cgroup.procs moves the whole process with its threads, and children it forks
  // later start in the same cgroup.
  return made() && WriteText(procsFile(), std::to_string(pid));
}

int64_t TestMemoryCgroup::oomKills() const {
  return OomKillIn(dir_ + (v2_ ? "/memory.events" : "/memory.oom_control"));
}

}  // namespace testing_support
