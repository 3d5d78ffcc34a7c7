// The real ruvexlauncher and the real browsers as test farms run them: as an ordinary user, with
// the browsers' own sandboxes on and minidumps on. The page in a screenshot, a real crash of the
// page's content process typed into the address bar, a fault on a worker thread of the
// browser's own process, each with a dump that the stock reader reads, and a stop that leaves
// nothing.
//
// Run as root, the test starts the launcher as the user that RUVEX_SANDBOX_USER names
// (scripts/test.sh makes one), from a copy in a directory that user can reach; run as any other
// user, it starts the launcher as itself. The test itself drives the launcher, types into the
// browser window (xdotool) and watches the processes from outside.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time_util.h"
#include "generated/launcher.pb.h"
#include "gtest/gtest.h"
#include "testing/browser_crash.h"
#include "testing/minidump_tools.h"
#include "testing/png_decode.h"
#include "testing/process_tree.h"
#include "testing/sandbox_user.h"
#include "testing/subprocess.h"
#include "testing/test_driver.h"
#include "testing/xvfb_server.h"

namespace {

const char kLauncher[] = RUVEX_LAUNCHER_PATH;
const char kFirefoxPrefs[] = RUVEX_FIREFOX_PREFS_PATH;
const char kXdotool[] = "/usr/bin/xdotool";

constexpr uint8_t kColour[3] = {40, 170, 110};
const char kPage[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ruvex sandboxed</title>
<style>html, body { margin: 0; height: 100%; } h1 { font: bold 64px sans-serif; margin: 40px; }</style>
</head><body style="background: rgb(40, 170, 110)"><h1>ruvex sandboxed</h1></body></html>
)html";

// How long a helper's crash may take to be reported before the test stops waiting: a guard
// against a hang, not a measure.
constexpr int kReportGuardMs = 5000;
// The launcher's CPU time is measured over this long once the crash has been reported.
constexpr int kQuietMs = 2000;

struct Browser {
  const char* name;
  const char* path;         // what -bin gets
  const char* exeName;      // base name of the main process's executable once it runs
  const char* contentMark;  // a word of a page content process's command line
  const char* crashUrl;     // typed into the address bar, it crashes the page's content process
};

void PrintTo(const Browser& browser, std::ostream* out) { *out << browser.name; }

const Browser kBrowsers[] = {
    {"chromium", "/usr/bin/chromium", "chromium", "--type=renderer", "chrome://crash"},
    {"firefox_esr", "/usr/bin/firefox-esr", "firefox-esr", "-isForBrowser", "about:crashcontent"},
};

// Whether |word| stands in |text| after a blank and before a blank or the ")" that ends the
// command line of a helper's WARNING line.
bool HasWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(" " + word); at != std::string::npos;
       at = text.find(" " + word, at + 1)) {
    const size_t end = at + 1 + word.size();
    if (end == text.size() || text[end] == ' ' || text[end] == ')') return true;
  }
  return false;
}

bool IsChromium(const Browser& browser) { return std::string(browser.name) == "chromium"; }

std::string UserNamespaceOf(pid_t pid) {
  char link[256];
  const ssize_t n =
      readlink(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), link, sizeof(link) - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// The number of threads of |pid|; 0 when it cannot be read.
size_t ThreadCountOf(pid_t pid) {
  return static_cast<size_t>(strtoul(StatusFieldOf(pid, "Threads").c_str(), nullptr, 10));
}

// Whether |path| names a regular file of mode 0600.
bool IsPrivateFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0600;
}

// Whether |pid| is gone or a zombie.
bool HasEnded(pid_t pid) {
  ProcInfo info;
  return !ReadProcInfo(pid, &info) || info.state == 'Z';
}

