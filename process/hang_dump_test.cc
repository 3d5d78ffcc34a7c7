// Dumps of a browser that did not crash: one that ignores SIGTERM is dumped before the SIGKILL
// of a stop, and a dump request (the launcher's SIGUSR1) dumps the running tree, which runs on.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/dump_request.h"
#include "crash/thread_stopper.h"
#include "logging/logger.h"
#include "testing/child_wait.h"
#include "testing/minidump_tools.h"
#include "testing/process_under_test.h"

namespace {

const char kTreeHelper[] = RUVEX_TREE_HELPER;
using testing_support::DumpsTo;
using testing_support::Helper;
using testing_support::ReadNumber;
using testing_support::ScratchDir;
using testing_support::StateOf;

// The stand-in that hangs: its pid, its helper's pid, its ticks and the real-time signals it
// has handled.
struct HungBrowser {
  ScratchDir dir;
  std::string ticks = dir.file("ticks");
  std::string helperFile = dir.file("helper");
  std::string signals = dir.file("signals");
  Helper helper{{"hang", dir.file("pid"), helperFile, ticks, signals}, kTreeHelper};
  pid_t pid = -1;
  pid_t helperPid = -1;

  bool start() {
    if (!helper->start()) return false;
    pid = ReadPidFile(dir.path() + "/pid");
    helperPid = ReadPidFile(helperFile);
    // All three threads are there once it ticks.
    return pid == helper->getPid() && helperPid > 0 && WaitFor([this] { return ticked(); });
  }
  // Whether its ticker thread runs: the count grows from now on.
  bool ticked() {
    const long before = ReadNumber(ticks);
    return before > 0 && WaitFor([&] { return ReadNumber(ticks) > before; });
  }
};

std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The path at the end of a line "...: <path>" or "...; minidump <path>".
std::string PathAfter(const std::string& line, const std::string& marker) {
  const size_t at = line.rfind(marker);
  return at == std::string::npos ? std::string() : line.substr(at + marker.size());
}

void ExpectDumpOfRunningProcess(const std::string& path, size_t threads) {
  SCOPED_TRACE(path);
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string tools = MinidumpToolsDir();
  if (::access((tools + "/minidump_stackwalk").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "the minidump readers are not in " << tools << "; the dump is not read back";
  }
  ExpectReadableRunningDump(tools, path, threads);
}

// A stop of a browser that ignores SIGTERM: before the SIGKILL, one WARNING line with the
// first frames of its main thread (in the stand-in's own code), and with minidumps on its
// dump, which holds every thread; the stop reads as before (the browser killed).
TEST(HungBrowser, IsDumpedBeforeTheSigkillOfAStop) {
  for (const bool dumps : {true, false}) {
    SCOPED_TRACE(dumps ? "with minidumps" : "without minidumps");
    Logger logger(INFO, false);
    ScratchDir dumpDir;
    std::unique_ptr<DumpsTo> on;
    if (dumps) on = std::make_unique<DumpsTo>(dumpDir.path());
    HungBrowser browser;
    ASSERT_TRUE(browser.start());
    EXPECT_TRUE(browser.helper->stop());
    EXPECT_TRUE(browser.helper->hasExited());
    EXPECT_EQ(browser.helper->getExitCode(), SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return IsGone(browser.helperPid); }));

    const std::vector<std::string> lines =
        LinesWith(logger.takeMessages(), " did not end within 3 s of SIGTERM");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    const std::string head = "[WARNING] The browser's process " + std::to_string(browser.pid) +
                             " did not end within 3 s of SIGTERM; frames: ";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_NE(line.find("ruvex_tree_helper+0x", head.size()), std::string::npos) << line;
    const std::string path = PathAfter(line, "; minidump ");
    if (!dumps) {
      EXPECT_EQ(path, "") << line;
      continue;
    }
    ASSERT_EQ(path.rfind(dumpDir.path() + "/", 0), 0u) << line;
    (void)dumpDir.file(path.substr(dumpDir.path().size() + 1));  // removed with the directory
    ExpectDumpOfRunningProcess(path, 3);
  }
}

