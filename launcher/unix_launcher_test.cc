/*
 * Runs the launcher against real child processes and checks both the response fields and the exact
 * log lines of each request. The fixture fills a Config that points at a helper program, and the
 * tests pick the helper's behaviour through its arguments before they construct a launcher.
 * Requests go through small wrappers that check the return value, and takeLog empties the shared
 * logger, so a test has to drain it between steps to tie lines to one request. The last test forks
 * a child with its own namespaces to see the warnings given at start, and reads them back through
 * a pipe.
 */
#include "launcher/unix_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "testing/child_wait.h"
#include "testing/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// The path comes from the build as a macro. The first argument selects what the helper does
// ("sleep", "segv", "abort"); a second one names the file from which a test reads its pid.
const char kHelper[] = RUVEX_CRASH_HELPER;

class UnixLauncherTest : public ::testing::Test {
 protected:
  // The logger is a singleton shared by the whole test program, so its settings and leftover
  // messages are put in a known state before each test. INFO is needed because the expected lines
  // are mostly of that level.
  void SetUp() override {
    Logger::instance()->setConsole(false);
    Logger::instance()->setVerbosity(INFO);
    Logger::instance()->clearMessages();
    config_.host = "localhost";
    config_.port = 9999;
    config_.binary = kHelper;
    ASSERT_TRUE(dir_.ok());
  }
  void TearDown() override { Logger::instance()->clearMessages(); }

  // The lines captured since the last call.
  Lines takeLog() {
    Lines lines;
    Logger* logger = Logger::instance();
    for (uint32_t i = 0, count = logger->getMessageCount(); i < count; ++i) {
      lines.push_back(logger->getMessage(i));
    }
    logger->clearMessages();
    return lines;
  }

  // Null content creates nothing and gives just the path, for a file that the helper is to write
  // itself; |mode| is then unused.
  std::string scratchFile(const std::string& name, const char* content, mode_t mode) {
    return content != nullptr ? dir_.writeFile(name, content, mode) : dir_.file(name);
  }

  LauncherStatusResponse start(UnixLauncher* launcher, bool expected) {
    LauncherStatusResponse response;
    EXPECT_EQ(launcher->start(LauncherStartRequest(), &response), expected);
    return response;
  }
  LauncherStatusResponse stop(UnixLauncher* launcher) {
    LauncherStatusResponse response;
    EXPECT_TRUE(launcher->stop(LauncherStopRequest(), &response));
    return response;
  }
  // -2 stands for a request without the processid field, so this wrapper cannot send -2 as an
  // actual id.
  LauncherStatusResponse status(UnixLauncher* launcher, int32_t processId = -2) {
    LauncherStatusRequest request;
    if (processId != -2) request.set_processid(processId);
    LauncherStatusResponse response;
    EXPECT_TRUE(launcher->status(request, &response));
    return response;
  }
  // Waits until the browser no longer runs; the status requests on the way log nothing.
  bool waitForEnd(UnixLauncher* launcher) {
    // The request that finally sees the end does log its line, such as "Crashed.", and the number
    // of polls varies. Callers therefore drop the log with takeLog before they check a status of
    // their own.
    return WaitFor([&] { return status(launcher).status() != LauncherStatusResponse::RUNNING; });
  }

  // Launchers are locals of the test bodies and are destroyed before this member, as they must be:
  // they hold a reference to it and the process keeps pointers into its strings.
  Config config_;
  TempDir dir_;
};

