// A short driver session with the real ruvexlauncher running under valgrind memcheck: the
// handshake, a browser that crashes (so the crash log is written under memcheck), a second
// start of a browser that keeps running, a screenshot with its PNG, a stop and QUIT. memcheck's
// errors, definite leaks included, turn into its own exit code, which must not be the launcher's.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/time_util.h"
#include "generated/launcher.pb.h"
#include "gtest/gtest.h"
#include "screenshot/rgb_image.h"
#include "soak/flip_flop_browser.h"
#include "testing/child_wait.h"
#include "testing/process_tree.h"
#include "testing/screen_painter.h"
#include "testing/subprocess.h"
#include "testing/test_driver.h"
#include "testing/xvfb_server.h"

namespace {

const char kLauncher[] = RUVEX_LAUNCHER_PATH;
const char kHelper[] = RUVEX_CRASH_HELPER_PATH;
const char kValgrind[] = RUVEX_VALGRIND_PATH;
const char kSuppressions[] = RUVEX_VALGRIND_SUPPRESSIONS;

// memcheck's exit code when it found an error; the launcher itself exits with 0 or 1.
constexpr int kValgrindErrorExit = 97;
// Everything is some tens of times slower under memcheck.
constexpr int kWaitMs = 120000;

class ValgrindSessionTest : public ::testing::Test {
 protected:
  // Once this process is a child subreaper, orphaned descendants of the launcher are handed to it,
  // which lets TearDown() collect them with waitpid(). Without Xvfb the test is skipped, not
  // failed.
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string reason;
    if (!XvfbServer::Available(&reason)) GTEST_SKIP() << "no Xvfb: " << reason;
    ASSERT_TRUE(xvfb_.start("320x240x24", {}, &reason)) << reason;
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(driver_.listen()) << driver_.error();
  }

