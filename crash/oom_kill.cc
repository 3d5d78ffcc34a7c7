#include "crash/oom_kill.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/read_file.h"
#include "crash/helper_crash.h"

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// cgroup v1 writes its page-counter maximum, rounded down to a page, where no limit is set;
// anything from 2^62 bytes on is no limit a machine can have.
constexpr int64_t kNoLimitFrom = int64_t{1} << 62;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The number after "<field> " on a line of its own in |text|; -1 when there is none.
int64_t FieldValue(std::string_view text, std::string_view field) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > field.size() && line.substr(0, field.size()) == field &&
        line[field.size()] == ' ') {
      const std::string number(line.substr(field.size() + 1));
      char* stop = nullptr;
      const long long value = std::strtoll(number.c_str(), &stop, 10);
      return stop != number.c_str() && value >= 0 ? value : -1;
    }
    at = end + 1;
  }
  return -1;
}

// A file that holds one number of bytes (or "max"); -1 when it holds none.
int64_t BytesIn(const std::string& path) {
  const std::string text = ReadWholeFile(path);
  char* stop = nullptr;
  const long long value = std::strtoll(text.c_str(), &stop, 10);
  return stop != text.c_str() && value >= 0 ? value : -1;
}

int64_t RoundedMiB(int64_t bytes) { return (bytes + kMiB / 2) / kMiB; }

}  // namespace

namespace {

// The paths of /proc/<pid>/cgroup |text|: of the v2 hierarchy ("0::<path>") and of the v1
// hierarchy that holds the memory controller ("<id>:...memory...:<path>"); the path may hold
// colons of its own.
struct CgroupPaths {
  bool hasV1 = false;
  bool hasV2 = false;
  std::string v1;
  std::string v2;
};

bool HoldsMemoryController(std::string_view controllers) {
  for (size_t from = 0; from <= controllers.size();) {
    size_t comma = controllers.find(',', from);
    if (comma == std::string_view::npos) comma = controllers.size();
    if (controllers.substr(from, comma - from) == "memory") return true;
    from = comma + 1;
  }
  return false;
}

CgroupPaths ParseCgroupPaths(std::string_view text) {
  CgroupPaths paths;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      paths.v2 = std::string(path);
      paths.hasV2 = true;
    } else if (HoldsMemoryController(controllers)) {
      paths.v1 = std::string(path);
      paths.hasV1 = true;
    }
  }
  return paths;
}

}  // namespace

MemoryCgroup FindMemoryCgroup(std::string_view procCgroup, const CgroupFiles& files) {
  const CgroupPaths paths = ParseCgroupPaths(procCgroup);
  auto joined = [](const std::string& dir, const std::string& path) {
    return path == "/" ? dir : dir + path;
  };
  MemoryCgroup cgroup;
  if (paths.hasV2) {
    for (const std::string& base : {files.cgroupRoot, files.cgroupRoot + "/unified"}) {
      const std::string dir = joined(base, paths.v2);
      if (Exists(dir + "/memory.events")) {
        cgroup.version = MemoryCgroup::kV2;
        cgroup.path = paths.v2;
        cgroup.dir = dir;
        return cgroup;
      }
    }
  }
  if (paths.hasV1) {
    const std::string dir = joined(files.cgroupRoot + "/memory", paths.v1);
    if (Exists(dir + "/memory.oom_control")) {
      cgroup.version = MemoryCgroup::kV1;
      cgroup.path = paths.v1;
      cgroup.dir = dir;
    }
  }
  return cgroup;
}

int64_t ReadOomKillCount(const MemoryCgroup& cgroup, const CgroupFiles& files) {
  switch (cgroup.version) {
    case MemoryCgroup::kV2:
      return FieldValue(ReadWholeFile(cgroup.dir + "/memory.events"), "oom_kill");
    case MemoryCgroup::kV1:
      return FieldValue(ReadWholeFile(cgroup.dir + "/memory.oom_control"), "oom_kill");
    case MemoryCgroup::kSystemWide:
      break;
  }
  return FieldValue(ReadWholeFile(files.proc + "/vmstat"), "oom_kill");
}

int64_t ReadMemoryLimit(const MemoryCgroup& cgroup) {
  int64_t limit = -1;
  if (cgroup.version == MemoryCgroup::kV2) limit = BytesIn(cgroup.dir + "/memory.max");
  if (cgroup.version == MemoryCgroup::kV1) limit = BytesIn(cgroup.dir + "/memory.limit_in_bytes");
  return limit >= kNoLimitFrom ? -1 : limit;
}

int64_t ReadMemoryPeak(const MemoryCgroup& cgroup) {
  if (cgroup.version == MemoryCgroup::kV2) return BytesIn(cgroup.dir + "/memory.peak");
  if (cgroup.version == MemoryCgroup::kV1)
    return BytesIn(cgroup.dir + "/memory.max_usage_in_bytes");
  return -1;
}

