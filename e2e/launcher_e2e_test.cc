// The real ruvexlauncher binary against a driver in the test, on a private Xvfb, with the crash
// helper standing in for the browser. Every case bounds its waits, and the fixture kills and
// reaps the launcher and whatever it left behind.

#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/time_util.h"
#include "generated/launcher.pb.h"
#include "gtest/gtest.h"
#include "screenshot/md5.h"
#include "screenshot/rgb_image.h"
#include "testing/child_wait.h"
#include "testing/png_decode.h"
#include "testing/process_tree.h"
#include "testing/screen_painter.h"
#include "testing/subprocess.h"
#include "testing/test_driver.h"
#include "testing/xvfb_server.h"

namespace {

const char kLauncher[] = RUVEX_LAUNCHER_PATH;
const char kProbe[] = RUVEX_PROBE_PATH;
const char kHelper[] = RUVEX_CRASH_HELPER_PATH;
const char kDetachingBrowser[] = RUVEX_DETACHING_BROWSER_PATH;
const char kTreeHelper[] = RUVEX_TREE_HELPER_PATH;

constexpr int kExitTimeoutMs = 20000;
constexpr int kConnectTimeoutMs = 20000;

// A signal mask line ("SigIgn:", "SigBlk:") of /proc/<pid>/status.
uint64_t SignalMask(pid_t pid, const std::string& field) {
  std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return ~0ull;
  return strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
}

class LauncherE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Orphans of the launcher (a browser left running by -noquit) come back to this process,
    // so the tests can reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    xvfb_ = XvfbServer::StartOrExplain("1280x1024x24", &skipReason_);
  }

  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(driver_.listen()) << driver_.error();
  }

  void TearDown() override {
    expectNoSanitizerReport();
    if (launcher_->running()) {
      // Whatever the launcher still has below it goes with it.
      std::vector<ProcInfo> left = DescendantsOf(launcher_->pid());
      launcher_->killAndReap();
      for (const ProcInfo& process : left) kill(process.pid, SIGKILL);
    }
    ReapOrphans();
  }

  // A sanitizer build of the launcher reports on its standard error, which the test reads.
  void expectNoSanitizerReport() const {
    EXPECT_FALSE(HasSanitizerReport(launcher_->stderrText())) << launcher_->stderrText();
  }

  static void ReapOrphans() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The suite's display, or the test's own server when it has one.
  std::string display() const { return ownDisplay_.empty() ? xvfb_->displayName() : ownDisplay_; }

  // The launcher's command line against the test's driver with |options| and |binary| as
  // browser, run with |helperArgs|.
  std::vector<std::string> launcherArgv(const std::vector<std::string>& options,
                                        const std::vector<std::string>& helperArgs,
                                        const std::string& binary) {
    std::vector<std::string> argv = {kLauncher,
                                     "-display",
                                     display(),
                                     "-host",
                                     "127.0.0.1",
                                     "-port",
                                     std::to_string(driver_.port())};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("-bin");
    argv.push_back(binary);
    argv.insert(argv.end(), helperArgs.begin(), helperArgs.end());
    return argv;
  }

  // Starts the launcher against the test's driver with |options| and the helper as browser, run
  // with |helperArgs|, and accepts its connection. |wrapper| words go before the launcher's
  // own command line (for example a shell that execs it).
  void startLauncher(const std::vector<std::string>& options,
                     const std::vector<std::string>& helperArgs,
                     const std::string& binary = kHelper,
                     const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    for (const std::string& word : launcherArgv(options, helperArgs, binary)) argv.push_back(word);
    expectNoSanitizerReport();
    launcher_ = std::make_unique<Subprocess>();
    ASSERT_TRUE(launcher_->start(argv)) << launcher_->error();
    ASSERT_TRUE(driver_.accept(kConnectTimeoutMs)) << driver_.error() << "\nlauncher stderr:\n"
                                                   << launcher_->stderrText();
  }

  LauncherHandshakeResponse handshake() {
    LauncherHandshakeResponse response;
    uint8_t status = 0;
    EXPECT_TRUE(
        driver_.call(TestDriver::HANDSHAKE, LauncherHandshakeRequest(), &response, 30000, &status))
        << driver_.error();
    EXPECT_EQ(status, TestDriver::SUCCESS);
    return response;
  }

  LauncherStatusResponse call(TestDriver::Type type, const google::protobuf::Message& request,
                              uint8_t expectedFrameStatus = TestDriver::SUCCESS) {
    LauncherStatusResponse response;
    uint8_t status = 0;
    EXPECT_TRUE(driver_.call(type, request, &response, 30000, &status)) << driver_.error();
    EXPECT_EQ(status, expectedFrameStatus) << Joined(response.logmessages());
    return response;
  }
  LauncherStatusResponse start() { return call(TestDriver::START, LauncherStartRequest()); }
  LauncherStatusResponse status() { return call(TestDriver::STATUS, LauncherStatusRequest()); }
  LauncherStatusResponse stop() { return call(TestDriver::STOP, LauncherStopRequest()); }

  // Asks for the status until it is no longer RUNNING (bounded).
  LauncherStatusResponse statusOnceEnded() {
    LauncherStatusResponse response;
    WaitFor(
        [&] {
          response = status();
          return response.status() != LauncherStatusResponse::RUNNING;
        },
        20000, 50);
    return response;
  }

  // The launcher's one child: the browser it started (waits for it to run the helper).
  pid_t browserPid(const std::string& helperPath = kHelper) {
    pid_t browser = -1;
    const bool found = WaitFor(
        [&] {
          const std::vector<pid_t> children = ChildrenOf(launcher_->pid());
          if (children.size() == 1 && ExeOf(children[0]) == RealPath(helperPath) &&
              TracedBy(children[0], launcher_->pid())) {
            browser = children[0];
          }
          return browser > 0;
        },
        10000, 20);
    if (found) return browser;
    ADD_FAILURE() << "the launcher has no helper child: "
                  << DescribeProcesses(DescendantsOf(launcher_->pid()));
    return -1;
  }

  static std::string RealPath(const std::string& path) {
    char resolved[4096];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  }
  static std::string kHelperRealPath() { return RealPath(kHelper); }

  void quitAndExpectExit() {
    ASSERT_TRUE(driver_.send(TestDriver::QUIT, nullptr)) << driver_.error();
    EXPECT_TRUE(driver_.waitForClose(kExitTimeoutMs)) << "QUIT was answered or not acted on";
    ASSERT_TRUE(launcher_->waitForExit(kExitTimeoutMs)) << "launcher did not end after QUIT";
    EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->stderrText();
  }

  static std::unique_ptr<XvfbServer> xvfb_;
  static std::string skipReason_;
  TestDriver driver_;
  std::string ownDisplay_;
  // Replaced for every launcher run of a test.
  std::unique_ptr<Subprocess> launcher_ = std::make_unique<Subprocess>();
};