class SandboxedBrowserE2eTest : public ::testing::TestWithParam<Browser> {
 protected:
  static void SetUpTestSuite() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    xvfb_ = XvfbServer::StartOrExplain("1280x1024x24", &skipReason_);
  }

  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    if (access(GetParam().path, X_OK) != 0) GTEST_SKIP() << GetParam().path << " is not installed";
    ASSERT_EQ(access(kXdotool, X_OK), 0) << kXdotool << " is missing (scripts/packages.txt)";
    std::string why;
    ASSERT_TRUE(user_.find(&why)) << why;
    ASSERT_TRUE(work_.ok());
    // The user reaches the launcher's copy, the page and its own home; nothing of the build
    // tree, which may lie below a directory closed to it.
    ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
    launcherCopy_ = work_.path() + "/ruvexlauncher";
    ASSERT_TRUE(CopyExecutable(kLauncher, launcherCopy_)) << kLauncher;
    ASSERT_TRUE(WriteFileText(work_.path() + "/page.html", kPage));
    ASSERT_EQ(chmod((work_.path() + "/page.html").c_str(), 0644), 0);
    home_ = work_.path() + "/home";
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(chown(home_.c_str(), user_.uid, user_.gid), 0);
    dumps_ = home_ + "/dumps";
    ASSERT_EQ(mkdir(dumps_.c_str(), 0700), 0);
    ASSERT_EQ(chown(dumps_.c_str(), user_.uid, user_.gid), 0);
    tools_ = MinidumpToolsDir();
    ASSERT_EQ(access((tools_ + "/minidump_stackwalk").c_str(), X_OK), 0)
        << "the minidump readers are not in " << tools_
        << " (scripts/test.sh installs them, or set RUVEX_MINIDUMP_TOOLS)";
    if (!user_.mayMakeNamespaces(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(user_.run({"/usr/bin/test", "-x", launcherCopy_}, {}, &why), 0)
        << "the user cannot run " << launcherCopy_ << ": " << why;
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
    const std::string profile = home_ + "/profile";
    const std::string page = "file://" + work_.path() + "/page.html";
    EXPECT_EQ(mkdir(profile.c_str(), 0700), 0);
    EXPECT_EQ(chown(profile.c_str(), user_.uid, user_.gid), 0);
    if (IsChromium(GetParam())) {
      // No --no-sandbox: Chromium runs its namespace sandbox.
      return {"--user-data-dir=" + profile,
              "--no-first-run",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--disable-gpu",
              "--window-position=0,0",
              "--window-size=1280,1024",
              page};
    }
    const std::string prefs = ReadFileText(kFirefoxPrefs);
    EXPECT_NE(prefs, "") << kFirefoxPrefs;
    EXPECT_TRUE(WriteFileText(profile + "/user.js", prefs));
    EXPECT_EQ(chown((profile + "/user.js").c_str(), user_.uid, user_.gid), 0);
    return {"-profile", profile, "-no-remote", "-width", "1280", "-height", "1024", page};
  }

  void startLauncher() {
    std::vector<std::string> argv = {launcherCopy_,
                                     "-display",
                                     xvfb_->displayName(),
                                     "-host",
                                     "127.0.0.1",
                                     "-port",
                                     std::to_string(driver_.port()),
                                     "-crashdir",
                                     dumps_,
                                     "-bin",
                                     GetParam().path};
    std::vector<std::string> args = browserArgs();
    argv.insert(argv.end(), args.begin(), args.end());
    // Nothing of root's session reaches the user's browser.
    ASSERT_TRUE(launcher_.start(user_.argv(argv), {"HOME=" + home_, "XAUTHORITY", "XDG_RUNTIME_DIR",
                                                   "DBUS_SESSION_BUS_ADDRESS"}))
        << launcher_.error();
    ASSERT_TRUE(driver_.accept(20000)) << driver_.error() << launcher_.stderrText();
    LauncherHandshakeResponse handshake;
    ASSERT_TRUE(driver_.call(TestDriver::HANDSHAKE, LauncherHandshakeRequest(), &handshake))
        << driver_.error();
    ASSERT_EQ(ReadUid(launcher_.pid()), user_.uid);
  }

  static uid_t ReadUid(pid_t pid) {
    return static_cast<uid_t>(strtoul(StatusFieldOf(pid, "Uid").c_str(), nullptr, 10));
  }

  LauncherStatusResponse call(TestDriver::Type type, const google::protobuf::Message& request) {
    LauncherStatusResponse response;
    uint8_t status = 0;
    EXPECT_TRUE(driver_.call(type, request, &response, 60000, &status)) << driver_.error();
    EXPECT_EQ(status, TestDriver::SUCCESS) << Joined(response.logmessages());
    return response;
  }

  // START, then the browser's main process, the page in a screenshot and the browser's
  // processes recorded for the final check.
  void startBrowserShowingThePage() {
    startLauncher();
    if (HasFatalFailure()) return;
    ASSERT_EQ(call(TestDriver::START, LauncherStartRequest()).status(),
              LauncherStatusResponse::RUNNING);
    browser_ = browserMainPid();
    ASSERT_GT(browser_, 0);
    EXPECT_EQ(ReadUid(browser_), user_.uid);
    expectThePageInAScreenshot();
    ProcInfo mainInfo;
    ASSERT_TRUE(ReadProcInfo(browser_, &mainInfo));
    AppendUnique({mainInfo}, &seen_);
    AppendUnique(DescendantsOf(browser_), &seen_);
  }

  // The launcher's traced child once it runs the browser itself (not a wrapper shell).
  pid_t browserMainPid() {
    const int64_t deadline = MonotonicMs() + 30000;
    while (MonotonicMs() < deadline) {
      for (pid_t child : ChildrenOf(launcher_.pid())) {
        const std::string exe = ExeOf(child);
        const size_t slash = exe.rfind('/');
        if (TracedBy(child, launcher_.pid()) && slash != std::string::npos &&
            exe.substr(slash + 1) == GetParam().exeName &&
            CommandLineOf(child).find(" --type=") == std::string::npos) {
          return child;
        }
      }
      SleepMs(50);
    }
    ADD_FAILURE() << "no browser child: " << DescribeProcesses(DescendantsOf(launcher_.pid()));
    return -1;
  }

  void expectThePageInAScreenshot() {
    std::string lastLog;
    const int64_t deadline = MonotonicMs() + 90000;
    while (MonotonicMs() < deadline) {
      LauncherScreenshotResponse shot;
      ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &shot, 60000))
          << driver_.error();
      lastLog = Joined(shot.logmessages());
      if (shot.has_imagedata()) {
        DecodedPicture picture;
        std::string error;
        ASSERT_TRUE(DecodePng(shot.imagedata(), &picture, &error)) << error;
        if (picture.shareOf(kColour[0], kColour[1], kColour[2], 8) > 0.5) return;
      }
      SleepMs(300);
    }
    FAIL() << "the page never showed\n" << lastLog;
  }

  // The page's content processes: the sandboxed helpers whose command line has the content mark
  // (Chromium's renderer of its own UI left out).
  std::vector<pid_t> contentProcesses() {
    std::vector<pid_t> found;
    const int64_t deadline = MonotonicMs() + 30000;
    while (found.empty() && MonotonicMs() < deadline) {
      for (const ProcInfo& process : DescendantsOf(browser_)) {
        const std::string line = CommandLineOf(process.pid);
        if (process.state != 'Z' &&
            line.find(" " + std::string(GetParam().contentMark) + " ") != std::string::npos &&
            line.find("--top-chrome-webui") == std::string::npos) {
          found.push_back(process.pid);
        }
      }
      if (found.empty()) SleepMs(100);
    }
    return found;
  }

  // The browser's own sandbox holds its page content: with seccomp, and for Chromium as init of
  // a pid namespace of its own, for Firefox in a user namespace of its own.
  void expectSandboxedContent() {
    const std::vector<pid_t> content = contentProcesses();
    ASSERT_FALSE(content.empty()) << "no content process below " << browser_
                                  << "; below the launcher: "
                                  << DescribeProcesses(DescendantsOf(launcher_.pid()));
    for (pid_t pid : content) {
      // A content process that has only just been made (the browser keeps one ready for the
      // next tab) installs its filter within moments of its start: it is given a few seconds.
      const int64_t filterDeadline = MonotonicMs() + 5000;
      while (StatusFieldOf(pid, "Seccomp") == "0" && MonotonicMs() < filterDeadline) SleepMs(50);
      EXPECT_EQ(StatusFieldOf(pid, "Seccomp"), "2") << pid << CommandLineOf(pid);
      if (IsChromium(GetParam())) {
        const std::string nspid = StatusFieldOf(pid, "NSpid");
        EXPECT_NE(nspid.find_first_of(" \t"), std::string::npos) << pid << " NSpid " << nspid;
        EXPECT_EQ(nspid.substr(nspid.find_last_of(" \t") + 1), "1") << pid << " NSpid " << nspid;
      } else {
        EXPECT_NE(UserNamespaceOf(pid), UserNamespaceOf(browser_)) << pid << CommandLineOf(pid);
      }
    }
  }

  // The first status answer that is no longer RUNNING, asked for every 100 ms for up to a
  // minute.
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

  // Every log line of a status answer, kept in |lines_|; whether it said RUNNING.
  bool statusRunning() {
    const LauncherStatusResponse status = call(TestDriver::STATUS, LauncherStatusRequest());
    for (const std::string& line : status.logmessages()) lines_.push_back(line);
    return status.status() == LauncherStatusResponse::RUNNING;
  }

  std::vector<std::string> helperReports() const {
    std::vector<std::string> reports;
    for (const std::string& line : lines_) {
      if (line.rfind("[WARNING] Browser helper process ", 0) == 0) reports.push_back(line);
    }
    return reports;
  }

  std::string allLines() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

  // STOP while the browser runs: an exit code, and nothing of the tree left; then QUIT.
  void expectStopLeavesNothing() {
    AppendUnique(DescendantsOf(browser_), &seen_);
    const LauncherStatusResponse stopped = call(TestDriver::STOP, LauncherStopRequest());
    EXPECT_NE(stopped.status(), LauncherStatusResponse::RUNNING) << Joined(stopped.logmessages());
    std::vector<ProcInfo> below = WaitUntilNoDescendants(launcher_.pid(), 15000);
    EXPECT_TRUE(below.empty()) << "left below the launcher: " << DescribeProcesses(below);
    std::vector<ProcInfo> left = WaitUntilGone(seen_, 15000);
    EXPECT_TRUE(left.empty()) << "browser processes left: " << DescribeProcesses(left);
    ASSERT_TRUE(driver_.send(TestDriver::QUIT, nullptr));
    ASSERT_TRUE(launcher_.waitForExit(30000));
    EXPECT_EQ(launcher_.exitCode(), 0) << launcher_.stderrText();
  }

  static std::unique_ptr<XvfbServer> xvfb_;
  static std::string skipReason_;
  SandboxUser user_;
  TempDir work_;
  std::string launcherCopy_;
  std::string home_;
  std::string dumps_;  // the launcher's -crashdir, the user's own
  std::string tools_;  // the stock minidump readers
  TestDriver driver_;
  Subprocess launcher_;
  pid_t browser_ = -1;
  std::vector<std::string> lines_;  // log lines of the status answers since the crash
  std::vector<ProcInfo> seen_;      // every browser process seen, for the final check
};

