// The real ruvexlauncher with real browsers on a private Xvfb: start, screenshots of a page that
// changes, a crash sent from outside, a new start, and a stop that leaves nothing behind.
// A browser that is not installed is skipped with the reason.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/time_util.h"
#include "generated/launcher.pb.h"
#include "gtest/gtest.h"
#include "testing/browser_args.h"
#include "testing/browser_e2e_fixture.h"
#include "testing/png_decode.h"
#include "testing/process_tree.h"
#include "testing/subprocess.h"
#include "testing/test_driver.h"
#include "testing/video_probe.h"
#include "testing/xvfb_server.h"

namespace {

const char kLauncher[] = RUVEX_LAUNCHER_PATH;

// Two colours the page shows in turn, one second each.
constexpr uint8_t kColourA[3] = {255, 128, 0};
constexpr uint8_t kColourB[3] = {0, 80, 255};

const char kPage[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ruvex e2e</title>
<style>html, body { margin: 0; height: 100%; } h1 { font: bold 64px sans-serif; margin: 40px; }</style>
</head><body style="background: rgb(255, 128, 0)"><h1>ruvex e2e</h1>
<script>
  var colours = ['rgb(255, 128, 0)', 'rgb(0, 80, 255)'];
  var shown = 0;
  setInterval(function () {
    shown = 1 - shown;
    document.body.style.background = colours[shown];
  }, 1000);
</script></body></html>
)html";

// Preferences that keep a fresh Firefox profile off the network and away from first-run pages.
const char kFirefoxPrefs[] = RUVEX_FIREFOX_PREFS_PATH;

// The frame lines of a crash log's backtrace, and how many of them lie in |module|; false (with
// the end of the log in |*why|) when the log has no backtrace followed by build IDs.
struct BacktraceCount {
  size_t frames = 0;
  size_t inModule = 0;
};
bool CountBacktrace(const std::string& log, const std::string& module, BacktraceCount* count,
                    std::string* why) {
  const size_t backtrace = log.find("\n\nBacktrace:\n");
  const size_t ids = log.find("\n\nBuild IDs:\n");
  const size_t memory = log.find("\nMemory dumps:");
  if (backtrace == std::string::npos || ids == std::string::npos || memory > backtrace) {
    *why = log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    return false;
  }
  const std::string stack = log.substr(backtrace + 13, ids - backtrace - 13);
  for (size_t at = 0; at < stack.size();) {
    const size_t end = stack.find('\n', at);
    const std::string line = stack.substr(at, end - at);
    at = end == std::string::npos ? stack.size() : end + 1;
    if (line.empty() || line[0] != '#') continue;
    ++count->frames;
    if (line.find(" " + module + "+0x") != std::string::npos) ++count->inModule;
  }
  *why = stack;
  return true;
}

class BrowserE2eTest : public BrowserE2eFixture {
 protected:
  void SetUp() override {
    BrowserE2eFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(WriteFileText(work_.path() + "/page.html", kPage));
  }

  std::vector<std::string> browserArgs() {
    const std::string profile = work_.path() + "/profile";
    const std::string page = "file://" + work_.path() + "/page.html";
    if (std::string(GetParam().name) != "chromium") {
      EXPECT_EQ(mkdir(profile.c_str(), 0700), 0);
      std::string prefs = ReadFileText(kFirefoxPrefs);
      EXPECT_NE(prefs, "") << kFirefoxPrefs;
      EXPECT_TRUE(WriteFileText(profile + "/user.js", prefs));
    }
    return BrowserArgumentsForPage(GetParam().argsName, profile, 1280, 1024, page);
  }

  // Takes screenshots until one shows each page colour; both must be real, different pictures.
  void expectPaintedPageThatChanges() {
    std::string digestA;
    std::string digestB;
    std::string lastLog;
    screenshotsUntil(
        [&](const LauncherScreenshotResponse& shot, const DecodedPicture& picture) {
          EXPECT_TRUE(shot.has_md5()) << Joined(shot.logmessages());
          EXPECT_FALSE(shot.blank());
          if (picture.shareOf(kColourA[0], kColourA[1], kColourA[2], 8) > 0.2) digestA = shot.md5();
          if (picture.shareOf(kColourB[0], kColourB[1], kColourB[2], 8) > 0.2) digestB = shot.md5();
          return !digestA.empty() && !digestB.empty();
        },
        &lastLog);
    ASSERT_FALSE(digestA.empty()) << "the page never showed its first colour\n" << lastLog;
    ASSERT_FALSE(digestB.empty()) << "the page never showed its second colour\n" << lastLog;
    EXPECT_NE(digestA, digestB);
  }

