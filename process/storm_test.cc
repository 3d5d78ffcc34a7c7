// Storms of processes that end at the worst moments for their tracer: the monitor must never
// signal, record or wait for anything outside the browser's tree. A canary process in the
// launcher's own process group, which a signal to process group 0 would reach, must live through
// every round, and each round's stop must be answered.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time_util.h"
#include "logging/logger.h"
#include "testing/child_wait.h"
#include "testing/process_under_test.h"

namespace {

using testing_support::Helper;
using testing_support::ScratchDir;

const char kTreeHelper[] = RUVEX_TREE_HELPER;

constexpr int kRounds = 10;
constexpr int64_t kRoundMs = 5000;

// A process of this process group that sleeps until the end of the test.
class Canary {
 public:
  Canary() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Canary() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Canary(const Canary&) = delete;
  Canary& operator=(const Canary&) = delete;

  bool alive() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Short-lived processes of this process group, made all through a round: under a storm the pids
// come round again within seconds, so a pid that the monitor kept after its task had gone would
// soon be one of theirs. Each must end by its own exit, never by a signal.
class Decoys {
 public:
  Decoys() : thread_([this] { run(); }) {}
  ~Decoys() { finish(); }
  Decoys(const Decoys&) = delete;
  Decoys& operator=(const Decoys&) = delete;

  // Stops making decoys and waits for the last ones; how many ended by a signal.
  int finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return signalled_;
  }
  int made() const { return made_; }
  // The signals that ended decoys.
  const std::string& signals() const { return signals_; }

 private:
  void run() {
    std::vector<pid_t> alive;
    while (!stop_.load() || !alive.empty()) {
      if (!stop_.load() && alive.size() < 64) {
        const pid_t decoy = ::fork();
        if (decoy == 0) {
          ::usleep(300 * 1000);
          ::_exit(0);
        }
        if (decoy > 0) {
          alive.push_back(decoy);
          ++made_;
        }
      }
      for (auto it = alive.begin(); it != alive.end();) {
        int status = 0;
        if (::waitpid(*it, &status, WNOHANG) == *it) {
          if (WIFSIGNALED(status)) {
            ++signalled_;
            signals_ += " " + std::to_string(WTERMSIG(status));
          }
          it = alive.erase(it);
        } else {
          ++it;
        }
      }
      ::usleep(5 * 1000);
    }
  }

  std::atomic<bool> stop_{false};
  int made_ = 0;
  int signalled_ = 0;
  std::string signals_;
  std::thread thread_;
};

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; in >> child;) children.push_back(child);
  return children;
}

std::vector<std::string> SevereLines(Logger& logger) {
  std::vector<std::string> lines;
  for (const std::string& line : logger.takeMessages()) {
    if (line.rfind("[SEVERE]", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Runs rounds of the tree helper's |mode|; with |killChildren|, the browser's children are
// killed from outside with SIGKILL all through each round, some 200 a second.
void RunStorm(const char* mode, bool killChildren) {
  Canary canary;
  ASSERT_GT(canary.pid(), 0);
  ASSERT_EQ(::getpgid(canary.pid()), ::getpgrp());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Logger logger(INFO, false);
    ScratchDir dir;
    const std::string pidFile = dir.file("pid");
    Decoys decoys;
    Helper helper({mode, pidFile}, kTreeHelper);
    ASSERT_TRUE(helper->start());
    const pid_t pid = ReadPidFile(pidFile);
    ASSERT_GT(pid, 0);
    long kills = 0;
    const int64_t end = MonotonicMs() + kRoundMs;
    while (MonotonicMs() < end) {
      if (killChildren) {
        for (pid_t child : ChildrenOf(pid)) kills += ::kill(child, SIGKILL) == 0;
      }
      SleepMs(5);
    }
    EXPECT_TRUE(helper->isRunning());
    EXPECT_TRUE(helper->stop());
    EXPECT_EQ(helper->getExitCode(), SIGTERM);
    EXPECT_TRUE(IsGone(pid));
    EXPECT_EQ(helper->tracedTaskCount(), 0u);
    EXPECT_TRUE(canary.alive());
    EXPECT_EQ(decoys.finish(), 0) << "of " << decoys.made()
                                  << " processes outside the tree, by signals" << decoys.signals();
    EXPECT_EQ(SevereLines(logger), std::vector<std::string>());
    if (killChildren) {
      EXPECT_GT(kills, 0);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// Workers that fork all the time are killed from outside: a worker killed between the report
// of its fork and the monitor's look at it leaves no message to read.
TEST(ProcessStorm, ForkingChildrenKilledFromOutside) { RunStorm("fork-storm", true); }

// Helpers exit() while another of their threads creates threads: the creating thread is taken
// down between the report of its clone and the monitor's look at it.
TEST(ProcessStorm, HelpersExitingWhileTheyCreateThreads) { RunStorm("exit-storm", false); }

}  // namespace
