#ifndef TESTING_MEMORY_CGROUP_H_
#define TESTING_MEMORY_CGROUP_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testing_support {

// A memory cgroup of the test's own, made below the test's memory cgroup (cgroup v2 where its
// memory controller is on, else the v1 memory hierarchy) with a memory limit and no swap, so
// that a process moved into it and allocating past the limit is ended by the kernel's
// out-of-memory killer. Removed again when destroyed, after every process left in it has been
// moved back to the test's cgroup. When no such cgroup can be made, skipReason() says why.
class TestMemoryCgroup {
 public:
  explicit TestMemoryCgroup(int64_t limitBytes);
  ~TestMemoryCgroup();
  TestMemoryCgroup(const TestMemoryCgroup&) = delete;
  TestMemoryCgroup& operator=(const TestMemoryCgroup&) = delete;

  bool made() const { return skipReason_.empty(); }
  const std::string& skipReason() const { return skipReason_; }
  // The cgroup's path as /proc/<pid>/cgroup shows it, and its cgroup.procs file.
  const std::string& path() const { return path_; }
  std::string procsFile() const { return dir_ + "/cgroup.procs"; }
  // A file of the cgroup's directory.
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  bool isV2() const { return v2_; }
  // Moves process |pid|, with all its threads, into the cgroup.
  bool move(pid_t pid) const;
  // The out-of-memory kill count of the cgroup; -1 when it cannot be read.
  int64_t oomKills() const;

 private:
  std::string skipReason_;
  std::string dir_;
  std::string parentDir_;
  std::string path_;
  bool v2_ = false;
};

}  // namespace testing_support

#endif  // TESTING_MEMORY_CGROUP_H_