std::unique_ptr<XvfbServer> LauncherE2eTest::xvfb_;
std::string LauncherE2eTest::skipReason_;

TEST_F(LauncherE2eTest, HandshakeIdentifiesMachineAndCarriesStartupLines) {
  struct Case {
    std::vector<std::string> options;
    std::string identifier;  // empty: node name and port
  };
  const Case cases[] = {
      {{"-verbosity", "FINE", "-id", "e2e-one"}, "e2e-one"},
      {{"-verbosity", "FINE"}, ""},
  };
  struct utsname machine;
  ASSERT_EQ(uname(&machine), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier.empty() ? "no -id" : c.identifier);
    startLauncher(c.options, {"sleep"});
    LauncherHandshakeResponse response = handshake();
    const std::string port = std::to_string(driver_.port());
    EXPECT_EQ(response.identifier(),
              c.identifier.empty() ? std::string(machine.nodename) + ":" + port : c.identifier);
    EXPECT_EQ(response.platform(), machine.sysname);
    EXPECT_EQ(response.device(), machine.machine);
    EXPECT_FALSE(response.has_configuration());

    // The start-up lines, in the order they were logged, arrive with the first response.
    std::vector<std::string> expected = {
        "[FINE]    Ruvexlauncher starting with the following "
        "configuration:"};
    if (!c.identifier.empty()) expected.push_back("[FINE]    \t-id: " + c.identifier);
    expected.push_back(std::string("[FINE]    \t-bin: ") + kHelper);
    expected.push_back("[FINE]    \t-host: 127.0.0.1");
    expected.push_back("[FINE]    \t-port: " + port);
    const auto& lines = response.logmessages();
    ASSERT_GE(lines.size(), static_cast<int>(expected.size())) << Joined(lines);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(lines[static_cast<int>(i)], expected[i]) << Joined(lines);
    }
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("[FINE]    Blank screenshot has MD5: 0x", 0) == 0 &&
             line.size() == 10 + 26 + 34;
    })) << Joined(lines);
    EXPECT_TRUE(Contains(lines, "[FINE]    --> Entering LauncherRunner::run")) << Joined(lines);

    // The next response carries only what was logged since.
    LauncherStatusResponse second = status();
    EXPECT_EQ(second.status(), LauncherStatusResponse::STOPPED);
    EXPECT_EQ(Joined(second.logmessages()), "[INFO]    Status: Ruvex is not running.\n");
    quitAndExpectExit();
  }
}

