#include "crash/oom_kill.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// A fake /sys/fs/cgroup and /proc below a scratch directory.
class FakeTree {
 public:
  FakeTree() {
    char pattern[] = "/tmp/oom_kill_test_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    root_ = made != nullptr ? made : "/tmp/oom_kill_test";
    files_.cgroupRoot = root_ + "/cgroup";
    files_.proc = root_ + "/proc";
  }
  ~FakeTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  // Writes |text| to |path| below the root, making its folders.
  void write(const std::string& path, const std::string& text) {
    std::string dir = root_;
    size_t at = 0;
    while ((at = path.find('/', at + 1)) != std::string::npos) {
      dir = root_ + path.substr(0, at);
      ::mkdir(dir.c_str(), 0755);
    }
    std::ofstream(root_ + path) << text;
  }
  const CgroupFiles& files() const { return files_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  CgroupFiles files_;
};

const char kV1Cgroup[] = "9:name=systemd:/\n4:memory:/farm/job-7\n3:cpuset:/\n0::/\n";
const char kV2Cgroup[] = "0::/farm/job-7\n";

// Which files tell the memory cgroup, for each layout a machine may have.
TEST(FindMemoryCgroup, FindsTheCgroupOfEachLayoutOrFallsBackToSystemWide) {
  struct Case {
    const char* name;
    std::string procCgroup;
    std::vector<std::string> files;  // made below the fake /sys/fs/cgroup
    MemoryCgroup::Version version;
    std::string dir;  // below the fake /sys/fs/cgroup; unused when system-wide
    std::string path;
  };
  const Case cases[] = {
      {"v2",
       kV2Cgroup,
       {"/farm/job-7/memory.events"},
       MemoryCgroup::kV2,
       "/farm/job-7",
       "/farm/job-7"},
      {"v2 on a hybrid machine",
       kV2Cgroup,
       {"/unified/farm/job-7/memory.events"},
       MemoryCgroup::kV2,
       "/unified/farm/job-7",
       "/farm/job-7"},
      {"v1",
       kV1Cgroup,
       {"/memory/farm/job-7/memory.oom_control"},
       MemoryCgroup::kV1,
       "/memory/farm/job-7",
       "/farm/job-7"},
      {"v1 with an empty v2 hierarchy beside it",
       kV1Cgroup,
       {"/memory/farm/job-7/memory.oom_control", "/unified/cgroup.procs"},
       MemoryCgroup::kV1,
       "/memory/farm/job-7",
       "/farm/job-7"},
      {"v1 memory controller mounted together with another",
       "5:cpu,memory:/a\n",
       {"/memory/a/memory.oom_control"},
       MemoryCgroup::kV1,
       "/memory/a",
       "/a"},
      {"v2 root cgroup of a container", "0::/\n", {"/memory.events"}, MemoryCgroup::kV2, "", "/"},
      {"v2 without the memory controller",
       kV2Cgroup,
       {"/farm/job-7/cgroup.procs"},
       MemoryCgroup::kSystemWide,
       "",
       ""},
      {"no cgroup file", "", {}, MemoryCgroup::kSystemWide, "", ""},
      {"malformed lines", "garbage\n4:memory\n", {}, MemoryCgroup::kSystemWide, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree;
    for (const std::string& file : c.files) tree.write("/cgroup" + file, "");
    const MemoryCgroup cgroup = FindMemoryCgroup(c.procCgroup, tree.files());
    EXPECT_EQ(cgroup.version, c.version);
    if (c.version != MemoryCgroup::kSystemWide) {
      EXPECT_EQ(cgroup.dir, tree.files().cgroupRoot + c.dir);
      EXPECT_EQ(cgroup.path, c.path);
    } else {
      EXPECT_EQ(cgroup.key(), "");
    }
  }
}

// The counts, limits and peaks as each version writes them, and the line made of them.
TEST(OomKillWatch, NamesOneDeathPerRiseWithLimitAndPeakAsTheKernelHasThem) {
  struct Case {
    const char* name;
    std::string procCgroup;
    std::string countFile;  // below the fake root; "{N}" is the count
    std::string countText;
    std::vector<std::pair<std::string, std::string>> files;
    std::string cgroupPart;  // what the line says after "killer; "
  };
  const Case cases[] = {
      {"v2 with limit and peak",
       kV2Cgroup,
       "/cgroup/farm/job-7/memory.events",
       "low 0\nhigh 0\nmax 12\noom 3\noom_kill {N}\noom_group_kill 0\n",
       {{"/cgroup/farm/job-7/memory.max", "67108864\n"},
        {"/cgroup/farm/job-7/memory.peak", "66060288\n"}},
       "memory cgroup /farm/job-7: limit 64 MiB, peak 63 MiB"},
      {"v2 without a limit, on a kernel without memory.peak",
       kV2Cgroup,
       "/cgroup/farm/job-7/memory.events",
       "oom 1\noom_kill {N}\n",
       {{"/cgroup/farm/job-7/memory.max", "max\n"}},
       "memory cgroup /farm/job-7"},
      {"v1 with limit and peak",
       kV1Cgroup,
       "/cgroup/memory/farm/job-7/memory.oom_control",
       "oom_kill_disable 0\nunder_oom 0\noom_kill {N}\n",
       {{"/cgroup/memory/farm/job-7/memory.limit_in_bytes", "268435456\n"},
        {"/cgroup/memory/farm/job-7/memory.max_usage_in_bytes", "268173312\n"}},
       "memory cgroup /farm/job-7: limit 256 MiB, peak 256 MiB"},
      {"v1 without a limit",
       kV1Cgroup,
       "/cgroup/memory/farm/job-7/memory.oom_control",
       "oom_kill_disable 0\nunder_oom 0\noom_kill {N}\n",
       {{"/cgroup/memory/farm/job-7/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/cgroup/memory/farm/job-7/memory.max_usage_in_bytes", "1048576\n"}},
       "memory cgroup /farm/job-7: peak 1 MiB"},
      {"system-wide",
       "0::/\n",
       "/proc/vmstat",
       "pgfault 99\noom_kill {N}\nthp_fault_alloc 0\n",
       {},
       "system-wide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree;
    auto setCount = [&](int count) {
      std::string text = c.countText;
      text.replace(text.find("{N}"), 3, std::to_string(count));
      tree.write(c.countFile, text);
    };
    for (const auto& file : c.files) tree.write(file.first, file.second);
    setCount(5);  // kills from before the browser's time
    for (int pid : {101, 102, 103}) {
      tree.write("/proc/" + std::to_string(pid) + "/cgroup", c.procCgroup);
    }
    OomKillWatch watch(tree.files());
    for (int pid : {101, 102, 103}) watch.noteProcess(pid);
    EXPECT_EQ(watch.processCount(), 3u);
    // A SIGKILL with no rise since the count was first read: not the killer's.
    EXPECT_EQ(watch.killedBySigkill(101, false), "");
    // The count rises by one, and two processes die of SIGKILL: only the first is named.
    setCount(6);
    EXPECT_EQ(watch.killedBySigkill(102, false),
              "Browser helper process 102 (?) was killed by the kernel's out-of-memory killer; " +
                  c.cgroupPart);
    EXPECT_EQ(watch.killedBySigkill(103, true), "");
    EXPECT_EQ(watch.processCount(), 0u);
  }
}

// The browser's own process, and a helper moved into another cgroup after it was first seen:
// its zombie names the cgroup it died in, whose count is taken from its creation.
TEST(OomKillWatch, NamesTheBrowserAndTheCgroupAHelperWasMovedTo) {
  FakeTree tree;
  tree.write("/cgroup/a/memory.events", "oom_kill 0\n");
  tree.write("/cgroup/b/memory.events", "oom_kill 0\n");
  tree.write("/cgroup/b/memory.max", "33554432\n");
  tree.write("/proc/7/cgroup", "0::/a\n");
  tree.write("/proc/8/cgroup", "0::/a\n");
  tree.write("/proc/7/cmdline", "/opt/browser/browser\0--type=renderer\0"s);
  tree.write("/proc/8/cmdline", "/opt/browser/browser\0"s);
  OomKillWatch watch(tree.files());
  watch.noteProcess(7);
  watch.noteProcess(8);
  tree.write("/proc/7/cgroup", "0::/b\n");  // moved while it ran
  tree.write("/cgroup/b/memory.events", "oom_kill 1\n");
  EXPECT_EQ(watch.killedBySigkill(7, false),
            "Browser helper process 7 (/opt/browser/browser --type=renderer) was killed by the "
            "kernel's out-of-memory killer; "
            "memory cgroup /b: limit 32 MiB");
  tree.write("/cgroup/a/memory.events", "oom_kill 1\n");
  EXPECT_EQ(watch.killedBySigkill(8, true),
            "The browser's process 8 (/opt/browser/browser) was killed by the kernel's "
            "out-of-memory killer; "
            "memory cgroup /a");
}

// A refresh reads the cgroup again, at most once within its interval for each kind of stop: a
// move seen by a refresh counts, one made after the last refresh of that kind does not.
TEST(OomKillWatch, RefreshSeesAMoveOncePerIntervalOfEachKind) {
  FakeTree tree;
  tree.write("/cgroup/memory/a/memory.oom_control", "oom_kill 0\n");
  tree.write("/cgroup/memory/b/memory.oom_control", "oom_kill 0\n");
  tree.write("/cgroup/memory/c/memory.oom_control", "oom_kill 0\n");
  tree.write("/proc/9/cgroup", "4:memory:/a\n");
  OomKillWatch watch(tree.files());
  watch.noteProcess(9);
  tree.write("/proc/9/cgroup", "4:memory:/b\n");
  watch.refreshProcess(9, 0, 5000, 100);  // sees /b
  tree.write("/proc/9/cgroup", "4:memory:/c\n");
  watch.refreshProcess(9, 0, 5050, 100);  // too soon after the last of its kind
  // A dying process shows the root cgroup under v1; its count does not rise.
  tree.write("/proc/9/cgroup", "4:memory:/\n");
  tree.write("/cgroup/memory/memory.oom_control", "oom_kill 0\n");
  tree.write("/cgroup/memory/c/memory.oom_control", "oom_kill 1\n");
  EXPECT_EQ(watch.killedBySigkill(9, false), "");
  tree.write("/proc/10/cgroup", "4:memory:/a\n");
  watch.noteProcess(10);
  tree.write("/proc/10/cgroup", "4:memory:/b\n");
  watch.refreshProcess(10, 1, 5000, 1000);
  tree.write("/proc/10/cgroup", "4:memory:/c\n");
  watch.refreshProcess(10, 0, 5001, 1000);  // another kind: sees /c
  tree.write("/cgroup/memory/c/memory.oom_control", "oom_kill 2\n");
  tree.write("/proc/10/cgroup", "4:memory:/\n");
  EXPECT_EQ(watch.killedBySigkill(10, false),
            "Browser helper process 10 (?) was killed by the kernel's out-of-memory killer; "
            "memory cgroup /c");
}

}  // namespace
