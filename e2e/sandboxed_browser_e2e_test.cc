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

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time_util.h"
#include "generated/launcher.pb.h"
#include "gtest/gtest.h"
#include "testing/browser_args.h"
#include "testing/browser_crash.h"
#include "testing/browser_e2e_fixture.h"
#include "testing/memory_cgroup.h"
#include "testing/minidump_tools.h"
#include "testing/png_decode.h"
#include "testing/process_tree.h"
#include "testing/sandbox_user.h"
#include "testing/subprocess.h"
#include "testing/test_driver.h"
#include "testing/xvfb_server.h"

namespace {

using testing_support::TestMemoryCgroup;

const char kLauncher[] = RUVEX_LAUNCHER_PATH;
const char kFirefoxPrefs[] = RUVEX_FIREFOX_PREFS_PATH;
const char kXdotool[] = "/usr/bin/xdotool";

constexpr uint8_t kColour[3] = {40, 170, 110};
const char kPage[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ruvex sandboxed</title>
<style>html, body { margin: 0; height: 100%; } h1 { font: bold 64px sans-serif; margin: 40px; }</style>
</head><body style="background: rgb(40, 170, 110)"><h1>ruvex sandboxed</h1></body></html>
)html";

// A key pressed in this page makes it allocate memory, 16 MiB at a time, until it is stopped.
const char kAllocatingPage[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ruvex sandboxed</title>
<style>html, body { margin: 0; height: 100%; } h1 { font: bold 64px sans-serif; margin: 40px; }</style>
</head><body style="background: rgb(40, 170, 110)"><h1>ruvex sandboxed</h1><input autofocus>
<script>
const kept = [];
function grow() {
  for (let i = 0; i < 16; i++) { const block = new Uint8Array(1 << 20); block.fill(1); kept.push(block); }
  setTimeout(grow, 0);
}
document.addEventListener('keydown', () => grow(), {once: true});
</script></body></html>
)html";

// How long a helper's crash may take to be reported before the test stops waiting: a guard
// against a hang, not a measure.
constexpr int kReportGuardMs = 5000;
// The launcher's CPU time is measured over this long once the crash has been reported.
constexpr int kQuietMs = 2000;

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

bool IsChromium(const BrowserUnderTest& browser) { return std::string(browser.name) == "chromium"; }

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

class SandboxedBrowserE2eTest : public BrowserE2eFixture {
 protected:
  void SetUp() override {
    BrowserE2eFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(access(kXdotool, X_OK), 0) << kXdotool << " is missing (scripts/packages.txt)";
    std::string why;
    ASSERT_TRUE(user_.find(&why)) << why;
    // The user reaches the launcher's copy, the page and its own home; nothing of the build
    // tree, which may lie below a directory closed to it.
    ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
    launcherCopy_ = work_.path() + "/ruvexlauncher";
    ASSERT_TRUE(CopyExecutable(kLauncher, launcherCopy_)) << kLauncher;
    ASSERT_TRUE(WriteFileText(work_.path() + "/page.html", kPage));
    ASSERT_TRUE(WriteFileText(work_.path() + "/allocating.html", kAllocatingPage));
    ASSERT_EQ(chmod((work_.path() + "/allocating.html").c_str(), 0644), 0);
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
  }

