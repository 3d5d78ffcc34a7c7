#ifndef CRASH_OOM_KILL_H_
#define CRASH_OOM_KILL_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

// The memory cgroup of a process, as far as the out-of-memory killer's counts go: cgroup v2
// (memory.events, memory.max, memory.peak), cgroup v1 (memory.oom_control,
// memory.limit_in_bytes, memory.max_usage_in_bytes), or none, when only the system-wide count
// of /proc/vmstat is left.
struct MemoryCgroup {
  enum Version { kSystemWide, kV1, kV2 };
  Version version = kSystemWide;
  std::string path;  // as /proc/<pid>/cgroup names it, for example "/farm/job-7"
  std::string dir;   // the directory that holds its files

  // The key of its count: the directory, or "" for the system-wide count.
  const std::string& key() const { return dir; }
};

// Where the cgroup file systems and /proc are: the real ones, or a fake tree for tests.
struct CgroupFiles {
  std::string cgroupRoot = "/sys/fs/cgroup";
  std::string proc = "/proc";
};

// The memory cgroup that the text of /proc/<pid>/cgroup |procCgroup| names, found below
// |files.cgroupRoot|: the v2 cgroup when its memory.events is there (below the root itself, or
// below "unified" on a hybrid machine), else the v1 memory cgroup when its memory.oom_control is
// there (below "memory"), else the system-wide count.
MemoryCgroup FindMemoryCgroup(std::string_view procCgroup, const CgroupFiles& files);

// The out-of-memory kill count of |cgroup| (the "oom_kill" field of memory.events,
// memory.oom_control or /proc/vmstat); -1 when it cannot be read.
int64_t ReadOomKillCount(const MemoryCgroup& cgroup, const CgroupFiles& files);

// The memory limit of |cgroup| in bytes; -1 when it has none ("max", v1's page-counter maximum)
// or it cannot be read.
int64_t ReadMemoryLimit(const MemoryCgroup& cgroup);
// The most memory |cgroup| has used, in bytes; -1 where the kernel keeps no such figure.
int64_t ReadMemoryPeak(const MemoryCgroup& cgroup);

// The WARNING line for a process of the browser's tree that the out-of-memory killer ended:
// "Browser helper process <pid> (<description>) was killed by the kernel's out-of-memory
// killer; memory cgroup <path>: limit <N> MiB, peak <M> MiB", or "The browser's process <pid>
// ..." for the browser's own; the limit and peak are left out when |limit| or |peak| is
// negative, and the cgroup part reads "system-wide" for the system-wide count.
std::string FormatOomKill(pid_t pid, const std::string& description, bool browser,
                          const MemoryCgroup& cgroup, int64_t limit, int64_t peak);

// Tells which SIGKILL deaths of the browser's tree were the out-of-memory killer's. It keeps
// the memory cgroup and the description of every process it was shown, and for every cgroup
// the kill count up to which deaths have been named: each rise of a count names at most as
// many deaths as it rose by. Counts are read when a cgroup is first met and at a SIGKILL
// death, never at other times. Not thread-safe: one owner thread.
class OomKillWatch {
 public:
  explicit OomKillWatch(CgroupFiles files = CgroupFiles());
  OomKillWatch(const OomKillWatch&) = delete;
  OomKillWatch& operator=(const OomKillWatch&) = delete;

  // Reads the memory cgroup and the command line of living process |pid| (again, when it was
  // shown before: an execve or a move to another cgroup). The count of a cgroup met for the
  // first time is read then, so that earlier kills in it are not taken for this tree's.
  void noteProcess(pid_t pid);
  // noteProcess() again unless a refresh of the same |kind| (a number below kRefreshKinds, each
  // kind of stop its own) was done less than |intervalMs| before |nowMs| (monotonic
  // milliseconds): a process may be moved into another cgroup while it runs, and cgroup v1 shows
  // a dying process in the root cgroup only.
  static constexpr int kRefreshKinds = 2;
  void refreshProcess(pid_t pid, int kind, int64_t nowMs, int64_t intervalMs);
  // Whether refreshProcess() with these arguments would read anything; nothing is read.
  bool refreshDue(pid_t pid, int kind, int64_t nowMs, int64_t intervalMs) const;
  // Called when process |pid| has died of SIGKILL: the WARNING line when the kill count of its
  // cgroup (the one read while it lived, or the one its zombie still shows) has risen past what
  // was named before; empty otherwise. The process is forgotten either way.
  std::string killedBySigkill(pid_t pid, bool browser);
  // Records process |pid|, never shown, as kept in the memory cgroup of |from|, which was: for a
  // process that ended before its own cgroup could be read, since a new process starts in its
  // parent's. False when |from| is not known or |pid| is.
  bool inheritProcess(pid_t pid, pid_t from);
  // Forgets process |pid|, which ended otherwise.
  void forget(pid_t pid) { processes_.erase(pid); }
  // Whether process |pid| has been shown.
  bool knows(pid_t pid) const { return processes_.count(pid) != 0; }
  size_t processCount() const { return processes_.size(); }

 private:
  struct Seen {
    MemoryCgroup cgroup;
    std::string description;
    int64_t refreshedMs[kRefreshKinds] = {};
  };
  MemoryCgroup cgroupOf(pid_t pid, bool* read) const;
  void baseline(const MemoryCgroup& cgroup);
  // Names one death in |cgroup| when its count has risen past what was named; false otherwise.
  bool nameDeathIn(const MemoryCgroup& cgroup);

  const CgroupFiles files_;
  std::unordered_map<pid_t, Seen> processes_;
  std::map<std::string, int64_t> named_;  // cgroup key -> the count named up to
};

#endif  // CRASH_OOM_KILL_H_
