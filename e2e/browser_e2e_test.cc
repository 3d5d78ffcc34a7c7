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

struct Browser {
  const char* name;
  const char* path;             // what -bin gets
  const char* exeName;          // base name of the main process's executable once it runs
  const char* contentMarks[2];  // words of a page content process's command line
};

void PrintTo(const Browser& browser, std::ostream* out) { *out << browser.name; }

const Browser kBrowsers[] = {
    {"chromium", "/usr/bin/chromium", "chromium", {"--type=renderer", ""}},
    {"firefox_esr", "/usr/bin/firefox-esr", "firefox-esr", {"-contentproc", "-isForBrowser"}},
};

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

// Helper processes of either browser tell their kind on their command line.
bool IsHelperProcess(pid_t pid) {
  const std::string line = CommandLineOf(pid);
  return line.find(" --type=") != std::string::npos ||
         line.find(" -contentproc ") != std::string::npos;
}

class BrowserE2eTest : public ::testing::TestWithParam<Browser> {
 protected:
  static void SetUpTestSuite() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    xvfb_ = XvfbServer::StartOrExplain("1280x1024x24", &skipReason_);
  }

  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    if (access(GetParam().path, X_OK) != 0) {
      GTEST_SKIP() << GetParam().path << " is not installed";
    }
    ASSERT_TRUE(work_.ok());
    ASSERT_TRUE(WriteFileText(work_.path() + "/page.html", kPage));
    ASSERT_TRUE(driver_.listen()) << driver_.error();
  }

  void TearDown() override {
    EXPECT_FALSE(HasSanitizerReport(launcher_.stderrText())) << launcher_.stderrText();
    if (launcher_.running()) {
      std::vector<ProcInfo> left = DescendantsOf(launcher_.pid());
      launcher_.killAndReap();
      for (const ProcInfo& process : left) kill(process.pid, SIGKILL);
    }
    for (const ProcInfo& process : StillPresent(seen_)) kill(process.pid, SIGKILL);
    SleepMs(100);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  std::vector<std::string> browserArgs() {
    const std::string profile = work_.path() + "/profile";
    const std::string page = "file://" + work_.path() + "/page.html";
    if (std::string(GetParam().name) == "chromium") {
      std::vector<std::string> args = {
          "--user-data-dir=" + profile, "--no-first-run",         "--disable-background-networking",
          "--disable-component-update", "--disable-sync",         "--disable-gpu",
          "--window-position=0,0",      "--window-size=1280,1024"};
      if (geteuid() == 0) args.push_back("--no-sandbox");
      args.push_back(page);
      return args;
    }
    EXPECT_EQ(mkdir(profile.c_str(), 0700), 0);
    std::string prefs = ReadFileText(kFirefoxPrefs);
    EXPECT_NE(prefs, "") << kFirefoxPrefs;
    EXPECT_TRUE(WriteFileText(profile + "/user.js", prefs));
    return {"-profile", profile, "-no-remote", "-width", "1280", "-height", "1024", page};
  }

  LauncherStatusResponse call(TestDriver::Type type, const google::protobuf::Message& request) {
    LauncherStatusResponse response;
    uint8_t status = 0;
    EXPECT_TRUE(driver_.call(type, request, &response, 60000, &status)) << driver_.error();
    EXPECT_EQ(status, TestDriver::SUCCESS) << Joined(response.logmessages());
    return response;
  }

  // The launcher's traced child once it runs the browser itself (not a wrapper shell).
  pid_t browserMainPid() {
    int64_t deadline = MonotonicMs() + 30000;
    while (MonotonicMs() < deadline) {
      // Other children of the launcher are helpers that the browser detached, which came to the
      // launcher as subreaper; the browser itself is the one the launcher traces.
      for (pid_t child : ChildrenOf(launcher_.pid())) {
        const std::string exe = ExeOf(child);
        const size_t slash = exe.rfind('/');
        if (TracedBy(child, launcher_.pid()) && slash != std::string::npos &&
            exe.substr(slash + 1) == GetParam().exeName && !IsHelperProcess(child)) {
          return child;
        }
      }
      SleepMs(50);
    }
    ADD_FAILURE() << "no browser child: " << DescribeProcesses(DescendantsOf(launcher_.pid()));
    return -1;
  }

  // Takes screenshots until one shows each page colour; both must be real, different pictures.
  void expectPaintedPageThatChanges() {
    std::string digestA;
    std::string digestB;
    std::string lastLog;
    int64_t deadline = MonotonicMs() + 90000;
    while ((digestA.empty() || digestB.empty()) && MonotonicMs() < deadline) {
      LauncherScreenshotResponse shot;
      ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &shot, 60000))
          << driver_.error();
      lastLog = Joined(shot.logmessages());
      if (shot.has_imagedata()) {
        ASSERT_TRUE(shot.has_md5()) << lastLog;
        EXPECT_FALSE(shot.blank());
        DecodedPicture picture;
        std::string error;
        ASSERT_TRUE(DecodePng(shot.imagedata(), &picture, &error)) << error;
        if (picture.shareOf(kColourA[0], kColourA[1], kColourA[2], 8) > 0.2) digestA = shot.md5();
        if (picture.shareOf(kColourB[0], kColourB[1], kColourB[2], 8) > 0.2) digestB = shot.md5();
      }
      SleepMs(300);
    }
    ASSERT_FALSE(digestA.empty()) << "the page never showed its first colour\n" << lastLog;
    ASSERT_FALSE(digestB.empty()) << "the page never showed its second colour\n" << lastLog;
    EXPECT_NE(digestA, digestB);
  }

  // |options| go before -bin.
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

  // The first status answer that is no longer RUNNING, asked for every 100 ms for up to a
  // minute; the last RUNNING answer when the browser runs on.
  LauncherStatusResponse statusOnceNotRunning() {
    LauncherStatusResponse status;
    const int64_t deadline = MonotonicMs() + 60000;
    do {
      status = call(TestDriver::STATUS, LauncherStatusRequest());
      if (status.status() != LauncherStatusResponse::RUNNING) break;
      SleepMs(100);
    } while (MonotonicMs() < deadline);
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

  // A process below |browser| that shows page content; -1 when none appears.
  pid_t contentProcess(pid_t browser) {
    int64_t deadline = MonotonicMs() + 30000;
    while (MonotonicMs() < deadline) {
      for (const ProcInfo& process : DescendantsOf(browser)) {
        const std::string line = CommandLineOf(process.pid);
        bool all = process.state != 'Z';
        for (const char* mark : GetParam().contentMarks) {
          if (*mark != '\0' && line.find(" " + std::string(mark) + " ") == std::string::npos) {
            all = false;
          }
        }
        if (all && line.find("--top-chrome-webui") == std::string::npos) return process.pid;
      }
      SleepMs(100);
    }
    ADD_FAILURE() << "no content process: " << DescribeProcesses(DescendantsOf(browser));
    return -1;
  }

  static std::unique_ptr<XvfbServer> xvfb_;
  static std::string skipReason_;
  TempDir work_;
  TestDriver driver_;
  Subprocess launcher_;
  std::vector<ProcInfo> seen_;  // every browser process seen, for the final check
};

