#ifndef TESTING_BROWSER_E2E_FIXTURE_H_
#define TESTING_BROWSER_E2E_FIXTURE_H_

// What the end-to-end tests of the real launcher with real browsers share: the browsers, a
// private Xvfb for the suite, the test's driver and launcher, the waits for the browser's
// processes and its answers, and a TearDown that leaves nothing of the browser behind.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "generated/launcher.pb.h"
#include "gtest/gtest.h"
#include "testing/child_wait.h"
#include "testing/png_decode.h"
#include "testing/process_tree.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/test_driver.h"
#include "testing/xvfb_server.h"

// A browser as Debian installs it.
struct BrowserUnderTest {
  const char* name;      // the test's name for it
  const char* argsName;  // its name in demo/browser-args.txt
  const char* path;      // what -bin gets
  const char* exeName;   // base name of the main process's executable once it runs
  // Words of a page content process's command line: the first names it (and shows in the
  // WARNING line of its crash), the second, when not empty, must stand there too.
  const char* contentMarks[2];
  const char* crashUrl;  // typed into the address bar, it crashes the page's content process
};

inline void PrintTo(const BrowserUnderTest& browser, std::ostream* out) { *out << browser.name; }

inline const BrowserUnderTest kBrowsersUnderTest[] = {
    {"chromium",
     "chromium",
     "/usr/bin/chromium",
     "chromium",
     {"--type=renderer", ""},
     "chrome://crash"},
    {"firefox_esr",
     "firefox-esr",
     "/usr/bin/firefox-esr",
     "firefox-esr",
     {"-isForBrowser", "-contentproc"},
     "about:crashcontent"},
};

inline std::string BrowserTestName(const ::testing::TestParamInfo<BrowserUnderTest>& info) {
  return info.param.name;
}

// Helper processes of either browser tell their kind on their command line.
inline bool IsHelperProcess(pid_t pid) {
  const std::string line = CommandLineOf(pid);
  return line.find(" --type=") != std::string::npos ||
         line.find(" -contentproc ") != std::string::npos;
}

class BrowserE2eFixture : public ::testing::TestWithParam<BrowserUnderTest> {
 protected:
  static void SetUpTestSuite() {
    // Orphans of the browser come back to this process, so that the tests can reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    xvfb_ = XvfbServer::StartOrExplain("1280x1024x24", &skipReason_);
  }

  static void TearDownTestSuite() { xvfb_.reset(); }