// A dump request with minidumps on: one INFO line and one dump for each process of the tree,
// each with every thread, and everything runs on afterwards, nothing left stopped.
TEST(HungBrowser, DumpRequestDumpsEveryProcessOfTheTreeWhichRunsOn) {
  Logger logger(INFO, false);
  ScratchDir dumpDir;
  DumpsTo on(dumpDir.path());
  HungBrowser browser;
  ASSERT_TRUE(browser.start());
  RequestDump();
  const std::string head = "[INFO]    Minidump of running process ";
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& line : LinesWith(logger.takeMessages(), head)) lines.push_back(line);
    return lines.size() >= 2;
  }));
  EXPECT_TRUE(browser.helper->isRunning());
  EXPECT_TRUE(browser.ticked());
  for (pid_t pid : {browser.pid, browser.helperPid}) {
    for (const pid_t tid : ThreadsOf(pid)) EXPECT_NE(StateOf(tid), 't') << tid;
  }
  ASSERT_EQ(lines.size(), 2u);
  struct Expected {
    pid_t pid;
    size_t threads;
  };
  for (const Expected& expected : {Expected{browser.pid, 3}, Expected{browser.helperPid, 1}}) {
    const std::string prefix = head + std::to_string(expected.pid) + " (" + kTreeHelper + "): ";
    const std::vector<std::string> mine = LinesWith(lines, prefix);
    ASSERT_EQ(mine.size(), 1u) << prefix;
    const std::string path = PathAfter(mine[0], "): ");
    ASSERT_EQ(path.rfind(dumpDir.path() + "/", 0), 0u) << mine[0];
    (void)dumpDir.file(path.substr(dumpDir.path().size() + 1));
    ExpectDumpOfRunningProcess(path, expected.threads);
  }
  EXPECT_TRUE(browser.helper->stop());
}

// Without minidumps a dump request logs the frames of every thread of the browser's main
// process, one INFO line each, with function names where the modules have symbols; the browser
// runs on. Requests made before the browser started are not carried out for it.
TEST(HungBrowser, DumpRequestWithoutMinidumpsLogsTheFramesOfEveryThread) {
  RequestDump();  // no browser yet
  Logger logger(INFO, false);
  HungBrowser browser;
  ASSERT_TRUE(browser.start());
  EXPECT_EQ(LinesWith(logger.takeMessages(), "[INFO]    Thread ").size(), 0u);
  RequestDump();
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& line : LinesWith(logger.takeMessages(), "[INFO]    Thread ")) {
      lines.push_back(line);
    }
    return lines.size() >= 3;
  }));
  EXPECT_TRUE(browser.helper->isRunning());
  EXPECT_TRUE(browser.ticked());
  const std::vector<pid_t> tids = ThreadsOf(browser.pid);
  ASSERT_EQ(tids.size(), 3u);
  ASSERT_EQ(lines.size(), 3u);
  const std::string names[] = {"ruvex_tree_help", "hang-ticker", "hang-sleeper"};
  for (size_t i = 0; i < tids.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string head =
        "[INFO]    Thread " + std::to_string(tids[i]) + " (" + names[i] + "): frames: ";
    EXPECT_EQ(lines[i].rfind(head, 0), 0u);
    // libc's exported functions are named; the stand-in's own code is in the frames too.
    EXPECT_NE(lines[i].find("libc.so.6+0x", head.size()), std::string::npos);
    EXPECT_NE(lines[i].find(')', head.size()), std::string::npos);
    EXPECT_NE(lines[i].find("ruvex_tree_helper+0x", head.size()), std::string::npos);
  }
  EXPECT_NE(lines[1].find("NamedTicker"), std::string::npos) << lines[1];
  EXPECT_TRUE(browser.helper->stop());
}

// Signals that reach the browser while its threads are held for dumps are all delivered, once
// each: real-time signals are queued, so every one sent must be handled. Many requests in a row,
// each with signals sent while it is carried out, leave the browser running.
TEST(HungBrowser, SignalsThatArriveDuringDumpsAreDeliveredOnceEach) {
  Logger logger(INFO, false);
  HungBrowser browser;
  ASSERT_TRUE(browser.start());
  constexpr int kRequests = 20;
  constexpr int kSignalsEach = 5;
  constexpr long kSignals = long{kRequests} * kSignalsEach;
  size_t lines = 0;
  for (int request = 0; request < kRequests; ++request) {
    RequestDump();
    for (int signal = 0; signal < kSignalsEach; ++signal) {
      ASSERT_EQ(::sigqueue(browser.pid, SIGRTMIN, sigval{}), 0);
    }
    ASSERT_TRUE(WaitFor([&] {
      lines += LinesWith(logger.takeMessages(), "[INFO]    Thread ").size();
      return lines >= 3 * static_cast<size_t>(request + 1);
    })) << request;
  }
  EXPECT_EQ(lines, 3u * kRequests);
  EXPECT_TRUE(WaitFor([&] { return ReadNumber(browser.signals) == kSignals; }))
      << ReadNumber(browser.signals);
  EXPECT_TRUE(browser.helper->isRunning());
  EXPECT_TRUE(browser.ticked());
  EXPECT_EQ(ReadNumber(browser.signals), kSignals);
  EXPECT_TRUE(browser.helper->stop());
}

}  // namespace