std::unique_ptr<XvfbServer> BrowserE2eTest::xvfb_;
std::string BrowserE2eTest::skipReason_;

TEST_P(BrowserE2eTest, StartScreenshotCrashRestartStop) {
  std::vector<std::string> argv = {kLauncher,
                                   "-display",
                                   xvfb_->displayName(),
                                   "-host",
                                   "127.0.0.1",
                                   "-port",
                                   std::to_string(driver_.port()),
                                   "-verbosity",
                                   "FINE",
                                   "-bin",
                                   GetParam().path};
  std::vector<std::string> args = browserArgs();
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_TRUE(launcher_.start(argv, {"HOME=" + work_.path()})) << launcher_.error();
  ASSERT_TRUE(driver_.accept(20000)) << driver_.error() << launcher_.stderrText();
  LauncherHandshakeResponse handshake;
  ASSERT_TRUE(driver_.call(TestDriver::HANDSHAKE, LauncherHandshakeRequest(), &handshake))
      << driver_.error();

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
  int64_t deadline = MonotonicMs() + 60000;
  while (reports.empty() && MonotonicMs() < deadline) {
    LauncherStatusResponse status = call(TestDriver::STATUS, LauncherStatusRequest());
    EXPECT_EQ(status.status(), LauncherStatusResponse::RUNNING) << Joined(status.logmessages());
    for (const std::string& line : status.logmessages()) {
      lines += line + "\n";
      if (line.rfind(expected, 0) == 0) reports.push_back(line);
    }
    SleepMs(200);
  }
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
  pid_t worker = -1;
  for (int attempt = 0; attempt < 100 && worker < 0; ++attempt) {
    DIR* tasks = opendir(("/proc/" + std::to_string(browser) + "/task").c_str());
    ASSERT_NE(tasks, nullptr);
    while (const dirent* entry = readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
      if (tid > 0 && tid != browser) worker = tid;
    }
    closedir(tasks);
  }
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

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserE2eTest, ::testing::ValuesIn(kBrowsers),
                         [](const ::testing::TestParamInfo<Browser>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
