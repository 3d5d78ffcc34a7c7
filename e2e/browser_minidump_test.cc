// Minidumps of real browsers under the launcher's tracing: a crash of a page content process
// and one of the browser's own process each give a dump that breakpad's minidump_stackwalk
// reads without an error, with every thread of the process and a crashed thread whose frame 0
// lies in one of the browser's modules; neither holds the environment the browser was started
// with. A browser that is not installed is skipped.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "base/read_file.h"
#include "base/time_util.h"
#include "gtest/gtest.h"
#include "testing/browser_crash.h"
#include "testing/minidump_tools.h"
#include "testing/subprocess.h"
#include "testing/xvfb_server.h"

namespace {

const char kFirefoxPrefs[] = RUVEX_FIREFOX_PREFS_PATH;

size_t ThreadCountOf(pid_t pid) {
  size_t count = 0;
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

class BrowserMinidumpTest : public ::testing::TestWithParam<RealBrowser> {
 protected:
  static void SetUpTestSuite() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    tools_ = MinidumpToolsDir();
    if (const char* home = std::getenv("HOME")) home_ = home;
    xvfb_ = XvfbServer::StartOrExplain("1280x1024x24", &skipReason_);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }
  void TearDown() override { setenv("HOME", home_.c_str(), 1); }

  void SetUp() override {
    if (access(GetParam().path, X_OK) != 0) GTEST_SKIP() << GetParam().path << " is not installed";
    if (!xvfb_) GTEST_SKIP() << skipReason_;
    ASSERT_EQ(access((tools_ + "/minidump_stackwalk").c_str(), X_OK), 0)
        << "the minidump readers are not in " << tools_
        << " (scripts/test.sh installs them, or set RUVEX_MINIDUMP_TOOLS)";
    setenv("DISPLAY", xvfb_->displayName().c_str(), 1);
    setenv("HOME", work_.path().c_str(), 1);
  }

  static std::unique_ptr<XvfbServer> xvfb_;
  static std::string skipReason_;
  static std::string tools_;
  static std::string home_;
  TempDir work_;
  TempDir dumps_;
};

std::unique_ptr<XvfbServer> BrowserMinidumpTest::xvfb_;
std::string BrowserMinidumpTest::skipReason_;
std::string BrowserMinidumpTest::tools_;
std::string BrowserMinidumpTest::home_;

TEST_P(BrowserMinidumpTest, ContentAndBrowserCrashesGiveDumpsTheStockReaderReads) {
  // A value planted in the environment the browser inherits.
  std::random_device random;
  const std::string secret =
      "planted-" + std::to_string(random()) + "-" + std::to_string(random()) + "-secret";
  setenv("RUVEX_TEST_SECRET_TOKEN", secret.c_str(), 1);
  TracedRealBrowser browser(GetParam(), work_.path(), dumps_.path(), kFirefoxPrefs);
  std::string why;
  const bool started = browser.start(&why);
  unsetenv("RUVEX_TEST_SECRET_TOKEN");
  ASSERT_TRUE(started) << why;

  DumpReport content;
  std::string warning;
  ASSERT_TRUE(browser.crashContent(&content, &warning, &why)) << why;
  EXPECT_NE(warning.find("; minidump " + content.path), std::string::npos) << warning;
  EXPECT_EQ(warning.size() - warning.rfind("; minidump "), content.path.size() + 11) << warning;
  ExpectReadable(tools_, content, "content process");

  DumpReport main;
  std::string log;
  ASSERT_TRUE(browser.crashBrowser(&main, &log, &why)) << why;
  EXPECT_NE(log.find("\nMinidump: " + main.path + "\n"), std::string::npos)
      << log.substr(log.size() > 400 ? log.size() - 400 : 0);
  ExpectReadable(tools_, main, "browser process");
  for (const std::string& dump : {content.path, main.path}) {
    const std::string bytes = ReadFileText(dump);
    EXPECT_GT(bytes.size(), 100000u) << dump;
    EXPECT_EQ(bytes.find(secret), std::string::npos) << dump;
  }
}

// A dump request (the launcher's SIGUSR1) dumps every process of the running tree, the browser's
// own and its page content process among them, each with every thread and read by the stock
// reader as a dump on request; the browser runs on, none of its threads left stopped.
TEST_P(BrowserMinidumpTest, DumpRequestDumpsTheRunningTreeWhichRunsOn) {
  TracedRealBrowser browser(GetParam(), work_.path(), dumps_.path(), kFirefoxPrefs);
  std::string why;
  ASSERT_TRUE(browser.start(&why)) << why;
  const size_t threadsBefore = ThreadCountOf(browser.browserPid());
  std::map<pid_t, DumpReport> reports;
  std::map<pid_t, std::string> lines;
  ASSERT_TRUE(browser.dumpRunning(&reports, &lines, &why)) << why;
  for (const pid_t pid : {browser.browserPid(), browser.contentPid()}) {
    const DumpReport& report = reports[pid];
    SCOPED_TRACE(lines[pid]);
    const std::string suffix = "): " + report.path;
    EXPECT_EQ(lines[pid].compare(lines[pid].size() - suffix.size(), suffix.size(), suffix), 0);
    EXPECT_NE(
        lines[pid].find("[INFO]    Minidump of running process " + std::to_string(pid) + " (/usr/"),
        std::string::npos);
    ExpectReadableRunningDump(tools_, report.path, report.threads);
  }
  // Every thread of the browser's process was in its dump, give or take those that it started
  // or ended in that moment.
  EXPECT_GE(reports[browser.browserPid()].threads + 2, threadsBefore);
  EXPECT_GE(reports[browser.browserPid()].threads, 10u);
  SleepMs(1000);
  EXPECT_TRUE(browser.isRunning());
  for (const pid_t pid : {browser.browserPid(), browser.contentPid()}) {
    EXPECT_EQ(kill(pid, 0), 0) << pid;
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    ASSERT_NE(paren, std::string::npos);
    EXPECT_NE(stat.substr(paren + 2, 1), "t") << "left in a trace stop: " << stat;
  }
}

INSTANTIATE_TEST_SUITE_P(RealBrowsers, BrowserMinidumpTest, ::testing::ValuesIn(RealBrowsers()),
                         [](const ::testing::TestParamInfo<RealBrowser>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