TEST_F(UnixLauncherTest, HandshakeIdentifiesTheMachine) {
  struct utsname system {};
  ASSERT_EQ(::uname(&system), 0);
  struct Case {
    std::string id;
    uint16_t port;
    std::string identifier;
  };
  // 65535 is the top of the 16-bit port range and must be printed unsigned, not as -1. A given id
  // replaces the node name and port altogether.
  const Case cases[] = {
      {"", 9999, std::string(system.nodename) + ":9999"},
      {"", 65535, std::string(system.nodename) + ":65535"},
      {"bench-7", 9999, "bench-7"},
  };
  for (const Case& c : cases) {
    config_.id = c.id;
    config_.port = c.port;
    UnixLauncher launcher(config_);
    LauncherHandshakeResponse response;
    EXPECT_TRUE(launcher.handshake(LauncherHandshakeRequest(), &response));
    EXPECT_EQ(response.identifier(), c.identifier);
    EXPECT_EQ(response.platform(), system.sysname);
    EXPECT_EQ(response.device(), system.machine);
    EXPECT_FALSE(response.has_configuration());
    EXPECT_EQ(response.logmessages_size(), 0);
  }
  EXPECT_EQ(takeLog(), Lines());
}

// DISPLAY gets a known value first, so the result does not hang on the environment the tests run
// in. With an empty setting the constructor leaves ":7" alone; with ":42.0" it overwrites it.
TEST_F(UnixLauncherTest, DisplayIsSetOnlyWhenGiven) {
  ::setenv("DISPLAY", ":7", 1);
  {
    UnixLauncher launcher(config_);
    EXPECT_STREQ(std::getenv("DISPLAY"), ":7");
  }
  config_.display = ":42.0";
  UnixLauncher launcher(config_);
  EXPECT_STREQ(std::getenv("DISPLAY"), ":42.0");
}

TEST_F(UnixLauncherTest, BeforeAnyStartNothingIsStarted) {
  UnixLauncher launcher(config_);
  launcher.quitBrowser();
  EXPECT_EQ(takeLog(), Lines());

  LauncherStatusResponse stopped = stop(&launcher);
  EXPECT_EQ(stopped.status(), LauncherStatusResponse::STOPPED);
  EXPECT_EQ(takeLog(), Lines{"[INFO]    Ruvex is already stopped."});

  // None of the three passes the "greater than zero" check, so the answer is about the launcher's
  // own browser, which does not exist yet. Without that check, kill would treat 0 and -5 as
  // process groups.
  for (int32_t processId : {-2, 0, -5}) {  // -2: no processid at all
    SCOPED_TRACE(processId);
    LauncherStatusResponse response = status(&launcher, processId);
    EXPECT_EQ(response.status(), LauncherStatusResponse::STOPPED);
    EXPECT_FALSE(response.has_exitcode());
    EXPECT_EQ(takeLog(), Lines{"[INFO]    Status: Ruvex is not running."});
  }
}

TEST_F(UnixLauncherTest, StatusOfAProcessIdProbesThatProcess) {
  struct Case {
    int32_t processId;
    LauncherStatusResponse::StatusType status;
  };
  // The last id is 1,073,741,823, while Linux caps pid_max at 4,194,304. A positive id is answered
  // by the probe alone, with no process object needed and nothing logged.
  const Case cases[] = {
      {static_cast<int32_t>(::getpid()), LauncherStatusResponse::RUNNING},
      {1, LauncherStatusResponse::RUNNING},  // init: alive, even where we may not signal it
      {0x3FFFFFFF, LauncherStatusResponse::STOPPED},  // above any pid_max
  };
  UnixLauncher launcher(config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processId);
    EXPECT_EQ(status(&launcher, c.processId).status(), c.status);
    EXPECT_EQ(takeLog(), Lines());
  }
}