std::string FormatOomKill(pid_t pid, const std::string& description, bool browser,
                          const MemoryCgroup& cgroup, int64_t limit, int64_t peak) {
  std::string line = (browser ? "The browser's process " : "Browser helper process ") +
                     std::to_string(pid) + " (" + description +
                     ") was killed by the kernel's out-of-memory killer; ";
  if (cgroup.version == MemoryCgroup::kSystemWide) return line + "system-wide";
  line += "memory cgroup " + cgroup.path;
  const char* separator = ": ";
  if (limit >= 0) {
    line += separator + std::string("limit ") + std::to_string(RoundedMiB(limit)) + " MiB";
    separator = ", ";
  }
  if (peak >= 0)
    line += separator + std::string("peak ") + std::to_string(RoundedMiB(peak)) + " MiB";
  return line;
}

OomKillWatch::OomKillWatch(CgroupFiles files) : files_(std::move(files)) {}

MemoryCgroup OomKillWatch::cgroupOf(pid_t pid, bool* read) const {
  const std::string text = ReadWholeFile(files_.proc + "/" + std::to_string(pid) + "/cgroup");
  *read = !text.empty();
  return FindMemoryCgroup(text, files_);
}

void OomKillWatch::baseline(const MemoryCgroup& cgroup) {
  if (named_.count(cgroup.key()) != 0) return;
  const int64_t count = ReadOomKillCount(cgroup, files_);
  if (count >= 0) named_[cgroup.key()] = count;
}

bool OomKillWatch::refreshDue(pid_t pid, int kind, int64_t nowMs, int64_t intervalMs) const {
  if (kind < 0 || kind >= kRefreshKinds) return false;
  auto found = processes_.find(pid);
  if (found == processes_.end()) return true;
  const int64_t last = found->second.refreshedMs[kind];
  return last == 0 || nowMs - last >= intervalMs;
}

void OomKillWatch::refreshProcess(pid_t pid, int kind, int64_t nowMs, int64_t intervalMs) {
  if (!refreshDue(pid, kind, nowMs, intervalMs)) return;
  noteProcess(pid);
  auto found = processes_.find(pid);
  if (found != processes_.end()) found->second.refreshedMs[kind] = nowMs;
}

void OomKillWatch::noteProcess(pid_t pid) {
  bool read = false;
  MemoryCgroup cgroup = cgroupOf(pid, &read);
  if (!read) return;  // gone already
  baseline(cgroup);
  Seen& seen = processes_[pid];
  seen.cgroup = std::move(cgroup);
  seen.description = DescribeHelperCommandLine(
      ReadWholeFile(files_.proc + "/" + std::to_string(pid) + "/cmdline"));
}

bool OomKillWatch::inheritProcess(pid_t pid, pid_t from) {
  auto model = processes_.find(from);
  if (model == processes_.end() || processes_.count(pid) != 0) return false;
  Seen seen;
  seen.cgroup = model->second.cgroup;
  processes_.emplace(pid, std::move(seen));
  return true;
}

bool OomKillWatch::nameDeathIn(const MemoryCgroup& cgroup) {
  const int64_t count = ReadOomKillCount(cgroup, files_);
  if (count < 0) return false;
  // A cgroup first met at a death (the process was moved there after it was last shown) counts
  // from its creation.
  auto named = named_.emplace(cgroup.key(), 0).first;
  if (count <= named->second) {
    named->second = count;  // never above the count: a cgroup made anew under the same name
    return false;
  }
  ++named->second;
  return true;
}

std::string OomKillWatch::killedBySigkill(pid_t pid, bool browser) {
  Seen seen;
  auto found = processes_.find(pid);
  const bool known = found != processes_.end();
  if (known) {
    seen = std::move(found->second);
    processes_.erase(found);
  }
  // A helper's zombie stays until its parent reaps it, which its parent can do only once the
  // tracer has collected its end: read right after, cgroup v2 still shows the cgroup the process
  // died in, should it have been moved since it was last shown (v1 shows the root cgroup, whose
  // count does not rise for a kill below it). The browser's own process was the tracer's child,
  // reaped with its end.
  bool read = false;
  const MemoryCgroup now = browser ? MemoryCgroup() : cgroupOf(pid, &read);
  const MemoryCgroup* cgroup = nullptr;
  if (read && nameDeathIn(now)) {
    cgroup = &now;
  } else if (known && (!read || now.key() != seen.cgroup.key()) && nameDeathIn(seen.cgroup)) {
    cgroup = &seen.cgroup;
  }
  if (cgroup == nullptr) return std::string();
  return FormatOomKill(pid, seen.description.empty() ? "?" : seen.description, browser, *cgroup,
                       ReadMemoryLimit(*cgroup), ReadMemoryPeak(*cgroup));
}