TEST_F(LauncherE2eTest, StartStatusStopReportsExitCode) {
  startLauncher({}, {"sleep"});
  handshake();
  LauncherStatusResponse started = start();
  EXPECT_EQ(started.status(), LauncherStatusResponse::RUNNING);
  pid_t browser = browserPid();
  ASSERT_GT(browser, 0);
  ProcInfo browserInfo;
  ASSERT_TRUE(ReadProcInfo(browser, &browserInfo));
  // The browser starts with default signal handling: nothing ignored (the launcher's own
  // SIGPIPE handling must not leak into it) and nothing blocked.
  EXPECT_EQ(SignalMask(browser, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(SignalMask(browser, "SigBlk"), 0u);

  EXPECT_EQ(status().status(), LauncherStatusResponse::RUNNING);
  LauncherStatusRequest byPid;
  byPid.set_processid(browser);
  EXPECT_EQ(call(TestDriver::STATUS, byPid).status(), LauncherStatusResponse::RUNNING);
  // A second start leaves the running browser alone.
  LauncherStatusResponse again = start();
  EXPECT_EQ(again.status(), LauncherStatusResponse::RUNNING);
  EXPECT_TRUE(Contains(again.logmessages(), "[INFO]    Ruvex is already running."));
  EXPECT_EQ(ChildrenOf(launcher_->pid()), std::vector<pid_t>{browser});

  LauncherStatusResponse stopped = stop();
  EXPECT_EQ(stopped.status(), LauncherStatusResponse::STOPPED);
  ASSERT_TRUE(stopped.has_exitcode());
  // The helper does not catch SIGTERM: the signal number is the recorded code.
  EXPECT_EQ(stopped.exitcode(), SIGTERM);
  EXPECT_TRUE(Contains(stopped.logmessages(), "[INFO]    Exited."))
      << Joined(stopped.logmessages());
  std::vector<ProcInfo> left = WaitUntilGone({browserInfo}, 10000);
  EXPECT_TRUE(left.empty()) << DescribeProcesses(left);
  EXPECT_EQ(call(TestDriver::STATUS, byPid).status(), LauncherStatusResponse::STOPPED);

  LauncherStatusResponse stoppedAgain = stop();
  EXPECT_EQ(stoppedAgain.status(), LauncherStatusResponse::STOPPED);
  EXPECT_TRUE(Contains(stoppedAgain.logmessages(), "[INFO]    Not started."));
  quitAndExpectExit();
}

TEST_F(LauncherE2eTest, BrowserEndIsReported) {
  struct Case {
    std::vector<std::string> helperArgs;
    LauncherStatusResponse::StatusType status;
    std::vector<std::string> lines;
    int signal;    // crash signal named in the crash log; 0 for none
    int exitCode;  // for STOPPED
  };
  const Case cases[] = {
      {{"segv"},
       LauncherStatusResponse::CRASHED,
       {"[INFO]    Crashed.", "[INFO]    Crashlog found."},
       SIGSEGV,
       0},
      {{"abort"}, LauncherStatusResponse::FROZEN, {"[INFO]    Frozen."}, SIGABRT, 0},
      {{"exit", "3"}, LauncherStatusResponse::STOPPED, {"[INFO]    Exited."}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helperArgs[0]);
    startLauncher({}, c.helperArgs);
    handshake();
    start();  // RUNNING or, if the helper was quick, already its end
    LauncherStatusResponse ended = statusOnceEnded();
    EXPECT_EQ(ended.status(), c.status) << Joined(ended.logmessages());
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(Contains(ended.logmessages(), line)) << Joined(ended.logmessages());
    }
    if (c.signal != 0) {
      ASSERT_TRUE(ended.has_crashlog());
      const std::string& log = ended.crashlog();
      EXPECT_EQ(log.rfind("linux x86_64\n", 0), 0u) << log.substr(0, 200);
      EXPECT_NE(
          log.find(kHelperRealPath() + " got signal " + std::to_string(c.signal) + " at address "),
          std::string::npos)
          << log.substr(0, 200);
      EXPECT_NE(log.find("\nUsed Libraries:\n"), std::string::npos);
      // The crash log stays until a start or stop resets the process.
      LauncherStatusResponse again = status();
      EXPECT_EQ(again.status(), c.status);
      EXPECT_EQ(again.crashlog(), log);
    } else {
      EXPECT_FALSE(ended.has_crashlog());
      ASSERT_TRUE(ended.has_exitcode());
      EXPECT_EQ(ended.exitcode(), c.exitCode);
    }
    // The ended helper is gone, zombie included; a new start runs it again, and it ends the
    // same way (the helper may be gone before the test could see it run).
    std::vector<ProcInfo> leftover = WaitUntilNoDescendants(launcher_->pid(), 10000);
    EXPECT_TRUE(leftover.empty()) << DescribeProcesses(leftover);
    start();
    LauncherStatusResponse endedAgain = statusOnceEnded();
    EXPECT_EQ(endedAgain.status(), c.status) << Joined(endedAgain.logmessages());
    EXPECT_EQ(endedAgain.has_crashlog(), c.signal != 0);
    quitAndExpectExit();
  }
}

// With -crashdir the crash log ends with the line that names the crash's minidump, a file of
// its own in that directory, readable by its owner only.
TEST_F(LauncherE2eTest, CrashdirGivesTheCrashLogItsMinidump) {
  TempDir dumps;
  ASSERT_TRUE(dumps.ok());
  startLauncher({"-crashdir", dumps.path()}, {"segv"});
  handshake();
  start();
  LauncherStatusResponse ended = statusOnceEnded();
  ASSERT_EQ(ended.status(), LauncherStatusResponse::CRASHED) << Joined(ended.logmessages());
  const std::string& log = ended.crashlog();
  const size_t at = log.rfind("\nMinidump: ");
  ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 300 ? log.size() - 300 : 0);
  ASSERT_EQ(log.back(), '\n');
  const std::string path = log.substr(at + 11, log.size() - at - 12);
  EXPECT_EQ(path.rfind(dumps.path() + "/", 0), 0u) << path;
  EXPECT_EQ(path.substr(path.size() - 4), ".dmp");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFileText(path).substr(0, 4), "MDMP");
  quitAndExpectExit();
}

// The line of |lines| that starts with |head|, or empty.
std::string LineStartingWith(const google::protobuf::RepeatedPtrField<std::string>& lines,
                             const std::string& head) {
  for (const std::string& line : lines) {
    if (line.rfind(head, 0) == 0) return line;
  }
  return std::string();
}

// SIGUSR1 to the launcher dumps the running browser, which runs on, and the launcher with it;
// the line reaches the driver with the next response. A browser that ignores SIGTERM is dumped
// at the STOP before it is killed, and the answer reads as before.
TEST_F(LauncherE2eTest, Sigusr1DumpsTheRunningBrowserAndAHungOneIsDumpedAtTheStop) {
  TempDir dumps;
  ASSERT_TRUE(dumps.ok());
  startLauncher({"-crashdir", dumps.path()}, {"ignoreterm"});
  handshake();
  ASSERT_EQ(start().status(), LauncherStatusResponse::RUNNING);
  const pid_t browser = browserPid();
  ASSERT_GT(browser, 0);
  ASSERT_EQ(kill(launcher_->pid(), SIGUSR1), 0);
  const std::string head = "[INFO]    Minidump of running process " + std::to_string(browser) +
                           " (" + kHelperRealPath() + "): " + dumps.path() + "/";
  std::string dumped;
  const int64_t deadline = MonotonicMs() + 20000;
  while (dumped.empty() && launcher_->running() && MonotonicMs() < deadline) {
    LauncherStatusResponse running = status();
    EXPECT_EQ(running.status(), LauncherStatusResponse::RUNNING);
    dumped = LineStartingWith(running.logmessages(), head);
    if (dumped.empty()) SleepMs(50);
  }
  ASSERT_TRUE(launcher_->running()) << launcher_->stderrText();
  ASSERT_FALSE(dumped.empty());
  EXPECT_EQ(ReadFileText(dumped.substr(head.size() - dumps.path().size() - 1)).substr(0, 4),
            "MDMP");
  EXPECT_EQ(status().status(), LauncherStatusResponse::RUNNING);

  LauncherStatusResponse stopped = stop();
  EXPECT_EQ(stopped.status(), LauncherStatusResponse::STOPPED);
  EXPECT_EQ(stopped.exitcode(), SIGKILL);
  const std::string hung = LineStartingWith(
      stopped.logmessages(), "[WARNING] The browser's process " + std::to_string(browser) +
                                 " did not end within 3 s of SIGTERM; frames: ");
  ASSERT_FALSE(hung.empty()) << Joined(stopped.logmessages());
  const size_t at = hung.rfind("; minidump " + dumps.path() + "/");
  ASSERT_NE(at, std::string::npos) << hung;
  EXPECT_EQ(ReadFileText(hung.substr(at + 11)).substr(0, 4), "MDMP");
  quitAndExpectExit();
}