  std::vector<std::string> browserArgs() {
    const std::string profile = home_ + "/profile";
    const std::string page = "file://" + work_.path() + "/" + pageName_;
    EXPECT_EQ(mkdir(profile.c_str(), 0700), 0);
    EXPECT_EQ(chown(profile.c_str(), user_.uid, user_.gid), 0);
    if (IsChromium(GetParam())) {
      // No --no-sandbox: Chromium runs its namespace sandbox.
      std::vector<std::string> args = BrowserArguments(GetParam().argsName, profile, 1280, 1024);
      args.push_back(page);
      return args;
    }
    const std::string prefs = ReadFileText(kFirefoxPrefs);
    EXPECT_NE(prefs, "") << kFirefoxPrefs;
    EXPECT_TRUE(WriteFileText(profile + "/user.js", prefs));
    EXPECT_EQ(chown((profile + "/user.js").c_str(), user_.uid, user_.gid), 0);
    std::vector<std::string> args = BrowserArguments(GetParam().argsName, profile, 1280, 1024);
    args.push_back(page);
    return args;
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

  void expectThePageInAScreenshot() {
    std::string lastLog;
    EXPECT_TRUE(screenshotsUntil(
        [](const LauncherScreenshotResponse&, const DecodedPicture& picture) {
          return picture.shareOf(kColour[0], kColour[1], kColour[2], 8) > 0.5;
        },
        &lastLog))
        << "the page never showed\n"
        << lastLog;
  }

  // The browser's own sandbox holds its page content: with seccomp, and for Chromium as init of
  // a pid namespace of its own, for Firefox in a user namespace of its own.
  void expectSandboxedContent() {
    const std::vector<pid_t> content = contentProcesses(browser_);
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
    expectTreeGoneAndQuit();
  }

  SandboxUser user_;
  std::string launcherCopy_;
  std::string home_;
  std::string dumps_;  // the launcher's -crashdir, the user's own
  std::string tools_;  // the stock minidump readers
  pid_t browser_ = -1;
  std::string pageName_ = "page.html";  // the page the browser starts with
  std::vector<std::string> lines_;      // log lines of the status answers since the crash
};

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
  bool running = true;
  WaitFor(
      [&] {
        running = statusRunning();
        return !running || !helperReports().empty();
      },
      kReportGuardMs, 50);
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
  EXPECT_TRUE(HasWord(report, GetParam().contentMarks[0])) << report;
  const pid_t crashed = static_cast<pid_t>(strtol(report.c_str() + 33, nullptr, 10));
  EXPECT_GT(crashed, 0) << report;
  EXPECT_NE(crashed, browser_) << report;
  WaitFor([crashed] { return crashed <= 0 || HasEnded(crashed); }, 10000, 50);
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

// A renderer moved into a memory cgroup with a small limit, as a farm's container has, and
// ended there by the kernel's out-of-memory killer: one WARNING line that names it and its
// cgroup, no crash line, and the browser running on.
TEST_P(SandboxedBrowserE2eTest, RendererKilledForMemoryIsNamedOnceAndTheBrowserRunsOn) {
  if (!IsChromium(GetParam())) GTEST_SKIP() << "covered with Chromium's renderer";
  TestMemoryCgroup cgroup(64 << 20);
  if (!cgroup.made()) GTEST_SKIP() << cgroup.skipReason();
  pageName_ = "allocating.html";
  startBrowserShowingThePage();
  if (HasFatalFailure()) return;
  // Every renderer of page content (a spare one may wait beside the page's): the one that
  // allocates is the one the killer picks.
  const std::vector<pid_t> content = contentProcesses(browser_);
  ASSERT_FALSE(content.empty()) << DescribeProcesses(DescendantsOf(browser_));
  for (pid_t renderer : content) {
    ASSERT_TRUE(cgroup.move(renderer)) << renderer;
    // A signal stop, at which the launcher looks where a running process is kept now (cgroup v1
    // shows a dying process in the root cgroup only); a renderer ignores SIGWINCH.
    kill(renderer, SIGWINCH);
  }
  std::string error;
  ASSERT_TRUE(PressKey(xvfb_->displayName(), "a", &error)) << error;
  const std::string mark = ") was killed by the kernel's out-of-memory killer; ";
  auto oomLines = [&] {
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(mark) != std::string::npos) found.push_back(line);
    }
    return found;
  };
  const int64_t guard = MonotonicMs() + 30000;
  bool running = true;
  while (running && oomLines().empty() && MonotonicMs() < guard) {
    running = statusRunning();
    SleepMs(50);
  }
  SleepMs(500);  // a second line, were there one, would come with the next answer
  running = statusRunning() && running;
  EXPECT_TRUE(running) << allLines();
  EXPECT_GE(cgroup.oomKills(), 1) << allLines();
  const std::vector<std::string> reports = oomLines();
  ASSERT_EQ(reports.size(), 1u) << allLines();
  const std::string& line = reports[0];
  const std::string start = "[WARNING] Browser helper process ";
  ASSERT_EQ(line.rfind(start, 0), 0u) << line;
  const pid_t renderer = static_cast<pid_t>(strtol(line.c_str() + start.size(), nullptr, 10));
  EXPECT_NE(std::find(content.begin(), content.end(), renderer), content.end()) << line;
  EXPECT_TRUE(HasWord(line, "--type=renderer")) << line;
  EXPECT_NE(line.find(mark + "memory cgroup " + cgroup.path() + ": limit 64 MiB, peak "),
            std::string::npos)
      << line;
  EXPECT_EQ(helperReports().size(), 1u) << allLines();  // the OOM line only, no crash line
  EXPECT_TRUE(HasEnded(renderer));
  expectStopLeavesNothing();
}