  // Starts the launcher with |options| against the test's driver and answers its handshake.
  void startLauncher(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {
        kLauncher,   "-display", xvfb_->displayName(),          "-host",
        "127.0.0.1", "-port",    std::to_string(driver_.port())};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-bin");
    argv.push_back(GetParam().path);
    std::vector<std::string> args = browserArgs();
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(launcher_.start(argv, {"HOME=" + work_.path()})) << launcher_.error();
    ASSERT_TRUE(driver_.accept(20000)) << driver_.error() << launcher_.stderrText();
    LauncherHandshakeResponse handshake;
    ASSERT_TRUE(driver_.call(TestDriver::HANDSHAKE, LauncherHandshakeRequest(), &handshake))
        << driver_.error();
  }

  // A process below |browser| that shows page content; -1 when none appears.
  pid_t contentProcess(pid_t browser) {
    const std::vector<pid_t> content = contentProcesses(browser);
    if (content.empty()) {
      ADD_FAILURE() << "no content process: " << DescribeProcesses(DescendantsOf(browser));
      return -1;
    }
    return content.front();
  }
};

TEST_P(BrowserE2eTest, StartScreenshotCrashRestartStop) {
  startLauncher({"-verbosity", "FINE"});
  if (HasFatalFailure()) return;

  // Start, and see the page paint and change.
  EXPECT_EQ(call(TestDriver::START, LauncherStartRequest()).status(),
            LauncherStatusResponse::RUNNING);
  pid_t browser = browserMainPid();
  ASSERT_GT(browser, 0);
  const std::string exe = ExeOf(browser);
  expectPaintedPageThatChanges();
  EXPECT_EQ(call(TestDriver::STATUS, LauncherStatusRequest()).status(),
            LauncherStatusResponse::RUNNING);
  ProcInfo mainInfo;
  ASSERT_TRUE(ReadProcInfo(browser, &mainInfo));
  AppendUnique({mainInfo}, &seen_);
  AppendUnique(DescendantsOf(browser), &seen_);
  size_t firstRun = seen_.size();

  // A fault from outside: the main process stops on SIGSEGV under the launcher's tracing.
  ASSERT_EQ(kill(browser, SIGSEGV), 0);
  const LauncherStatusResponse crashed = statusOnceNotRunning();
  ASSERT_EQ(crashed.status(), LauncherStatusResponse::CRASHED) << Joined(crashed.logmessages());
  EXPECT_TRUE(Contains(crashed.logmessages(), "[INFO]    Crashlog found."))
      << Joined(crashed.logmessages());
  ASSERT_TRUE(crashed.has_crashlog());
  EXPECT_NE(crashed.crashlog().find(exe + " got signal 11 at address "), std::string::npos)
      << crashed.crashlog().substr(0, 300);

  // A new start after the crash.
  EXPECT_EQ(call(TestDriver::START, LauncherStartRequest()).status(),
            LauncherStatusResponse::RUNNING);
  pid_t second = browserMainPid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, browser);
  // Give it time to spawn its helpers, so that the stop has a whole tree to end.
  LauncherScreenshotRequest settle;
  settle.set_knownmd5stimeoutms(3000);
  LauncherScreenshotResponse settled;
  ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, settle, &settled, 60000)) << driver_.error();
  ProcInfo secondInfo;
  ASSERT_TRUE(ReadProcInfo(second, &secondInfo));
  AppendUnique({secondInfo}, &seen_);
  AppendUnique(DescendantsOf(second), &seen_);
  EXPECT_GT(seen_.size(), firstRun);

  // Stop: an exit code, and nothing of either run left, zombies included.
  LauncherStatusResponse stopped = call(TestDriver::STOP, LauncherStopRequest());
  EXPECT_EQ(stopped.status(), LauncherStatusResponse::STOPPED) << Joined(stopped.logmessages());
  EXPECT_TRUE(stopped.has_exitcode());
  EXPECT_TRUE(Contains(stopped.logmessages(), "[INFO]    Exited."))
      << Joined(stopped.logmessages());
  expectTreeGoneAndQuit();
}