TEST_F(LauncherE2eTest, ScreenshotIsThePngOfTheScreen) {
  ScreenPainter painter;
  std::string error;
  ASSERT_TRUE(painter.open(display(), &error)) << error;
  painter.fill(0, 0, painter.width(), painter.height(), 255, 255, 255);
  painter.fill(100, 200, 300, 100, 200, 30, 60);

  startLauncher({"-verbosity", "FINE"}, {"sleep"});
  handshake();
  // Without a browser there is nothing to grab.
  LauncherScreenshotResponse none;
  ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &none))
      << driver_.error();
  EXPECT_FALSE(none.has_md5());
  EXPECT_FALSE(none.has_imagedata());
  EXPECT_TRUE(Contains(none.logmessages(), "[FINE]    Appears that Ruvex is no longer running"))
      << Joined(none.logmessages());

  start();
  LauncherScreenshotResponse shot;
  ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &shot))
      << driver_.error();
  ASSERT_TRUE(shot.has_imagedata()) << Joined(shot.logmessages());
  EXPECT_EQ(shot.format(), "png");
  EXPECT_EQ(shot.width(), 1280);
  EXPECT_EQ(shot.height(), 1024);
  EXPECT_FALSE(shot.blank());
  DecodedPicture picture;
  ASSERT_TRUE(DecodePng(shot.imagedata(), &picture, &error)) << error;
  ASSERT_EQ(picture.width, 1280u);
  ASSERT_EQ(picture.height, 1024u);
  // The digest is that of the pixels the PNG holds, and they are the screen's.
  EXPECT_EQ(shot.md5(), Md5Text(picture.rgb.data(), picture.rgb.size()));
  EXPECT_EQ(std::vector<uint8_t>(picture.pixel(150, 250), picture.pixel(150, 250) + 3),
            (std::vector<uint8_t>{200, 30, 60}));
  EXPECT_EQ(std::vector<uint8_t>(picture.pixel(50, 50), picture.pixel(50, 50) + 3),
            (std::vector<uint8_t>{255, 255, 255}));

  // The same picture, once known, is answered by its digest alone.
  LauncherScreenshotRequest known;
  known.add_knownmd5s(shot.md5());
  known.set_knownmd5stimeoutms(2000);
  LauncherScreenshotResponse byDigest;
  ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, known, &byDigest)) << driver_.error();
  EXPECT_EQ(byDigest.md5(), shot.md5());
  EXPECT_FALSE(byDigest.has_imagedata());
  EXPECT_TRUE(Contains(byDigest.logmessages(), "[FINE]    Screenshot is already in the database."))
      << Joined(byDigest.logmessages());
  quitAndExpectExit();
}