// A fault on a worker thread of the sandboxed browser's own process is its crash: CRASHED with a
// crash log of that process, and nothing of the tree left.
TEST_P(SandboxedBrowserE2eTest, WorkerThreadFaultOfTheMainProcessIsCrashed) {
  startBrowserShowingThePage();
  if (HasFatalFailure()) return;
  expectSandboxedContent();
  const std::string exe = ExeOf(browser_);

  DumpReport dump;
  const pid_t worker = WorkerThreadOf(browser_, &dump.threadsBefore);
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

// SIGUSR1 to the launcher dumps every process of the sandboxed tree, the browser's own and the
// page's content process among them (for Chromium a pid-namespace init under seccomp), each read
// by the stock reader as a dump on request; the browser runs on and still draws its page.
TEST_P(SandboxedBrowserE2eTest, Sigusr1DumpsTheSandboxedTreeWhichRunsOn) {
  startBrowserShowingThePage();
  if (HasFatalFailure()) return;
  expectSandboxedContent();
  const std::vector<pid_t> content = contentProcesses(browser_);
  ASSERT_FALSE(content.empty());
  std::map<pid_t, size_t> threadsBefore;
  for (const pid_t pid : {browser_, content[0]}) threadsBefore[pid] = ThreadCountOf(pid);
  AppendUnique(DescendantsOf(browser_), &seen_);

  ASSERT_EQ(kill(launcher_.pid(), SIGUSR1), 0);
  const std::string head = "[INFO]    Minidump of running process ";
  std::map<pid_t, std::string> dumps;  // by pid, the path
  bool running = true;
  const int64_t guard = MonotonicMs() + 60000;
  while (running && (dumps.count(browser_) == 0 || dumps.count(content[0]) == 0) &&
         MonotonicMs() < guard) {
    running = statusRunning();
    for (const std::string& line : lines_) {
      if (line.rfind(head, 0) != 0) continue;
      const pid_t pid = static_cast<pid_t>(strtol(line.c_str() + head.size(), nullptr, 10));
      const size_t at = line.find("): " + dumps_ + "/");
      if (at != std::string::npos) dumps[pid] = line.substr(at + 3);
    }
    SleepMs(50);
  }
  ASSERT_TRUE(running) << allLines();
  for (const pid_t pid : {browser_, content[0]}) {
    SCOPED_TRACE(pid);
    ASSERT_EQ(dumps.count(pid), 1u) << allLines();
    EXPECT_TRUE(IsPrivateFile(dumps[pid])) << dumps[pid];
    ExpectReadableRunningDump(tools_, dumps[pid], 0, threadsBefore[pid]);
    EXPECT_FALSE(HasEnded(pid));
  }
  EXPECT_TRUE(helperReports().empty()) << allLines();
  expectThePageInAScreenshot();
  EXPECT_EQ(call(TestDriver::STATUS, LauncherStatusRequest()).status(),
            LauncherStatusResponse::RUNNING);
  expectStopLeavesNothing();
}

INSTANTIATE_TEST_SUITE_P(Browsers, SandboxedBrowserE2eTest, ::testing::ValuesIn(kBrowsersUnderTest),
                         BrowserTestName);

}  // namespace