// A content process that dies of SIGSEGV is the browser's business: one WARNING line names it,
// the browser runs on and screenshots are still answered. A SIGSEGV on a worker thread of the
// browser's own process is its crash. Nothing of the tree is left after either.
TEST_P(BrowserE2eTest, HelperCrashIsReportedAndWorkerThreadCrashIsCrashed) {
  startLauncher();
  EXPECT_EQ(call(TestDriver::START, LauncherStartRequest()).status(),
            LauncherStatusResponse::RUNNING);
  const pid_t browser = browserMainPid();
  ASSERT_GT(browser, 0);
  const std::string exe = ExeOf(browser);
  const pid_t content = contentProcess(browser);
  ASSERT_GT(content, 0);
  ProcInfo mainInfo;
  ASSERT_TRUE(ReadProcInfo(browser, &mainInfo));
  AppendUnique({mainInfo}, &seen_);
  AppendUnique(DescendantsOf(browser), &seen_);

  ASSERT_EQ(kill(content, SIGSEGV), 0);
  const std::string expected = "[WARNING] Browser helper process " + std::to_string(content) + " (";
  std::vector<std::string> reports;
  std::string lines;
  WaitFor(
      [&] {
        LauncherStatusResponse status = call(TestDriver::STATUS, LauncherStatusRequest());
        EXPECT_EQ(status.status(), LauncherStatusResponse::RUNNING) << Joined(status.logmessages());
        for (const std::string& line : status.logmessages()) {
          lines += line + "\n";
          if (line.rfind(expected, 0) == 0) reports.push_back(line);
        }
        return !reports.empty();
      },
      60000, 200);
  ASSERT_EQ(reports.size(), 1u) << lines;
  EXPECT_NE(reports[0].find("; frames: "), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find(") crashed: signal 11 at "), std::string::npos) << reports[0];
  LauncherScreenshotResponse shot;
  ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &shot, 60000))
      << driver_.error();
  EXPECT_TRUE(shot.has_md5());
  EXPECT_EQ(call(TestDriver::STATUS, LauncherStatusRequest()).status(),
            LauncherStatusResponse::RUNNING);

  // SIGSEGV to one worker thread of the browser's own process, as a fault there would raise.
  const pid_t worker = WorkerThreadOf(browser);
  ASSERT_GT(worker, 0);
  AppendUnique(DescendantsOf(browser), &seen_);
  ASSERT_EQ(syscall(SYS_tgkill, browser, worker, SIGSEGV), 0);
  const LauncherStatusResponse crashed = statusOnceNotRunning();
  ASSERT_EQ(crashed.status(), LauncherStatusResponse::CRASHED) << Joined(crashed.logmessages());
  ASSERT_TRUE(crashed.has_crashlog());
  EXPECT_NE(crashed.crashlog().find(exe + " got signal 11 at address "), std::string::npos)
      << crashed.crashlog().substr(0, 300);
  // The worker thread's own stack, unwound into the browser's code.
  BacktraceCount count;
  std::string stack;
  ASSERT_TRUE(CountBacktrace(crashed.crashlog(),
                             std::string(GetParam().name) == "chromium" ? "chromium" : "libxul.so",
                             &count, &stack))
      << stack;
  EXPECT_GE(count.frames, 8u) << stack;
  EXPECT_GE(count.inModule, 1u) << stack;

  expectTreeGoneAndQuit();
}

// A fault sent to the main process: the crash log ends with a backtrace that was unwound into
// the browser's own code (Debian builds it without frame pointers) and the build IDs of its
// modules, the executable's among them.
TEST_P(BrowserE2eTest, CrashlogOfTheMainProcessHasABacktraceIntoTheBrowser) {
  // The module that holds the browser's code on its main thread.
  const std::string codeModule =
      std::string(GetParam().name) == "chromium" ? "chromium" : "libxul.so";
  startLauncher();
  if (HasFatalFailure()) return;
  EXPECT_EQ(call(TestDriver::START, LauncherStartRequest()).status(),
            LauncherStatusResponse::RUNNING);
  pid_t browser = browserMainPid();
  ASSERT_GT(browser, 0);
  const std::string exe = ExeOf(browser);
  ProcInfo mainInfo;
  ASSERT_TRUE(ReadProcInfo(browser, &mainInfo));
  AppendUnique({mainInfo}, &seen_);
  // Let it come up and spawn its helpers, so that the main thread waits in its event loop.
  expectPaintedPageThatChanges();
  AppendUnique(DescendantsOf(browser), &seen_);

  ASSERT_EQ(kill(browser, SIGSEGV), 0);
  const LauncherStatusResponse crashed = statusOnceNotRunning();
  ASSERT_EQ(crashed.status(), LauncherStatusResponse::CRASHED) << Joined(crashed.logmessages());
  const std::string& log = crashed.crashlog();
  BacktraceCount count;
  std::string stack;
  ASSERT_TRUE(CountBacktrace(log, codeModule, &count, &stack)) << stack;
  EXPECT_GE(count.frames, 8u) << stack;
  EXPECT_GE(count.inModule, 3u) << stack;
  const size_t ids = log.find("\n\nBuild IDs:\n");
  // The executable's build ID: 40 lower-case hex digits.
  const std::string exeName = exe.substr(exe.rfind('/') + 1);
  const size_t own = log.find("\n" + exeName + " ", ids);
  ASSERT_NE(own, std::string::npos) << log.substr(ids);
  const std::string id = log.substr(own + 2 + exeName.size(), 40);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(log.compare(own + 2 + exeName.size() + 40, exe.size() + 2, " " + exe + "\n"), 0)
      << log.substr(own, 200);

  LauncherStatusResponse stopped = call(TestDriver::STOP, LauncherStopRequest());
  EXPECT_NE(stopped.status(), LauncherStatusResponse::RUNNING);
  std::vector<ProcInfo> left = WaitUntilGone(seen_, 15000);
  EXPECT_TRUE(left.empty()) << "browser processes left: " << DescribeProcesses(left);
  ASSERT_TRUE(driver_.send(TestDriver::QUIT, nullptr));
  ASSERT_TRUE(launcher_.waitForExit(30000));
  EXPECT_EQ(launcher_.exitCode(), 0) << launcher_.stderrText();
}