TEST_F(UnixLauncherTest, StartStopAndRestart) {
  config_.arguments = {"sleep"};
  UnixLauncher launcher(config_);
  EXPECT_EQ(start(&launcher, true).status(), LauncherStatusResponse::RUNNING);
  EXPECT_EQ(takeLog(), Lines());
  EXPECT_EQ(start(&launcher, true).status(), LauncherStatusResponse::RUNNING);
  EXPECT_EQ(takeLog(), Lines{"[INFO]    Ruvex is already running."});
  EXPECT_EQ(status(&launcher).status(), LauncherStatusResponse::RUNNING);
  EXPECT_EQ(takeLog(), Lines());

  LauncherStatusResponse stopped = stop(&launcher);
  EXPECT_EQ(stopped.status(), LauncherStatusResponse::STOPPED);
  // A browser ended by the stop counts as exited, not crashed, and the number of the signal, 15,
  // is given as its exit code.
  EXPECT_EQ(stopped.exitcode(), SIGTERM);
  EXPECT_EQ(takeLog(), Lines{"[INFO]    Exited."});

  // The process object still exists after the first stop but was reset by it. The second stop
  // therefore reports "Not started." rather than "already stopped", which is logged only when no
  // object was made.
  stopped = stop(&launcher);
  EXPECT_EQ(stopped.status(), LauncherStatusResponse::STOPPED);
  EXPECT_FALSE(stopped.has_exitcode());
  EXPECT_EQ(takeLog(), Lines{"[INFO]    Not started."});

  EXPECT_EQ(start(&launcher, true).status(), LauncherStatusResponse::RUNNING);
  // Unlike stop, quitBrowser neither logs nor resets, so the status after it can still tell how
  // the browser ended.
  launcher.quitBrowser();
  EXPECT_EQ(takeLog(), Lines());
  LauncherStatusResponse after = status(&launcher);
  EXPECT_EQ(after.status(), LauncherStatusResponse::STOPPED);
  EXPECT_EQ(after.exitcode(), SIGTERM);
  EXPECT_EQ(takeLog(), Lines{"[INFO]    Exited."});
}

TEST_F(UnixLauncherTest, BinaryThatIsNotExecutableIsUnableToStartEveryTime) {
  // Mode 0644 lacks the execute bit, so createProcess gives null and start answers before it
  // reaches the process at all. The second round shows that creation is tried anew.
  config_.binary = scratchFile("no_x_bit", "#!/bin/sh\n", 0644);
  UnixLauncher launcher(config_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(start(&launcher, false).status(), LauncherStatusResponse::STOPPED);
    EXPECT_EQ(takeLog(), Lines{"[WARNING] Unable to start."});
  }
  // No process object was kept.
  status(&launcher);
  EXPECT_EQ(takeLog(), Lines{"[INFO]    Status: Ruvex is not running."});
}

TEST_F(UnixLauncherTest, BrowserThatCannotRunAnswersItsExitCode) {
  // The execute bit is set, so a process object is made, but the content is neither an ELF image
  // nor a "#!" script and cannot be executed. The failure thus shows as an exit with a code,
  // logged as "Exited." and not as "Unable to start."
  config_.binary = scratchFile("not_a_program", "no magic here\n", 0755);
  UnixLauncher launcher(config_);
  LauncherStatusResponse response = start(&launcher, false);
  EXPECT_EQ(response.status(), LauncherStatusResponse::STOPPED);
  EXPECT_EQ(response.exitcode(), 42);
  EXPECT_EQ(takeLog(), Lines{"[INFO]    Exited."});
}

TEST_F(UnixLauncherTest, CrashIsReportedWithItsLogUntilTheNextStart) {
  config_.arguments = {"segv"};
  UnixLauncher launcher(config_);
  start(&launcher, true);
  ASSERT_TRUE(waitForEnd(&launcher));
  takeLog();

  std::string firstLog;
  for (int request = 0; request < 2; ++request) {  // the crash log stays for the second one
    LauncherStatusResponse response = status(&launcher);
    EXPECT_EQ(response.status(), LauncherStatusResponse::CRASHED);
    EXPECT_FALSE(response.has_exitcode());
    EXPECT_EQ(takeLog(), (Lines{"[INFO]    Crashed.", "[INFO]    Crashlog found."}));
    ASSERT_TRUE(response.has_crashlog());
    const std::string& log = response.crashlog();
    // rfind with position 0 looks for a match at the very start only, which makes it a prefix
    // test.
    EXPECT_EQ(log.rfind("linux x86_64\n", 0), 0u);
    EXPECT_NE(log.find(" got signal 11 at address "), std::string::npos);
    EXPECT_NE(log.find("\nMemory dumps:"), std::string::npos);
    // Exactly the text: it ends with the last dump row, with no terminator or spare capacity.
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(log.find('\0'), std::string::npos);
    // The first round compares the log with itself; the second shows that a repeated status gives
    // back the same text.
    if (request == 0) firstLog = log;
    EXPECT_EQ(log, firstLog);
  }

  // A new start drops the crash and runs a new browser (which crashes in turn); a stop then
  // reports the crash, and after it the process is reset.
  start(&launcher, true);
  EXPECT_EQ(takeLog(), Lines());
  ASSERT_TRUE(waitForEnd(&launcher));
  takeLog();
  // stop presets STOPPED, but fillStatus overwrites it with CRASHED when the browser ended that
  // way before the stop came.
  LauncherStatusResponse stopped = stop(&launcher);
  EXPECT_EQ(stopped.status(), LauncherStatusResponse::CRASHED);
  EXPECT_TRUE(stopped.has_crashlog());
  EXPECT_EQ(takeLog(), (Lines{"[INFO]    Crashed.", "[INFO]    Crashlog found."}));
  EXPECT_EQ(status(&launcher).status(), LauncherStatusResponse::STOPPED);
  EXPECT_EQ(takeLog(), Lines{"[INFO]    Not started."});
}