  // Skips without an X server or the browser; the test's directory and driver are ready after.
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    if (access(GetParam().path, X_OK) != 0) GTEST_SKIP() << GetParam().path << " is not installed";
    ASSERT_TRUE(work_.ok());
    ASSERT_TRUE(driver_.listen()) << driver_.error();
  }

  // Nothing of the browser is left: what the launcher still has below it and every browser
  // process seen is killed and reaped.
  void TearDown() override {
    EXPECT_FALSE(HasSanitizerReport(launcher_.stderrText())) << launcher_.stderrText();
    std::vector<ProcInfo> left = seen_;
    if (launcher_.running()) {
      AppendUnique(DescendantsOf(launcher_.pid()), &left);
      launcher_.killAndReap();
    }
    const std::vector<ProcInfo> unreaped = KillAndReap(left, 10000);
    EXPECT_TRUE(unreaped.empty()) << "not reaped: " << DescribeProcesses(unreaped);
  }

  LauncherStatusResponse call(TestDriver::Type type, const google::protobuf::Message& request) {
    LauncherStatusResponse response;
    uint8_t status = 0;
    EXPECT_TRUE(driver_.call(type, request, &response, 60000, &status)) << driver_.error();
    EXPECT_EQ(status, TestDriver::SUCCESS) << Joined(response.logmessages());
    return response;
  }

  // The launcher's traced child once it runs the browser itself (not a wrapper shell). Other
  // children of the launcher are helpers that the browser detached, which came to the launcher
  // as subreaper; the browser itself is the one the launcher traces.
  pid_t browserMainPid() {
    pid_t browser = -1;
    WaitFor(
        [&] {
          for (pid_t child : ChildrenOf(launcher_.pid())) {
            const std::string exe = ExeOf(child);
            const size_t slash = exe.rfind('/');
            if (TracedBy(child, launcher_.pid()) && slash != std::string::npos &&
                exe.substr(slash + 1) == GetParam().exeName && !IsHelperProcess(child)) {
              browser = child;
            }
          }
          return browser > 0;
        },
        30000, 50);
    if (browser < 0) {
      ADD_FAILURE() << "no browser child: " << DescribeProcesses(DescendantsOf(launcher_.pid()));
    }
    return browser;
  }

  // The page's content processes below |browser| (Chromium's renderer of its own UI left out),
  // once there is one; none after 30 s.
  std::vector<pid_t> contentProcesses(pid_t browser) {
    std::vector<pid_t> found;
    WaitFor(
        [&] {
          for (const ProcInfo& process : DescendantsOf(browser)) {
            const std::string line = CommandLineOf(process.pid);
            bool all = process.state != 'Z' && line.find("--top-chrome-webui") == std::string::npos;
            for (const char* mark : GetParam().contentMarks) {
              if (*mark != '\0' && line.find(" " + std::string(mark) + " ") == std::string::npos) {
                all = false;
              }
            }
            if (all) found.push_back(process.pid);
          }
          return !found.empty();
        },
        30000, 100);
    return found;
  }

  // Takes screenshots until |done| holds for a picture; false after 90 s, with the log lines
  // of the last answer in |*lastLog|.
  bool screenshotsUntil(const std::function<bool(const LauncherScreenshotResponse& shot,
                                                 const DecodedPicture& picture)>& done,
                        std::string* lastLog) {
    return WaitFor(
        [&] {
          LauncherScreenshotResponse shot;
          if (!driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &shot, 60000)) {
            ADD_FAILURE() << driver_.error();
            return true;
          }
          *lastLog = Joined(shot.logmessages());
          DecodedPicture picture;
          std::string error;
          if (!shot.has_imagedata()) return false;
          if (!DecodePng(shot.imagedata(), &picture, &error)) {
            ADD_FAILURE() << error;
            return true;
          }
          return done(shot, picture);
        },
        90000, 300);
  }

  // The first status answer that is no longer RUNNING, asked for every 100 ms for up to a
  // minute; the last RUNNING answer when the browser runs on.
  LauncherStatusResponse statusOnceNotRunning() {
    LauncherStatusResponse status;
    WaitFor(
        [&] {
          status = call(TestDriver::STATUS, LauncherStatusRequest());
          return status.status() != LauncherStatusResponse::RUNNING;
        },
        60000, 100);
    return status;
  }

  // Nothing of the browser's tree is left, below the launcher or anywhere else; then the
  // launcher quits with exit code 0.
  void expectTreeGoneAndQuit() {
    std::vector<ProcInfo> below = WaitUntilNoDescendants(launcher_.pid(), 15000);
    EXPECT_TRUE(below.empty()) << "left below the launcher: " << DescribeProcesses(below);
    std::vector<ProcInfo> left = WaitUntilGone(seen_, 15000);
    EXPECT_TRUE(left.empty()) << "browser processes left: " << DescribeProcesses(left);
    ASSERT_TRUE(driver_.send(TestDriver::QUIT, nullptr));
    ASSERT_TRUE(launcher_.waitForExit(30000));
    EXPECT_EQ(launcher_.exitCode(), 0) << launcher_.stderrText();
  }

  // A thread of |pid| other than its main thread, -1 when it has none; |*threads| counts them
  // all, when given.
  static pid_t WorkerThreadOf(pid_t pid, size_t* threads = nullptr) {
    pid_t worker = -1;
    size_t count = 0;
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (tasks == nullptr) return -1;
    while (const dirent* entry = readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
      if (tid > 0) ++count;
      if (tid > 0 && tid != pid) worker = tid;
    }
    closedir(tasks);
    if (threads != nullptr) *threads = count;
    return worker;
  }

  static inline std::unique_ptr<XvfbServer> xvfb_;
  static inline std::string skipReason_;
  TempDir work_;
  TestDriver driver_;
  Subprocess launcher_;
  std::vector<ProcInfo> seen_;  // every browser process seen, for the final check
};

#endif  // TESTING_BROWSER_E2E_FIXTURE_H_
