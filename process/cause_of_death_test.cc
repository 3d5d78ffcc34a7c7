// Why a process of the browser's tree died, told on the real kernel's mechanisms: a memory cgroup
// of the test's own with a small limit, and a tmpfs filled in a mount namespace of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "process/unix_process.h"
#include "testing/child_wait.h"
#include "testing/memory_cgroup.h"
#include "testing/process_under_test.h"

namespace {

const char kTreeHelper[] = RUVEX_TREE_HELPER;
constexpr int64_t kLimit = 64 << 20;
using testing_support::Helper;
using testing_support::ScratchDir;
using testing_support::TestMemoryCgroup;

std::vector<std::string> Warnings(Logger& logger) {
  std::vector<std::string> warnings;
  for (const std::string& line : logger.takeMessages()) {
    if (line.rfind("[WARNING] ", 0) == 0) warnings.push_back(line);
  }
  return warnings;
}

// Checks |line| against |start| followed by "<M> MiB", M a peak that the limit allows.
void ExpectLineWithPeak(const std::string& line, const std::string& start) {
  ASSERT_EQ(line.rfind(start, 0), 0u) << line;
  char* end = nullptr;
  const long peak = std::strtol(line.c_str() + start.size(), &end, 10);
  EXPECT_STREQ(end, " MiB") << line;
  EXPECT_GT(peak, 0) << line;
  EXPECT_LE(peak, kLimit >> 20) << line;
}

// A helper that the out-of-memory killer ends is named with its cgroup; one ended by kill -9 from
// outside, in the same kind of cgroup, gives no line, as before. It was moved into the cgroup
// after the launcher first saw it, as a farm's tooling may do, and then made a signal stop.
TEST(CauseOfDeath, HelperKilledForMemoryIsNamedAndOneKilledFromOutsideIsNot) {
  struct Case {
    const char* name;
    bool allocate;  // else killed from outside
  };
  const Case cases[] = {{"allocates past the limit", true}, {"kill -9 from outside", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMemoryCgroup cgroup(kLimit);
    if (!cgroup.made()) GTEST_SKIP() << cgroup.skipReason();
    Logger logger(INFO, false);
    ScratchDir dir;
    const std::string pidFile = dir.file("helper");
    const std::string go = dir.file("go");
    Helper helper(std::vector<std::string>{"helper-allocate", pidFile, go}, kTreeHelper);
    ASSERT_TRUE(helper->start());
    const pid_t helperPid = ReadPidFile(pidFile);
    ASSERT_GT(helperPid, 0);
    ASSERT_TRUE(cgroup.move(helperPid));
    // A signal stop, at which the launcher looks where a running process is kept now: cgroup v1
    // shows a dying process in the root cgroup only.
    ::kill(helperPid, SIGWINCH);
    if (c.allocate) {
      std::ofstream(go) << "go\n";
    } else {
      ::kill(helperPid, SIGKILL);
    }
    ASSERT_TRUE(WaitFor([helperPid] { return IsGone(helperPid); }));
    EXPECT_EQ(cgroup.oomKills(), c.allocate ? 1 : 0);
    EXPECT_TRUE(helper->isRunning());
    EXPECT_TRUE(helper->stop());
    const std::vector<std::string> warnings = Warnings(logger);
    if (!c.allocate) {
      EXPECT_EQ(warnings, std::vector<std::string>());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    ExpectLineWithPeak(warnings[0], "[WARNING] Browser helper process " +
                                        std::to_string(helperPid) + " (" + kTreeHelper +
                                        ") was killed by the kernel's out-of-memory killer; "
                                        "memory cgroup " +
                                        cgroup.path() + ": limit 64 MiB, peak ");
  }
}

// The browser's own process, moved into the cgroup by itself before it runs the real work, as a
// wrapper does: named when the killer ends it, not when kill -9 does; "Exited." with code 9 both
// times.
TEST(CauseOfDeath, BrowserKilledForMemoryIsNamedAndStaysExitedWith9) {
  struct Case {
    const char* name;
    std::vector<std::string> after;  // what runs once it is in the cgroup
    bool allocate;
  };
  const Case cases[] = {{"allocates past the limit", {"allocate"}, true},
                        {"kill -9 from outside", {"sleep", "PID"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMemoryCgroup cgroup(kLimit);
    if (!cgroup.made()) GTEST_SKIP() << cgroup.skipReason();
    Logger logger(INFO, false);
    ScratchDir dir;
    const std::string pidFile = dir.file("browser");
    std::vector<std::string> words = {"cgexec", cgroup.procsFile()};
    for (const std::string& word : c.after) words.push_back(word == "PID" ? pidFile : word);
    Helper helper(words, kTreeHelper);
    ASSERT_TRUE(helper->start());
    const pid_t pid = helper->getPid();
    if (!c.allocate) {
      ASSERT_EQ(ReadPidFile(pidFile), pid);
      ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(helper.waitForEnd());
    EXPECT_TRUE(helper->hasExited());
    EXPECT_EQ(helper->getExitCode(), SIGKILL);
    EXPECT_EQ(cgroup.oomKills(), c.allocate ? 1 : 0);
    EXPECT_FALSE(helper->stop());
    const std::vector<std::string> warnings = Warnings(logger);
    if (!c.allocate) {
      EXPECT_EQ(warnings, std::vector<std::string>());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    ExpectLineWithPeak(warnings[0], "[WARNING] The browser's process " + std::to_string(pid) +
                                        " (" + kTreeHelper +
                                        ") was killed by the kernel's out-of-memory killer; "
                                        "memory cgroup " +
                                        cgroup.path() + ": limit 64 MiB, peak ");
  }
}

// A SIGBUS in a mapped file of a full tmpfs: the crash report, then the line that explains it,
// with the advice for /dev/shm where that is the file system. The tmpfs is mounted in a mount
// namespace of the crashing process's own, which the launcher's view of the mounts lacks.
TEST(CauseOfDeath, SigbusOnAFullFileSystemIsExplainedAfterTheCrashReport) {
  struct Case {
    const char* name;
    bool browser;  // else a helper
  };
  const Case cases[] = {{"the browser's own process, on /dev/shm", true},
                        {"a helper, on a tmpfs of its own", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logger logger(INFO, false);
    ScratchDir dir;
    const std::string pidFile = dir.file("helper");
    const std::string mountPoint = c.browser ? "/dev/shm" : dir.path();
    const std::vector<std::string> words =
        c.browser ? std::vector<std::string>{"bus-error", mountPoint}
                  : std::vector<std::string>{"helper-bus-error", pidFile, mountPoint};
    Helper helper(words, kTreeHelper);
    ASSERT_TRUE(helper->start());
    const pid_t browserPid = helper->getPid();
    pid_t crashed = browserPid;
    if (c.browser) {
      ASSERT_TRUE(helper.waitForEnd());
      if (helper->hasExited() && helper->getExitCode() == 3) {
        GTEST_SKIP() << "no tmpfs can be mounted in a mount namespace here";
      }
      EXPECT_TRUE(helper->hasCrashed()) << helper->getState();
      EXPECT_NE(helper->getCrashlog(), nullptr);
    } else {
      crashed = ReadPidFile(pidFile);
      ASSERT_GT(crashed, 0);
      ASSERT_TRUE(WaitFor([crashed] { return IsGone(crashed); }));
      EXPECT_TRUE(helper->isRunning());
    }
    helper->stop();
    const std::vector<std::string> warnings = Warnings(logger);
    std::string explanation = "[WARNING] The crash of process " + std::to_string(crashed);
    explanation += " was a SIGBUS in " + mountPoint;
    explanation += "/shared-memory on a full file system: " + mountPoint;
    explanation += " holds 2 MiB, 2 MiB used";
    if (c.browser) {
      explanation +=
          "; give the browser a larger /dev/shm (docker run --shm-size=2g) or start Chromium "
          "with --disable-dev-shm-usage";
    }
    if (c.browser) {
      EXPECT_EQ(warnings, std::vector<std::string>{explanation});
      continue;
    }
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("[WARNING] Browser helper process " + std::to_string(crashed) +
                                    " (" + kTreeHelper + ") crashed: signal 7 at ",
                                0),
              0u)
        << warnings[0];
    EXPECT_EQ(warnings[1], explanation);
  }
}

}  // namespace