std::unique_ptr<XvfbServer> SandboxedBrowserE2eTest::xvfb_;
std::string SandboxedBrowserE2eTest::skipReason_;

// A real crash of the sandboxed process that shows the page: one WARNING line that names it,
// that process gone, the browser running on, the launcher idle, screenshots still answered, and
// a stop that leaves nothing.
TEST_P(SandboxedBrowserE2eTest, ContentProcessCrashIsReportedOnceAndTheBrowserRunsOn) {
  startBrowserShowingThePage();
  if (HasFatalFailure()) return;
  expectSandboxedContent();
  AppendUnique(DescendantsOf(browser_), &seen_);
  std::map<pid_t, size_t> threadsBefore;
  for (const ProcInfo& process : DescendantsOf(browser_)) {
    threadsBefore[process.pid] = ThreadCountOf(process.pid);
  }

  std::string error;
  ASSERT_TRUE(TypeIntoAddressBar(xvfb_->displayName(), GetParam().crashUrl, &error)) << error;
  ASSERT_TRUE(PressKey(xvfb_->displayName(), "Return", &error)) << error;
  const int64_t guard = MonotonicMs() + kReportGuardMs;
  bool running = true;
  while (running && helperReports().empty() && MonotonicMs() < guard) {
    running = statusRunning();
    SleepMs(50);
  }
  // Idle after the report (or after the guard, when none came).
  const long before = CpuTicks(launcher_.pid());
  const int64_t from = MonotonicMs();
  SleepMs(kQuietMs);
  const long after = CpuTicks(launcher_.pid());
  const int64_t elapsed = MonotonicMs() - from;
  running = statusRunning() && running;

  EXPECT_TRUE(running) << allLines();
  const double share = static_cast<double>(after - before) /
                       static_cast<double>(sysconf(_SC_CLK_TCK)) /
                       (static_cast<double>(elapsed) / 1000.0);
  EXPECT_LT(share, 0.05) << "launcher CPU " << (after - before) << " ticks in " << elapsed
                         << " ms after the crash";
  const std::vector<std::string> reports = helperReports();
  ASSERT_EQ(reports.size(), 1u) << "within " << kReportGuardMs << " ms of the crash:\n"
                                << allLines();

  // "Browser helper process PID (COMMAND LINE) crashed: signal 11 at ...; minidump PATH"
  const std::string& report = reports[0];
  EXPECT_NE(report.find(") crashed: signal 11 at "), std::string::npos) << report;
  EXPECT_TRUE(HasWord(report, GetParam().contentMark)) << report;
  const pid_t crashed = static_cast<pid_t>(strtol(report.c_str() + 33, nullptr, 10));
  EXPECT_GT(crashed, 0) << report;
  EXPECT_NE(crashed, browser_) << report;
  const int64_t gone = MonotonicMs() + 10000;
  while (crashed > 0 && !HasEnded(crashed) && MonotonicMs() < gone) SleepMs(50);
  EXPECT_TRUE(HasEnded(crashed)) << "the crashed process " << crashed << " lives on, state "
                                 << StatusFieldOf(crashed, "State");
  DumpReport dump;
  const std::string mark = "; minidump ";
  const size_t at = report.rfind(mark);
  ASSERT_NE(at, std::string::npos) << report;
  dump.path = report.substr(at + mark.size());
  EXPECT_EQ(dump.path.rfind(dumps_ + "/", 0), 0u) << report;
  EXPECT_EQ(dump.path.find(' '), std::string::npos) << report;
  EXPECT_TRUE(IsPrivateFile(dump.path)) << dump.path;
  ASSERT_EQ(threadsBefore.count(crashed), 1u) << crashed << " was not seen before the crash";
  dump.threadsBefore = threadsBefore[crashed];
  ExpectReadable(tools_, dump, "content process");

  LauncherScreenshotResponse shot;
  ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &shot, 60000))
      << driver_.error();
  EXPECT_TRUE(shot.has_md5());
  EXPECT_EQ(call(TestDriver::STATUS, LauncherStatusRequest()).status(),
            LauncherStatusResponse::RUNNING);
  expectStopLeavesNothing();
}