// A run recorded with -record: the video holds the page's changes (a new colour every second),
// plays to its end, and its last frame shows one of the page's colours.
TEST_P(BrowserE2eTest, RecordedRunPlaysWithThePagesChanges) {
  TempDir videos;
  startLauncher({"-record", videos.path()});
  const LauncherStatusResponse started = call(TestDriver::START, LauncherStartRequest());
  ASSERT_EQ(started.status(), LauncherStatusResponse::RUNNING) << Joined(started.logmessages());
  std::string path;
  for (const std::string& line : started.logmessages()) {
    const std::string prefix = "[INFO]    Recording the screen to ";
    if (line.rfind(prefix, 0) == 0) path = line.substr(prefix.size());
  }
  ASSERT_EQ(path.rfind(videos.path() + "/", 0), 0u) << Joined(started.logmessages());
  pid_t browser = browserMainPid();
  ASSERT_GT(browser, 0);
  EXPECT_NE(path.find("-" + std::to_string(browser) + ".webm"), std::string::npos) << path;
  ProcInfo mainInfo;
  ASSERT_TRUE(ReadProcInfo(browser, &mainInfo));
  AppendUnique({mainInfo}, &seen_);
  expectPaintedPageThatChanges();
  // A few more of the page's changes.
  SleepMs(4000);
  AppendUnique(DescendantsOf(browser), &seen_);
  const LauncherStatusResponse stopped = call(TestDriver::STOP, LauncherStopRequest());
  std::string ended;
  for (const std::string& line : stopped.logmessages()) {
    if (line.rfind("[INFO]    Recording ended: " + path + ", ", 0) == 0) ended = line;
  }
  ASSERT_NE(ended, "") << Joined(stopped.logmessages());

  std::vector<ProbedFrame> frames;
  std::string errors;
  std::string error;
  ASSERT_TRUE(ProbeVideo(path, &frames, &errors, &error)) << error;
  EXPECT_EQ(errors, "");
  EXPECT_NE(ended.find(", " + std::to_string(frames.size()) + " frames, "), std::string::npos)
      << ended;
  // At least the page's changes seen (one a second for several seconds), far fewer than ten
  // frames a second of the whole run.
  const double seconds = frames.back().seconds - frames.front().seconds;
  EXPECT_GE(frames.size(), 6u);
  EXPECT_LE(static_cast<double>(frames.size()), 10 * seconds + 2);
  EXPECT_TRUE(frames.front().key);
  EXPECT_TRUE(frames.back().key);
  int width = 0;
  int height = 0;
  std::vector<uint8_t> last;
  ASSERT_TRUE(DecodeLastFrame(path, &width, &height, &last, &error)) << error;
  ASSERT_EQ(width, 1280);
  ASSERT_EQ(height, 1024);
  DecodedPicture picture;
  picture.width = 1280;
  picture.height = 1024;
  picture.rgb = last;
  // The browser's window shows the page; decoded colours are off by a few steps.
  const double shareA = picture.shareOf(kColourA[0], kColourA[1], kColourA[2], 12);
  const double shareB = picture.shareOf(kColourB[0], kColourB[1], kColourB[2], 12);
  EXPECT_GT(std::max(shareA, shareB), 0.2) << shareA << " " << shareB;
  expectTreeGoneAndQuit();
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserE2eTest, ::testing::ValuesIn(kBrowsersUnderTest),
                         BrowserTestName);

}  // namespace