TEST_F(LauncherE2eTest, ProbeSessionWritesTheScreenshotFile) {
  ScreenPainter painter;
  std::string error;
  ASSERT_TRUE(painter.open(display(), &error)) << error;
  painter.fill(0, 0, painter.width(), painter.height(), 20, 120, 220);

  TempDir out;
  ASSERT_TRUE(out.ok());
  Subprocess probe;
  ASSERT_TRUE(probe.start({kProbe, "-port", "0", "-waitms", "20000", "-out", out.path(),
                           "handshake", "start", "screenshot", "stop", "quit"}));
  ASSERT_TRUE(probe.waitForStdout("Listening on port ", 20000)) << probe.stderrText();
  std::string text = probe.stdoutText();
  const std::string port =
      std::to_string(strtol(text.c_str() + text.find("Listening on port ") + 18, nullptr, 10));
  ASSERT_TRUE(launcher_->start({kLauncher, "-display", display(), "-host", "127.0.0.1", "-port",
                                port, "-bin", kHelper, "sleep"}));
  ASSERT_TRUE(probe.waitForExit(60000)) << "probe did not finish: " << probe.stdoutText();
  EXPECT_EQ(probe.exitCode(), 0) << probe.stdoutText() << probe.stderrText();
  EXPECT_FALSE(HasSanitizerReport(probe.stderrText())) << probe.stderrText();
  ASSERT_TRUE(launcher_->waitForExit(kExitTimeoutMs));
  EXPECT_EQ(launcher_->exitCode(), 0);

  text = probe.stdoutText();
  size_t at = text.find("  picture: ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string path = text.substr(at + 11, text.find('\n', at) - at - 11);
  EXPECT_EQ(path.rfind(out.path() + "/screenshot-", 0), 0u) << path;
  DecodedPicture picture;
  ASSERT_TRUE(DecodePng(ReadFileText(path), &picture, &error)) << error;
  EXPECT_EQ(picture.width, 1280u);
  EXPECT_EQ(picture.height, 1024u);
  EXPECT_EQ(picture.shareOf(20, 120, 220, 0), 1.0);
  EXPECT_NE(text.find("  status: STOPPED\n  exit code: 15\n"), std::string::npos) << text;
}

TEST_F(LauncherE2eTest, StopLeavesNoDetachedHelperBehind) {
  // A helper in a session of its own is out of reach of the browser's process group; it comes
  // to the launcher as an orphan and must neither survive the stop nor stay as its zombie.
  for (const char* mode : {"linger", "stay"}) {
    SCOPED_TRACE(mode);
    TempDir work;
    ASSERT_TRUE(work.ok());
    const std::string pidFile = work.path() + "/helper.pid";
    std::vector<std::string> args = {pidFile, mode};
    if (std::string(mode) == "linger") args.push_back("300");
    startLauncher({}, args, kDetachingBrowser);
    handshake();
    EXPECT_EQ(start().status(), LauncherStatusResponse::RUNNING);
    const pid_t helper = ReadPidFile(pidFile);
    ASSERT_GT(helper, 0) << "the helper did not start";
    ProcInfo helperInfo;
    ASSERT_TRUE(ReadProcInfo(helper, &helperInfo));
    EXPECT_EQ(helperInfo.ppid, launcher_->pid()) << "the helper was not orphaned to the launcher";

    LauncherStatusResponse stopped = stop();
    EXPECT_EQ(stopped.status(), LauncherStatusResponse::STOPPED);
    std::vector<ProcInfo> left = WaitUntilGone({helperInfo}, 5000);
    EXPECT_TRUE(left.empty()) << "after the stop: " << DescribeProcesses(left);
    std::vector<ProcInfo> below = WaitUntilNoDescendants(launcher_->pid(), 5000);
    EXPECT_TRUE(below.empty()) << "below the launcher: " << DescribeProcesses(below);
    for (const ProcInfo& process : StillPresent({helperInfo})) kill(process.pid, SIGKILL);
    quitAndExpectExit();
    ReapOrphans();
  }
}

TEST_F(LauncherE2eTest, EndOfConnectionEndsLauncherAndStopsBrowser) {
  for (bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "QUIT" : "driver closes the connection");
    startLauncher({}, {"sleep"});
    handshake();
    start();
    pid_t browser = browserPid();
    ASSERT_GT(browser, 0);
    ProcInfo browserInfo;
    ASSERT_TRUE(ReadProcInfo(browser, &browserInfo));
    if (quit) {
      quitAndExpectExit();
    } else {
      driver_.closeConnection();
      ASSERT_TRUE(launcher_->waitForExit(kExitTimeoutMs));
      EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->stderrText();
    }
    std::vector<ProcInfo> left = WaitUntilGone({browserInfo}, 10000);
    EXPECT_TRUE(left.empty()) << DescribeProcesses(left);
  }
}

// A test farm restarts a crashed Xvfb: the launcher and its browser live through it, the
// requests while no server runs are answered without a picture, and the first request after the
// new server came up shows its screen.
TEST_F(LauncherE2eTest, LauncherLivesThroughItsXServerGoingAway) {
  XvfbServer own;
  std::string error;
  ASSERT_TRUE(own.start("640x480x24", {}, &error)) << error;
  ownDisplay_ = own.displayName();
  startLauncher({"-verbosity", "FINE"}, {"sleep"});
  handshake();
  start();
  const pid_t launcherPid = launcher_->pid();
  const pid_t browser = browserPid();
  ASSERT_GT(browser, 0);
  {
    ScreenPainter painter;
    ASSERT_TRUE(painter.open(ownDisplay_, &error)) << error;
    painter.fill(0, 0, 640, 480, 10, 120, 30);
    LauncherScreenshotResponse shot;
    ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &shot))
        << driver_.error();
    EXPECT_TRUE(shot.has_imagedata()) << Joined(shot.logmessages());
  }

  own.kill();
  LauncherScreenshotResponse none;
  ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &none))
      << driver_.error() << "\nlauncher stderr:\n"
      << launcher_->stderrText();
  EXPECT_FALSE(none.has_md5());
  EXPECT_FALSE(none.has_imagedata());
  int warnings = 0;
  for (const std::string& line : none.logmessages()) {
    warnings += line.compare(0, 9, "[WARNING]") == 0 && line.find(ownDisplay_) != std::string::npos;
  }
  EXPECT_EQ(warnings, 1) << Joined(none.logmessages());
  EXPECT_EQ(status().status(), LauncherStatusResponse::RUNNING);

  ASSERT_TRUE(own.startOn(ownDisplay_, "640x480x24", &error)) << error;
  ScreenPainter painter;
  ASSERT_TRUE(painter.open(ownDisplay_, &error)) << error;
  painter.fill(0, 0, 640, 480, 255, 255, 255);
  painter.fill(20, 40, 100, 50, 200, 30, 60);
  LauncherScreenshotResponse back;
  ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &back))
      << driver_.error();
  ASSERT_TRUE(back.has_imagedata()) << Joined(back.logmessages());
  DecodedPicture picture;
  ASSERT_TRUE(DecodePng(back.imagedata(), &picture, &error)) << error;
  EXPECT_EQ(std::vector<uint8_t>(picture.pixel(50, 60), picture.pixel(50, 60) + 3),
            (std::vector<uint8_t>{200, 30, 60}));
  EXPECT_EQ(std::vector<uint8_t>(picture.pixel(300, 300), picture.pixel(300, 300) + 3),
            (std::vector<uint8_t>{255, 255, 255}));

  // The same launcher and the same browser throughout.
  EXPECT_EQ(launcher_->pid(), launcherPid);
  EXPECT_TRUE(launcher_->running());
  EXPECT_EQ(browserPid(), browser);
  quitAndExpectExit();
}