// A fault on a worker thread of the sandboxed browser's own process is its crash: CRASHED with a
// crash log of that process, and nothing of the tree left.
TEST_P(SandboxedBrowserE2eTest, WorkerThreadFaultOfTheMainProcessIsCrashed) {
  startBrowserShowingThePage();
  if (HasFatalFailure()) return;
  expectSandboxedContent();
  const std::string exe = ExeOf(browser_);

  pid_t worker = -1;
  DumpReport dump;
  DIR* tasks = opendir(("/proc/" + std::to_string(browser_) + "/task").c_str());
  ASSERT_NE(tasks, nullptr);
  while (const dirent* entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
    if (tid > 0) ++dump.threadsBefore;
    if (tid > 0 && tid != browser_) worker = tid;
  }
  closedir(tasks);
  ASSERT_GT(worker, 0);
  AppendUnique(DescendantsOf(browser_), &seen_);
  ASSERT_EQ(syscall(SYS_tgkill, browser_, worker, SIGSEGV), 0);

  const LauncherStatusResponse crashed = statusOnceNotRunning();
  ASSERT_EQ(crashed.status(), LauncherStatusResponse::CRASHED) << Joined(crashed.logmessages());
  EXPECT_TRUE(Contains(crashed.logmessages(), "[INFO]    Crashlog found."))
      << Joined(crashed.logmessages());
  ASSERT_TRUE(crashed.has_crashlog());
  const std::string& log = crashed.crashlog();
  EXPECT_NE(log.find(exe + " got signal 11 at address "), std::string::npos) << log.substr(0, 300);
  // Its last line: "Minidump: PATH".
  const std::string tail = log.substr(log.size() > 400 ? log.size() - 400 : 0);
  const size_t line = log.rfind("\nMinidump: ");
  ASSERT_NE(line, std::string::npos) << tail;
  ASSERT_EQ(log.back(), '\n') << tail;
  dump.path = log.substr(line + 11, log.size() - line - 12);
  EXPECT_EQ(dump.path.find('\n'), std::string::npos) << tail;
  EXPECT_EQ(dump.path.rfind(dumps_ + "/", 0), 0u) << tail;
  EXPECT_TRUE(IsPrivateFile(dump.path)) << dump.path;
  ExpectReadable(tools_, dump, "browser process");
  expectStopLeavesNothing();
}

INSTANTIATE_TEST_SUITE_P(Browsers, SandboxedBrowserE2eTest, ::testing::ValuesIn(kBrowsers),
                         [](const ::testing::TestParamInfo<Browser>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
