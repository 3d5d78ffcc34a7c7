// Memory under a churn of processes: the browser forks helpers that fork a grandchild and exit,
// all the time, so that every few milliseconds a traced process ends whose zombie belongs to its
// parent in the tree, and another whose zombie falls to the launcher. The supervisor's resident
// memory must stay flat once it has warmed up. RUVEX_CHURN_SECONDS sets the length of the run
// (60 s by default; the figure for a test-farm day is taken over 600 s).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/time_util.h"
#include "process/unix_process.h"
#include "soak/proc_figures.h"
#include "testing/child_wait.h"
#include "testing/process_under_test.h"

namespace {

using testing_support::Helper;
using testing_support::ScratchDir;

const char kTreeHelper[] = RUVEX_TREE_HELPER_PATH;

constexpr int64_t kMaxRssChangeKb = 256;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build keeps freed memory in quarantine: its resident memory tells nothing here.
constexpr bool kCheckRss = false;
#else
constexpr bool kCheckRss = true;
#endif

int64_t ChurnSeconds() {
  const char* text = std::getenv("RUVEX_CHURN_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return seconds > 0 ? seconds : 60;
}

// This process's resident memory; a reading that fails (or finds no VmRSS) fails the test, so
// that the bound below never compares two failed readings.
void ReadOwnRssKb(int64_t* kb) {
  ProcFigures figures;
  ASSERT_TRUE(ReadProcFigures(::getpid(), &figures)) << "cannot read /proc/" << ::getpid();
  ASSERT_GT(figures.rssKb, 0) << "no VmRSS in /proc/" << ::getpid() << "/status";
  *kb = figures.rssKb;
}

uint64_t ProcessesMade(const UnixProcess& process) {
  return process.stopFiguresForBenchmark().count[static_cast<int>(StopKind::kClone)].load();
}

TEST(ChurnSoak, ResidentMemoryStaysFlatUnderDoubleForks) {
  ScratchDir dir;
  const std::string pidFile = dir.file("pid");
  Helper helper({"double-fork", pidFile}, kTreeHelper);
  ASSERT_TRUE(helper->start());
  ASSERT_GT(ReadPidFile(pidFile), 0);
  const int64_t totalMs = ChurnSeconds() * 1000;
  // The first tenth (at least 10 s) warms the allocator and the monitor's tables up.
  const int64_t warmUpMs = std::max<int64_t>(10000, totalMs / 10);
  const int64_t start = MonotonicMs();
  SleepMs(static_cast<int>(warmUpMs));
  int64_t rssAfterWarmUp = 0;
  ASSERT_NO_FATAL_FAILURE(ReadOwnRssKb(&rssAfterWarmUp));
  const uint64_t madeAfterWarmUp = ProcessesMade(*helper.get());
  int64_t lowest = rssAfterWarmUp;
  int64_t highest = rssAfterWarmUp;
  while (MonotonicMs() - start < totalMs) {
    SleepMs(1000);
    int64_t rss = 0;
    ASSERT_NO_FATAL_FAILURE(ReadOwnRssKb(&rss));
    lowest = std::min(lowest, rss);
    highest = std::max(highest, rss);
    ASSERT_TRUE(helper->isRunning());
  }
  int64_t rssAtEnd = 0;
  ASSERT_NO_FATAL_FAILURE(ReadOwnRssKb(&rssAtEnd));
  const uint64_t made = ProcessesMade(*helper.get()) - madeAfterWarmUp;
  std::printf(
      "churn: %lld s, %llu forks after warm-up; rss after warm-up %lld kB, at end %lld kB "
      "(change %+lld kB, range %lld..%lld kB)\n",
      static_cast<long long>(totalMs / 1000), static_cast<unsigned long long>(made),
      static_cast<long long>(rssAfterWarmUp), static_cast<long long>(rssAtEnd),
      static_cast<long long>(rssAtEnd - rssAfterWarmUp), static_cast<long long>(lowest),
      static_cast<long long>(highest));
  EXPECT_TRUE(helper->stop());
  EXPECT_GT(made, 0u);
  if (kCheckRss) {
    EXPECT_LE(highest - rssAfterWarmUp, kMaxRssChangeKb);
    EXPECT_LE(rssAtEnd - rssAfterWarmUp, kMaxRssChangeKb);
  }
}

}  // namespace