// A request waiting within a budget that could last for weeks ends when the driver closes its
// connection, and the launcher goes on as when the driver goes away between requests: it stops
// the browser and ends. The connection is closed once the console shows the request waiting,
// and the console then says that the wait ended because the driver had gone.
TEST_F(LauncherE2eTest, DriverGoneEndsTheWaitOfABudget) {
  startLauncher({"-console", "-verbosity", "FINEST"}, {"sleep"});
  handshake();
  start();
  const pid_t browser = browserPid();
  ASSERT_GT(browser, 0);
  ProcInfo browserInfo;
  ASSERT_TRUE(ReadProcInfo(browser, &browserInfo));
  LauncherScreenshotRequest request;
  request.add_knownmd5s("0x0123456789abcdef0123456789abcdef");
  request.set_knownmd5stimeoutms(2147483647);
  ASSERT_TRUE(driver_.send(TestDriver::SCREENSHOT, &request)) << driver_.error();
  ASSERT_TRUE(launcher_->waitForStdout("[FINEST]  Sleeping for ", 30000))
      << "the request never waited:\n"
      << launcher_->stdoutText();
  EXPECT_TRUE(launcher_->running());
  driver_.closeConnection();
  ASSERT_TRUE(launcher_->waitForExit(kExitTimeoutMs)) << "the launcher still waits";
  EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->stderrText();
  EXPECT_NE(launcher_->stdoutText().find("[FINEST]  Recapture stopped: the driver has gone.\n"),
            std::string::npos)
      << launcher_->stdoutText();
  std::vector<ProcInfo> left = WaitUntilGone({browserInfo}, 10000);
  EXPECT_TRUE(left.empty()) << DescribeProcesses(left);
}

// The picture a request waits for is drawn the way a browser draws it, in strips of 34 rows, at
// some moment after the request came: the answer is that picture, every time. The server
// switches between its clients every millisecond, as a busy one does.
TEST_F(LauncherE2eTest, BudgetFindsAPictureDrawnInStrips) {
  XvfbServer own;
  std::string error;
  ASSERT_TRUE(own.start("1920x1080x24", {"-schedInterval", "1"}, &error)) << error;
  ownDisplay_ = own.displayName();
  ScreenPainter painter;
  ASSERT_TRUE(painter.open(display(), &error)) << error;
  const int w = painter.width();
  const int h = painter.height();
  std::vector<std::unique_ptr<RgbImage>> pictures;
  std::vector<std::string> digests;
  for (int k = 0; k < 2; ++k) {
    auto picture =
        std::make_unique<RgbImage>(static_cast<uint64_t>(w), static_cast<uint64_t>(h), 0);
    uint8_t* p = picture->mutablePixels();
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        *p++ = static_cast<uint8_t>(x + k * 85);
        *p++ = static_cast<uint8_t>(y * (k + 1));
        *p++ = static_cast<uint8_t>((x ^ y) + k * 40);
      }
    }
    digests.push_back(ImageMd5(*picture));
    pictures.push_back(std::move(picture));
  }
  ASSERT_TRUE(painter.paint(*pictures[1]));
  startLauncher({}, {"sleep"});
  handshake();
  start();
  std::mt19937 random(1224);
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    const int next = run % 2;
    const int delayMs = static_cast<int>(random() % 400);
    const int pauseUs = random() % 2 == 0 ? 0 : 300;
    LauncherScreenshotRequest request;
    request.add_knownmd5s(digests[static_cast<size_t>(next)]);
    request.set_knownmd5stimeoutms(5000);
    ASSERT_TRUE(driver_.send(TestDriver::SCREENSHOT, &request)) << driver_.error();
    std::thread drawing([&] {
      SleepMs(delayMs);
      painter.paintInStrips(*pictures[static_cast<size_t>(next)], 34, pauseUs);
    });
    uint8_t type = 0;
    uint8_t frameStatus = 0;
    std::string payload;
    const bool answered = driver_.receiveFrame(30000, &type, &frameStatus, &payload);
    drawing.join();
    ASSERT_TRUE(answered) << driver_.error();
    LauncherScreenshotResponse response;
    ASSERT_TRUE(response.ParseFromString(payload));
    ASSERT_EQ(response.md5(), digests[static_cast<size_t>(next)]) << Joined(response.logmessages());
    EXPECT_FALSE(response.has_imagedata());
  }
  quitAndExpectExit();
}

TEST_F(LauncherE2eTest, NoquitLeavesBrowserRunning) {
  startLauncher({"-noquit"}, {"sleep"});
  handshake();
  start();
  pid_t browser = browserPid();
  ASSERT_GT(browser, 0);
  quitAndExpectExit();

  ProcInfo info;
  ASSERT_TRUE(ReadProcInfo(browser, &info)) << "-noquit: the helper was stopped";
  EXPECT_NE(info.state, 'Z');
  // It is ours now (subreaper): end it and reap it.
  kill(browser, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(browser, &status, 0), browser);
}

TEST_F(LauncherE2eTest, NoDriverEndsAfterTimeout) {
  // A port on which nothing listens any more.
  uint16_t port;
  {
    TestDriver gone;
    ASSERT_TRUE(gone.listen());
    port = gone.port();
  }
  ASSERT_TRUE(launcher_->start({kLauncher, "-console", "-display", display(), "-host", "127.0.0.1",
                                "-port", std::to_string(port), "-connecttimeout", "1500", "-bin",
                                kHelper, "sleep"}));
  ASSERT_TRUE(launcher_->waitForExit(kExitTimeoutMs)) << "no end after the connection time-out";
  EXPECT_EQ(launcher_->exitCode(), 0);
  EXPECT_NE(launcher_->stderrText().find("[WARNING] Timed out waiting for connection after "),
            std::string::npos)
      << launcher_->stderrText();
}