// An abort raises signal 6 and is reported as frozen, not crashed. The crash log is attached all
// the same, but no "Crashlog found." line goes with it, so one log line is expected.
TEST_F(UnixLauncherTest, AbortIsFrozenWithItsLog) {
  config_.arguments = {"abort"};
  UnixLauncher launcher(config_);
  start(&launcher, true);
  ASSERT_TRUE(waitForEnd(&launcher));
  takeLog();
  LauncherStatusResponse response = status(&launcher);
  EXPECT_EQ(response.status(), LauncherStatusResponse::FROZEN);
  EXPECT_EQ(takeLog(), Lines{"[INFO]    Frozen."});
  ASSERT_TRUE(response.has_crashlog());
  EXPECT_NE(response.crashlog().find(" got signal 6 at address "), std::string::npos);
}

TEST_F(UnixLauncherTest, DestructionStopsTheBrowserUnlessNoquit) {
  for (bool noquit : {false, true}) {
    SCOPED_TRACE(noquit);
    const std::string pidFile = scratchFile(noquit ? "noquit.pid" : "quit.pid", nullptr, 0);
    config_.arguments = {"sleep", pidFile};
    config_.noquit = noquit;
    // Declared outside the block because it is needed after the launcher is gone.
    pid_t pid;
    {
      UnixLauncher launcher(config_);
      start(&launcher, true);
      pid = ReadPidFile(pidFile);
      ASSERT_GT(pid, 0);
    }
    if (noquit) {
      // Signal 0 delivers nothing and only shows that the browser outlived its launcher. It is
      // then killed and reaped here, so that no sleeping process or zombie is left behind.
      EXPECT_EQ(::kill(pid, 0), 0);
      // Released from the trace: this process forked it and reaps it.
      ::kill(pid, SIGKILL);
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_TRUE(IsGone(pid));
    }
  }
}

// Opened without O_CREAT, so a kernel file that does not exist counts as a failure. The text goes
// out in a single write, as the id maps require, and a short write is a failure too.
bool WriteFileText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Makes the calling (single-threaded) process root of a user namespace of its own, mapped to
// its own user, with a mount namespace whose mounts do not reach the machine's; then mounts a
// tmpfs on /dev/shm, of 64 MiB as a container has or of 1 GiB, and, as asked, forbids further
// user namespaces.
// An empty result, or what failed.
std::string MakeFarmSetting(bool smallDevShm, bool noUserNamespaces) {
  // Read before unshare: inside the new namespace, and until the maps are written, getuid and
  // getgid give the overflow id instead of the real one.
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "unshare";
  // The order matters, since an unprivileged process may write gid_map only after setgroups is
  // denied. For user 1000 the map reads "0 1000 1": id 0 inside is id 1000 outside, for a range of
  // one id.
  if (!WriteFileText("/proc/self/setgroups", "deny") ||
      !WriteFileText("/proc/self/uid_map", "0 " + uid + " 1") ||
      !WriteFileText("/proc/self/gid_map", "0 " + gid + " 1")) {
    return "the id maps";
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
  if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, smallDevShm ? "size=64m" : "size=1g") != 0) {
    return "a tmpfs on /dev/shm";
  }
  // The limit is that of the namespace just entered, so it stops further ones below it and leaves
  // the machine's own setting as it was.
  if (noUserNamespaces && !WriteFileText("/proc/sys/user/max_user_namespaces", "0")) {
    return "user.max_user_namespaces";
  }
  return std::string();
}