  void TearDown() override {
    if (launcher_.running()) {
      // The list is taken while the launcher still lives: once it is killed, its children get
      // another parent and can no longer be found below its pid.
      std::vector<ProcInfo> left = DescendantsOf(launcher_.pid());
      launcher_.killAndReap();
      for (const ProcInfo& process : left) ::kill(process.pid, SIGKILL);
    }
    // WNOHANG takes only children that have already ended, so one that is still running cannot
    // block the teardown.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // EXPECT is used because ASSERT needs a function that returns void. After a failure the caller
  // therefore still gets a response, perhaps an empty one, and carries on.
  template <typename Response>
  Response call(TestDriver::Type type, const google::protobuf::Message& request) {
    Response response;
    uint8_t status = 0;
    EXPECT_TRUE(driver_.call(type, request, &response, kWaitMs, &status))
        << "request " << int{type} << ": " << driver_.error();
    EXPECT_EQ(status, TestDriver::SUCCESS) << "request " << int{type};
    return response;
  }

  // Destruction runs from the last member up, so the launcher object goes before the driver, the
  // directory and the display that its process uses.
  XvfbServer xvfb_;
  TempDir dir_;
  TestDriver driver_;
  Subprocess launcher_;
};

TEST_F(ValgrindSessionTest, SessionHasNoMemcheckErrors) {
  // Something on the screen that is neither blank nor the bare background, so that the
  // screenshot is sent as PNG.
  ScreenPainter painter;
  std::string error;
  ASSERT_TRUE(painter.open(xvfb_.displayName(), &error)) << error;
  RgbImage picture(static_cast<uint64_t>(painter.width()), static_cast<uint64_t>(painter.height()),
                   0);
  // The fixed seed gives the same noise in each run. With three bytes a pixel, a 320 by 240
  // picture takes 230400 values, each cut to its low 8 bits.
  std::mt19937 random(3);
  for (uint64_t i = 0; i < picture.width() * picture.height() * 3; ++i) {
    picture.mutablePixels()[i] = static_cast<uint8_t>(random());
  }
  ASSERT_TRUE(painter.paint(picture));

  const std::string browser = dir_.path() + "/browser.sh";
  ASSERT_TRUE(WriteFlipFlopBrowser(browser, kHelper));
  const std::string log = dir_.path() + "/memcheck.log";
  // memcheck watches the launcher alone: --trace-children=no leaves out the programs it executes,
  // and --child-silent-after-fork=yes keeps a forked child from writing into the log before that.
  ASSERT_TRUE(launcher_.start({kValgrind,
                               "--tool=memcheck",
                               "--error-exitcode=" + std::to_string(kValgrindErrorExit),
                               "--trace-children=no",
                               "--child-silent-after-fork=yes",
                               "--leak-check=full",
                               "--errors-for-leak-kinds=definite",
                               "--show-leak-kinds=definite",
                               "--num-callers=40",
                               "--suppressions=" + std::string(kSuppressions),
                               "--log-file=" + log,
                               kLauncher,
                               "-display",
                               xvfb_.displayName(),
                               "-host",
                               "127.0.0.1",
                               "-port",
                               std::to_string(driver_.port()),
                               "-connecttimeout",
                               "0",
                               "-verbosity",
                               "FINEST",
                               "-bin",
                               browser}))
      << launcher_.error();
  ASSERT_TRUE(driver_.accept(kWaitMs)) << driver_.error() << "\n" << ReadFileText(log);

  LauncherHandshakeResponse handshake =
      call<LauncherHandshakeResponse>(TestDriver::HANDSHAKE, LauncherHandshakeRequest());
  EXPECT_FALSE(handshake.identifier().empty());

  call<LauncherStatusResponse>(TestDriver::START, LauncherStartRequest());
  LauncherStatusResponse status;
  // The status is declared outside the lambda so that the last answer can be checked below. A
  // failed call ends the polling through HasFailure(), and a timeout shows up in the check for
  // CRASHED.
  WaitFor(
      [&] {
        status = call<LauncherStatusResponse>(TestDriver::STATUS, LauncherStatusRequest());
        return HasFailure() || status.status() != LauncherStatusResponse::RUNNING;
      },
      60000, 100);
  EXPECT_EQ(status.status(), LauncherStatusResponse::CRASHED);
  // The 13 characters are the 12 of the platform name and a newline. A shorter or empty log
  // compares unequal instead of throwing.
  EXPECT_EQ(status.crashlog().compare(0, 13, "linux x86_64\n"), 0);
  EXPECT_NE(status.crashlog().find("Memory dumps:"), std::string::npos);

  call<LauncherStatusResponse>(TestDriver::START, LauncherStartRequest());
  LauncherScreenshotResponse screenshot =
      call<LauncherScreenshotResponse>(TestDriver::SCREENSHOT, LauncherScreenshotRequest());
  EXPECT_EQ(screenshot.md5().size(), 34u);
  EXPECT_FALSE(screenshot.imagedata().empty());
  LauncherStatusResponse stopped =
      call<LauncherStatusResponse>(TestDriver::STOP, LauncherStopRequest());
  EXPECT_NE(stopped.status(), LauncherStatusResponse::RUNNING);

  // QUIT goes out through send(), with no response object, so the sign that it worked is the
  // launcher's exit.
  ASSERT_TRUE(driver_.send(TestDriver::QUIT, nullptr)) << driver_.error();
  ASSERT_TRUE(launcher_.waitForExit(kWaitMs)) << "no exit after QUIT";
  // Read only after the exit, since memcheck writes its heap and error summaries when the program
  // ends.
  std::string report = ReadFileText(log);
  // Without a heap summary the whole report is printed, because substr() would throw if it were
  // given npos as its start.
  std::printf(
      "memcheck summary:\n%s\n",
      report
          .substr(report.find("HEAP SUMMARY") == std::string::npos ? 0
                                                                   : report.find("HEAP SUMMARY"))
          .c_str());
  EXPECT_TRUE(launcher_.exitedNormally()) << "signal " << launcher_.termSignal();
  EXPECT_EQ(launcher_.exitCode(), 0) << report;
  // This backs up the exit code: a missing or cut-off log has no such line and fails too. A count
  // of 10 does not match, as the 0 must follow the colon and blank directly.
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
}

}  // namespace