TEST_F(LauncherE2eTest, UnusableCommandLineOrDisplayExitsWithOne) {
  const std::string usage = std::string("Usage: ") + kLauncher +
                            " [OPTIONS] -host <host> -port <port> -bin <binary> [ARGS, ...]\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;  // expected on standard error
    bool withUsage;
  };
  const Case cases[] = {
      {"no arguments", {}, {}, "No binary given, use \"-bin <binary> [ARGS, ... ]\"\n", true},
      {"help", {"-help", "-host", "h"}, {}, "", true},
      {"bad verbosity", {"-verbosity", "warning"}, {}, "Invalid verbosity\n", true},
      {"no port",
       {"-host", "h", "-bin", kHelper},
       {},
       "No port given, use \"-port <port>\"\n",
       true},
      {"closed display",
       {"-display", ":4711", "-host", "127.0.0.1", "-port", "1", "-bin", kHelper},
       {},
       "Unable to access DISPLAY :4711!\n",
       false},
      {"no display at all",
       {"-host", "127.0.0.1", "-port", "1", "-bin", kHelper},
       {"DISPLAY"},
       "Unable to determine which X11 server to use.\nAdd \"-display :X\", or set the DISPLAY "
       "environment variable.\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subprocess run;
    std::vector<std::string> argv = {kLauncher};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(run.start(argv, c.env)) << run.error();
    ASSERT_TRUE(run.waitForExit(kExitTimeoutMs));
    EXPECT_EQ(run.exitCode(), 1);
    std::string err = run.stderrText();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find(usage) != std::string::npos, c.withUsage) << err;
    EXPECT_EQ(run.stdoutText(), "");
    EXPECT_FALSE(HasSanitizerReport(err)) << err;
  }
}

// "TracerPid:" of /proc/<pid>/status; -1 when the process is gone.
long TracerOf(pid_t pid) {
  std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nTracerPid:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 11, nullptr, 10);
}

// Waits until |pid| is traced by nobody (the launcher has gone and released it).
bool BecomesUntraced(pid_t pid) {
  return WaitFor([pid] { return TracerOf(pid) == 0; }, 10000, 20);
}

// How the launcher is ended from outside, with the browser and one helper process running.
struct Ending {
  const char* name;
  int signal;
  const char* signalName;  // as the launcher names it
  bool toGroup;            // sent to the launcher's process group (a terminal's Ctrl-C)
};

const Ending kEndings[] = {
    {"SIGTERM", SIGTERM, "SIGTERM", false}, {"SIGINT", SIGINT, "SIGINT", false},
    {"SIGHUP", SIGHUP, "SIGHUP", false},    {"CtrlC", SIGINT, "SIGINT", true},
    {"SIGKILL", SIGKILL, "", false},
};

class LauncherEndingTest : public LauncherE2eTest,
                           public ::testing::WithParamInterface<std::tuple<Ending, bool>> {};

// SIGTERM, SIGINT and SIGHUP end the launcher as the end of a connection does: the browser
// tree is stopped and reaped, the launcher says why and exits 0. After SIGKILL the tree dies
// with it. With -noquit, every one of these leaves the browser running and untraced.
TEST_P(LauncherEndingTest, EndsTheTreeOrLeavesItRunningWithNoquit) {
  const Ending ending = std::get<0>(GetParam());
  const bool noquit = std::get<1>(GetParam());
  TempDir work;
  ASSERT_TRUE(work.ok());
  const std::string pidFile = work.path() + "/helper.pid";
  std::vector<std::string> options = {"-console"};
  if (noquit) options.push_back("-noquit");
  // setsid: a process group of its own, so that the group signal reaches the launcher and its
  // browser and nothing of the test.
  startLauncher(options, {"helper-sleep", pidFile}, kTreeHelper, {"/usr/bin/setsid"});
  handshake();
  EXPECT_EQ(start().status(), LauncherStatusResponse::RUNNING);
  const pid_t browser = browserPid(kTreeHelper);
  ASSERT_GT(browser, 0);
  const pid_t helper = ReadPidFile(pidFile);
  ASSERT_GT(helper, 0);
  std::vector<ProcInfo> tree = DescendantsOf(launcher_->pid());
  ASSERT_EQ(tree.size(), 2u) << DescribeProcesses(tree);

  if (ending.toGroup) {
    kill(-launcher_->pid(), ending.signal);
  } else {
    launcher_->sendSignal(ending.signal);
  }
  ASSERT_TRUE(launcher_->waitForExit(kExitTimeoutMs));
  if (ending.signal == SIGKILL) {
    EXPECT_EQ(launcher_->termSignal(), SIGKILL);
  } else {
    EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->stderrText();
    const std::string line = "[INFO]    Ending on " + std::string(ending.signalName) + " (signal " +
                             std::to_string(ending.signal) + ").";
    EXPECT_NE(launcher_->stdoutText().find(line), std::string::npos) << launcher_->stdoutText();
  }

  // The group signal reaches the browser and its helper too, as it would without the launcher;
  // they die of it whatever -noquit says.
  if (noquit && !ending.toGroup) {
    for (pid_t pid : {browser, helper}) {
      ProcInfo info;
      ASSERT_TRUE(ReadProcInfo(pid, &info)) << pid << " was ended";
      EXPECT_EQ(info.state, 'S') << pid;
      EXPECT_TRUE(BecomesUntraced(pid)) << "TracerPid " << TracerOf(pid);
    }
    for (const ProcInfo& process : tree) kill(process.pid, SIGKILL);
  } else {
    // What dies after the launcher comes to this process (a subreaper) and is reaped here.
    std::vector<ProcInfo> left = tree;
    WaitFor(
        [&] {
          ReapOrphans();
          return (left = StillPresent(tree)).empty();
        },
        10000, 20);
    EXPECT_TRUE(left.empty()) << DescribeProcesses(left);
  }
  ReapOrphans();
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherEndingTest,
                         ::testing::Combine(::testing::ValuesIn(kEndings), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Ending, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_noquit" : "");
                         });