// The checks at START, in a setting made in a child of the test as a farm's container makes it:
// their warnings go out with the answer to START, and nothing where all is well. Without
// "--no-sandbox" a sandbox needs user namespaces, so only then is that checked.
TEST_F(UnixLauncherTest, StartWarnsOfASmallDevShmAndOfNoUserNamespaces) {
  const std::string shm =
      "[WARNING] /dev/shm holds only 64 MiB: a browser's renderers crash when it fills; give the "
      "browser a larger /dev/shm (docker run --shm-size=2g) or start Chromium with "
      "--disable-dev-shm-usage";
  const std::string userns =
      "[WARNING] The browsers' sandboxes cannot start here: this user may not make user "
      "namespaces (user.max_user_namespaces is 0)";
  struct Case {
    const char* name;
    bool smallDevShm;
    bool noUserNamespaces;
    std::vector<std::string> arguments;
    Lines expected;
  };
  // The second case replaces "sleep" by "--no-sandbox". Whether the helper then runs on does not
  // matter, because the warnings are logged before the browser is started.
  const Case cases[] = {
      {"64 MiB /dev/shm, no user namespaces", true, true, {"sleep"}, {shm, userns}},
      {"the same, with --no-sandbox", true, true, {"--no-sandbox"}, {shm}},
      {"no user namespaces only", false, true, {"sleep"}, {userns}},
      {"all is well", false, false, {"sleep"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.arguments = c.arguments;
    int lines[2];
    // Close-on-exec keeps the write end out of the browser that the child starts; a copy held
    // there could keep the read loop below from seeing the end of the data.
    ASSERT_EQ(::pipe2(lines, O_CLOEXEC), 0);
    // The namespaces have to be made in a child, since they would otherwise stay for the tests
    // that follow. Only the calling thread exists after fork, which unshare needs for a new user
    // namespace.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(lines[0]);
      std::string out = MakeFarmSetting(c.smallDevShm, c.noUserNamespaces);
      if (out.empty()) {
        UnixLauncher launcher(config_);
        LauncherStatusResponse response;
        launcher.start(LauncherStartRequest(), &response);
        for (const std::string& line : takeLog()) {
          // Lines of other levels, which depend on how the helper fares, are left out of the
          // comparison.
          if (line.rfind("[WARNING]", 0) == 0) out += line + "\n";
        }
        LauncherStatusResponse stopped;
        launcher.stop(LauncherStopRequest(), &stopped);
      } else {
        out.insert(0, "SKIP ");
      }
      // With no warnings the text is empty: a write of 0 bytes returns 0, which equals the size,
      // and the child exits with 0. It leaves through _exit so that the parent's test framework
      // state is not torn down twice.
      const bool written =
          ::write(lines[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(lines[1]);
    std::string out;
    char buffer[4096];
    // Ends when the child's write end closes, which is why the parent closes its own copy first;
    // with that one open, read would block for good.
    for (ssize_t got; (got = ::read(lines[0], buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    ::close(lines[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A machine that forbids such namespaces skips the test instead of failing it, with the failed
    // step named after the five characters of "SKIP ".
    if (out.rfind("SKIP ", 0) == 0) GTEST_SKIP() << "cannot make " << out.substr(5);
    Lines got;
    // Splits at newlines and drops them: "a\nb\n" gives "a" from 0 to 1 and "b" from 2 to 3, then
    // the search from 4 finds nothing. Empty output gives no lines.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      got.push_back(out.substr(at, end - at));
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
