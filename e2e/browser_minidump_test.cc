// Minidumps of real browsers under the launcher's tracing: a crash of a page content process
// and one of the browser's own process each give a dump that breakpad's minidump_stackwalk
// reads without an error, with every thread of the process and a crashed thread whose frame 0
// lies in one of the browser's modules. A browser that is not installed is skipped.

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
// GCC 12 takes members of <regex>'s states for uninitialised when it inlines them in a
// sanitizer build (-Wmaybe-uninitialized, a known false report of the library's own code).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <set>
#include <string>
#include <vector>

#include "e2e/subprocess.h"
#include "gtest/gtest.h"
#include "testing/browser_crash.h"
#include "testing/xvfb_server.h"

namespace {

const char kFirefoxPrefs[] = RUVEX_FIREFOX_PREFS_PATH;

std::string ToolsDir() {
  if (const char* dir = std::getenv("RUVEX_MINIDUMP_TOOLS")) return dir;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const std::string cache =
      xdg != nullptr ? xdg : std::string(home != nullptr ? home : "") + "/.cache";
  return cache + "/ruvexlauncher/minidump-0.26.0/node_modules/minidump/bin/linux-x64";
}

// What minidump_stackwalk shows of a dump: its threads, the crashed thread's frame 0 module
// and the modules it lists.
struct Walk {
  int code = -1;
  std::string out;
  std::string errors;  // its ERROR lines
  size_t threads = 0;
  std::string crashedFrameModule;
  std::set<std::string> modules;
};

Walk StackWalk(const std::string& tools, const std::string& dump) {
  Walk walk;
  Subprocess tool;
  if (!tool.start({tools + "/minidump_stackwalk", dump}) || !tool.waitForExit(120000)) {
    walk.errors = tool.error();
    return walk;
  }
  walk.code = tool.exitCode();
  walk.out = tool.stdoutText();
  const std::string err = tool.stderrText();
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    if (line.find(": ERROR: ") != std::string::npos) walk.errors += line + "\n";
    at = end + 1;
  }
  const std::regex thread("(^|\n)Thread [0-9]+( \\(crashed\\))?\n");
  walk.threads = static_cast<size_t>(std::distance(
      std::sregex_iterator(walk.out.begin(), walk.out.end(), thread), std::sregex_iterator()));
  std::smatch found;
  if (std::regex_search(walk.out, found, std::regex("\\(crashed\\)\n 0  ([^ !\n]+)[ !]"))) {
    walk.crashedFrameModule = found[1];
  }
  const std::regex module("\n0x[0-9a-f]+ - 0x[0-9a-f]+  ([^ ]+)  ");
  for (auto it = std::sregex_iterator(walk.out.begin(), walk.out.end(), module);
       it != std::sregex_iterator(); ++it) {
    walk.modules.insert((*it)[1]);
  }
  return walk;
}

void ExpectReadable(const std::string& tools, const DumpReport& report, const std::string& what) {
  SCOPED_TRACE(what + " " + report.path);
  const Walk walk = StackWalk(tools, report.path);
  EXPECT_EQ(walk.code, 0) << walk.errors;
  EXPECT_EQ(walk.errors, "");
  EXPECT_NE(walk.out.find("Crash reason:  SIGSEGV"), std::string::npos) << walk.out.substr(0, 2000);
  // Every thread the process had, all in the dump: threads that a browser starts or ends in the
  // moment of the crash aside.
  EXPECT_EQ(walk.threads, report.threads);
  EXPECT_NEAR(static_cast<double>(report.threads), static_cast<double>(report.threadsBefore), 2)
      << report.threadsBefore;
  EXPECT_FALSE(walk.crashedFrameModule.empty()) << walk.out.substr(0, 3000);
  EXPECT_EQ(walk.modules.count(walk.crashedFrameModule), 1u) << walk.crashedFrameModule;
  EXPECT_GE(walk.modules.size(), 20u);
}

class BrowserMinidumpTest : public ::testing::TestWithParam<RealBrowser> {
 protected:
  static void SetUpTestSuite() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    tools_ = ToolsDir();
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
  TracedRealBrowser browser(GetParam(), work_.path(), dumps_.path(), kFirefoxPrefs);
  std::string why;
  ASSERT_TRUE(browser.start(&why)) << why;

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
}

INSTANTIATE_TEST_SUITE_P(RealBrowsers, BrowserMinidumpTest, ::testing::ValuesIn(RealBrowsers()),
                         [](const ::testing::TestParamInfo<RealBrowser>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