// A wrapper that starts an X server and execs the launcher leaves that server as the
// launcher's child. Whatever the browser does, it is never signalled.
TEST_F(LauncherE2eTest, ChildOfTheWrapperSurvivesCrashStopAndExit) {
  TempDir work;
  ASSERT_TRUE(work.ok());
  const std::string modeFile = work.path() + "/mode";
  const std::string browserScript = work.path() + "/browser.sh";
  ASSERT_TRUE(WriteFileText(
      browserScript, "#!/bin/sh\nexec " + std::string(kHelper) + " $(cat " + modeFile + ")\n"));
  ASSERT_EQ(chmod(browserScript.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(modeFile, "segv\n"));

  std::string command = "sleep 300 & exec";
  for (const std::string& word : launcherArgv({}, {}, browserScript)) command += " '" + word + "'";
  startLauncher({}, {}, kHelper, {"/bin/sh", "-c", command});
  // startLauncher appended the launcher's own words after the shell's: the shell ignores them
  // as positional parameters.
  handshake();
  pid_t sleeper = -1;
  for (pid_t child : ChildrenOf(launcher_->pid())) {
    ProcInfo info;
    if (ReadProcInfo(child, &info) && info.comm == "sleep") sleeper = child;
  }
  ASSERT_GT(sleeper, 0) << DescribeProcesses(DescendantsOf(launcher_->pid()));
  ProcInfo sleeperInfo;
  ASSERT_TRUE(ReadProcInfo(sleeper, &sleeperInfo));
  auto sleeperRuns = [&] {
    ProcInfo now;
    return ReadProcInfo(sleeper, &now) && now.startTime == sleeperInfo.startTime &&
           now.state == 'S';
  };

  start();
  EXPECT_EQ(statusOnceEnded().status(), LauncherStatusResponse::CRASHED);
  SleepMs(300);
  EXPECT_TRUE(sleeperRuns()) << "after the crash";

  ASSERT_TRUE(WriteFileText(modeFile, "sleep\n"));
  EXPECT_EQ(start().status(), LauncherStatusResponse::RUNNING);
  EXPECT_EQ(stop().status(), LauncherStatusResponse::STOPPED);
  SleepMs(300);
  EXPECT_TRUE(sleeperRuns()) << "after the stop";

  ASSERT_TRUE(WriteFileText(modeFile, "exit 0\n"));
  start();
  LauncherStatusResponse ended = statusOnceEnded();
  EXPECT_EQ(ended.status(), LauncherStatusResponse::STOPPED);
  EXPECT_EQ(ended.exitcode(), 0);
  SleepMs(300);
  EXPECT_TRUE(sleeperRuns()) << "after the exit";

  quitAndExpectExit();
  kill(sleeper, SIGKILL);
  ReapOrphans();
}

// Run from a terminal, the launcher is in the foreground and so is its browser: a browser that
// reads the terminal waits for input instead of stopping on SIGTTIN again and again.
TEST_F(LauncherE2eTest, BrowserReadingTheTerminalDoesNotSpin) {
  const std::vector<std::string> words = launcherArgv({}, {"read-terminal"}, kTreeHelper);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  int master = -1;
  const pid_t launcher = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_TRUE(driver_.accept(kConnectTimeoutMs)) << driver_.error();
  handshake();
  EXPECT_EQ(start().status(), LauncherStatusResponse::RUNNING);
  pid_t browser = -1;
  WaitFor(
      [&] {
        const std::vector<pid_t> children = ChildrenOf(launcher);
        if (children.size() == 1 && ExeOf(children[0]) == RealPath(kTreeHelper)) {
          browser = children[0];
        }
        return browser > 0;
      },
      10000, 20);
  ASSERT_GT(browser, 0);
  ProcInfo launcherInfo, browserInfo;
  ASSERT_TRUE(ReadProcInfo(launcher, &launcherInfo));
  ASSERT_TRUE(ReadProcInfo(browser, &browserInfo));
  EXPECT_EQ(browserInfo.pgrp, launcherInfo.pgrp) << "the browser left the launcher's group";
  const long launcherBefore = CpuTicks(launcher);
  const long browserBefore = CpuTicks(browser);
  SleepMs(2000);
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // Spinning would take about two seconds each; a quarter second leaves room for a slow start.
  EXPECT_LT(CpuTicks(launcher) - launcherBefore, ticksPerSecond / 4);
  EXPECT_LT(CpuTicks(browser) - browserBefore, ticksPerSecond / 4);
  EXPECT_EQ(status().status(), LauncherStatusResponse::RUNNING);

  ASSERT_TRUE(driver_.send(TestDriver::QUIT, nullptr)) << driver_.error();
  int status = 0;
  pid_t reaped = 0;
  WaitFor([&] { return (reaped = waitpid(launcher, &status, WNOHANG)) != 0; }, kExitTimeoutMs, 20);
  if (reaped != launcher) {
    kill(launcher, SIGKILL);
    waitpid(launcher, &status, 0);
  }
  EXPECT_EQ(reaped, launcher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<ProcInfo> left = WaitUntilGone({browserInfo}, 10000);
  EXPECT_TRUE(left.empty()) << DescribeProcesses(left);
  close(master);
  ReapOrphans();
}

}  // namespace
