#include "process/cgroup_reads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace {

// A fake /sys/fs/cgroup (cgroup v1's memory hierarchy) and /proc in a scratch directory.
class FakeCgroups {
 public:
  FakeCgroups() {
    files_.cgroupRoot = dir_.file("cgroup");
    files_.proc = dir_.file("proc");
    for (const char* cgroup : {"", "/job", "/moved"}) setKills(cgroup, 0);
  }
  bool ok() const { return dir_.ok(); }
  const CgroupFiles& files() const { return files_; }
  void setKills(const std::string& cgroup, int kills) {
    write(files_.cgroupRoot + "/memory" + cgroup, "memory.oom_control",
          "oom_kill_disable 0\nunder_oom 0\noom_kill " + std::to_string(kills) + "\n");
  }
  // Process |pid| in |cgroup| ("/" is the root, where v1 shows a dying process), running
  // |command|; without a cgroup it is gone from /proc.
  void setProcess(pid_t pid, const std::string& cgroup, const std::string& command = "helper") {
    const std::string dir = files_.proc + "/" + std::to_string(pid);
    if (cgroup.empty()) {
      std::filesystem::remove_all(dir);
      return;
    }
    write(dir, "cgroup", "5:memory:" + cgroup + "\n1:name=systemd:/\n");
    write(dir, "cmdline", command + std::string(1, '\0'));
  }

 private:
  static void write(const std::string& dir, const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + name) << text;
  }
  TempDir dir_;
  CgroupFiles files_;
};

constexpr pid_t kBrowser = 100;
constexpr pid_t kParent = 200;
constexpr pid_t kChild = 300;

std::string OomLine(pid_t pid, const std::string& command, const std::string& cgroup) {
  return "Browser helper process " + std::to_string(pid) + " (" + command +
         ") was killed by the kernel's out-of-memory killer; memory cgroup " + cgroup;
}

// What a process's death is put down to when its reads are still to come: its parent's cgroup,
// else the browser's, for a process never looked at; its last look for one looked at before; and
// a read to come is done while the process lives, in the order asked.
TEST(CgroupReads, AProcessThatDiesBeforeItsReadIsNamedInTheCgroupItStartedIn) {
  struct Case {
    const char* name;
    bool parentKnown;
    bool browserKnown;
    const char* expected;  // cgroup of the line, or "" for none
  };
  const Case cases[] = {
      {"parent known", true, true, "/job"},
      {"only the browser known", false, true, "/job"},
      {"neither known", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgroups fake;
    ASSERT_TRUE(fake.ok());
    OomKillWatch watch(fake.files());
    CgroupReads reads(watch);
    fake.setProcess(kBrowser, "/job", "browser");
    fake.setProcess(kParent, "/job", "zygote");
    if (c.browserKnown) watch.noteProcess(kBrowser);
    if (c.parentKnown) watch.noteProcess(kParent);
    fake.setProcess(kChild, "/job", "renderer");
    reads.noteLater(kChild);
    EXPECT_TRUE(reads.isPending(kChild));
    // Killed for memory before the monitor had time: the zombie shows the root cgroup.
    fake.setKills("/job", 1);
    fake.setProcess(kChild, "/");
    reads.ended(kChild, kParent, kBrowser);
    EXPECT_FALSE(reads.isPending(kChild));
    EXPECT_TRUE(reads.empty());
    const std::string line = watch.killedBySigkill(kChild, false);
    EXPECT_EQ(line, c.expected[0] == '\0' ? "" : OomLine(kChild, "?", c.expected));
  }
}

TEST(CgroupReads, ReadsAreDoneInOrderWhileTheProcessLivesAndDroppedAtItsEnd) {
  FakeCgroups fake;
  ASSERT_TRUE(fake.ok());
  OomKillWatch watch(fake.files());
  CgroupReads reads(watch);
  fake.setProcess(kParent, "/job", "zygote");
  fake.setProcess(kChild, "/moved", "renderer");
  reads.noteLater(kParent);
  reads.noteLater(kChild);
  reads.noteLater(kChild);             // one look to come is enough
  reads.refreshLater(kChild, 0, 100);  // covered by the look to come
  EXPECT_EQ(reads.size(), 2U);
  EXPECT_FALSE(watch.knows(kParent));
  ASSERT_TRUE(reads.readOne());
  EXPECT_TRUE(watch.knows(kParent));
  EXPECT_FALSE(watch.knows(kChild));
  ASSERT_TRUE(reads.readOne());
  EXPECT_FALSE(reads.readOne());
  // Its own cgroup, read while it lived, not its parent's.
  fake.setKills("/moved", 1);
  fake.setProcess(kChild, "/");
  reads.ended(kChild, kParent, kBrowser);
  EXPECT_EQ(watch.killedBySigkill(kChild, false), OomLine(kChild, "renderer", "/moved"));

  // A refresh after an execve, moved meanwhile, still to come at the end: the look before
  // names it; the pid, free again, is never read for it.
  watch.noteProcess(kParent);
  fake.setProcess(kParent, "/moved", "zygote");
  reads.refreshLater(kParent, 1, 1000);
  reads.refreshLater(kParent, 1, 1000);
  reads.refreshLater(kParent, 0, 100);
  EXPECT_EQ(reads.size(), 2U);
  fake.setKills("/job", 1);
  reads.ended(kParent, kBrowser, kBrowser);
  EXPECT_TRUE(reads.empty());
  fake.setProcess(kParent, "/");
  EXPECT_EQ(watch.killedBySigkill(kParent, false), OomLine(kParent, "zygote", "/job"));
  // A refresh that is not due adds nothing to do; one of another kind is due.
  constexpr int64_t kNever = int64_t{1} << 50;
  fake.setProcess(kBrowser, "/job", "browser");
  watch.noteProcess(kBrowser);
  reads.refreshLater(kBrowser, 0, kNever);
  ASSERT_EQ(reads.size(), 1U);
  ASSERT_TRUE(reads.readOne());
  reads.refreshLater(kBrowser, 0, kNever);
  EXPECT_TRUE(reads.empty());
  reads.refreshLater(kBrowser, 1, kNever);
  EXPECT_EQ(reads.size(), 1U);
  reads.forget(kBrowser);
  // Nothing of a forgotten process is read later.
  fake.setProcess(kChild, "/job", "renderer");
  reads.noteLater(kChild);
  reads.forget(kChild);
  EXPECT_FALSE(reads.readOne());
  EXPECT_FALSE(watch.knows(kChild));
}

}  // namespace
