// The real ruvexlauncher recording the screen (-record) against a driver in the test, on a
// private Xvfb, with the crash helper standing in for the browser: one video per run, ended by
// STOP, by the browser's own end or by a crash; a launcher killed with SIGKILL; a full disk.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/time_util.h"
#include "generated/launcher.pb.h"
#include "gtest/gtest.h"
#include "record/frame_planes.h"
#include "screenshot/rgb_image.h"
#include "screenshot/x11_capture.h"
#include "testing/grab_connection.h"
#include "testing/process_tree.h"
#include "testing/regex.h"
#include "testing/screen_painter.h"
#include "testing/subprocess.h"
#include "testing/test_driver.h"
#include "testing/video_probe.h"
#include "testing/xvfb_server.h"

namespace {

const char kLauncher[] = RUVEX_LAUNCHER_PATH;
const char kHelper[] = RUVEX_CRASH_HELPER_PATH;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

// The first log line of |lines| that starts with |prefix|; empty when none does.
std::string LineStarting(const google::protobuf::RepeatedPtrField<std::string>& lines,
                         const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

class RecordE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!VideoToolsAvailable(&skipReason_)) return;
    xvfb_ = XvfbServer::StartOrExplain(
        std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", &skipReason_);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(driver_.listen()) << driver_.error();
    std::string error;
    ASSERT_TRUE(painter_.open(xvfb_->displayName(), &error)) << error;
    painter_.fill(0, 0, kWidth, kHeight, 240, 240, 240);
  }

  void TearDown() override {
    EXPECT_FALSE(HasSanitizerReport(launcher_->stderrText())) << launcher_->stderrText();
    if (launcher_->running()) {
      std::vector<ProcInfo> left = DescendantsOf(launcher_->pid());
      launcher_->killAndReap();
      for (const ProcInfo& process : left) kill(process.pid, SIGKILL);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Runs the launcher with -record |directory| and the helper as browser, run with
  // |helperArgs|; |wrapper| words go before the launcher's command line.
  void startLauncher(const std::string& directory, const std::vector<std::string>& helperArgs,
                     const std::vector<std::string>& wrapper = {}) {
    launcher_ = std::make_unique<Subprocess>();
    std::vector<std::string> argv = wrapper;
    for (const std::string& word :
         {std::string(kLauncher), std::string("-display"), xvfb_->displayName(),
          std::string("-host"), std::string("127.0.0.1"), std::string("-port"),
          std::to_string(driver_.port()), std::string("-record"), directory, std::string("-bin"),
          std::string(kHelper)}) {
      argv.push_back(word);
    }
    argv.insert(argv.end(), helperArgs.begin(), helperArgs.end());
    ASSERT_TRUE(launcher_->start(argv)) << launcher_->error();
    ASSERT_TRUE(driver_.accept(20000)) << driver_.error() << launcher_->stderrText();
    LauncherHandshakeResponse handshake;
    ASSERT_TRUE(driver_.call(TestDriver::HANDSHAKE, LauncherHandshakeRequest(), &handshake))
        << driver_.error();
  }

  LauncherStatusResponse call(TestDriver::Type type, const google::protobuf::Message& request) {
    LauncherStatusResponse response;
    EXPECT_TRUE(driver_.call(type, request, &response, 30000)) << driver_.error();
    return response;
  }

  // The path that START's "Recording the screen to" line names.
  std::string startAndRecordedPath(const std::string& directory) {
    const LauncherStatusResponse started = call(TestDriver::START, LauncherStartRequest());
    EXPECT_EQ(started.status(), LauncherStatusResponse::RUNNING) << Joined(started.logmessages());
    const std::string line =
        LineStarting(started.logmessages(), "[INFO]    Recording the screen to ");
    EXPECT_NE(line, "") << Joined(started.logmessages());
    std::string path = line.substr(line.find(" to ") + 4);
    EXPECT_EQ(path.rfind(directory + "/", 0), 0u) << path;
    // The recording's first frame shows the screen before the test changes it.
    SleepMs(500);
    return path;
  }

  // Paints |count| changes |pauseMs| apart; the last one stays on the screen.
  void paintChanges(int count, int pauseMs) {
    for (int i = 0; i < count; ++i) {
      painter_.fill(30 * i, 30 * i, 300, 200, static_cast<uint8_t>(40 * i), 90,
                    static_cast<uint8_t>(250 - 40 * i));
      SleepMs(pauseMs);
    }
  }

  std::vector<uint8_t> screenNow() const {
    std::unique_ptr<X11Capture> capture = OpenGrabOrExit(xvfb_->displayName());
    RgbImage* picture = capture->grab();
    if (picture == nullptr) return {};
    return std::vector<uint8_t>(picture->pixels(), picture->pixels() + picture->byteCount());
  }

  // The video plays to its end, and its last frame shows |screen|.
  static void expectPlaysTo(const std::string& path, const std::vector<uint8_t>& screen,
                            size_t leastFrames) {
    std::vector<ProbedFrame> frames;
    std::string errors;
    std::string error;
    ASSERT_TRUE(ProbeVideo(path, &frames, &errors, &error)) << error;
    EXPECT_EQ(errors, "");
    EXPECT_GE(frames.size(), leastFrames);
    int width = 0;
    int height = 0;
    std::vector<uint8_t> last;
    ASSERT_TRUE(DecodeLastFrame(path, &width, &height, &last, &error)) << error;
    ASSERT_EQ(last.size(), screen.size());
    EXPECT_GE(Psnr(last.data(), screen.data(), last.size()), 40.0);
  }

  static std::unique_ptr<XvfbServer> xvfb_;
  static std::string skipReason_;
  TestDriver driver_;
  // Replaced for every launcher run of a test.
  std::unique_ptr<Subprocess> launcher_ = std::make_unique<Subprocess>();
  ScreenPainter painter_;
};

std::unique_ptr<XvfbServer> RecordE2eTest::xvfb_;
std::string RecordE2eTest::skipReason_;

TEST_F(RecordE2eTest, OneVideoPerRunEndedWithTheAnswerThatEndsTheRun) {
  // How a run ends, and the answer that reports it (and the recording's end).
  struct Case {
    const char* name;
    std::vector<std::string> helperArgs;
    bool byStop;
    LauncherStatusResponse::StatusType ending;
  };
  const std::vector<Case> cases = {
      {"stop", {"sleep"}, true, LauncherStatusResponse::STOPPED},
      {"exit", {"exit", "3"}, false, LauncherStatusResponse::STOPPED},
      {"crash", {"segv"}, false, LauncherStatusResponse::CRASHED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir videos;
    driver_.closeConnection();
    if (launcher_->running()) launcher_->killAndReap();
    startLauncher(videos.path(), c.helperArgs);
    const std::string path = startAndRecordedPath(videos.path());
    const std::regex form(".*/[0-9]{8}T[0-9]{6}Z-[0-9]+\\.webm");
    EXPECT_TRUE(std::regex_match(path, form)) << path;
    if (c.byStop) paintChanges(3, 300);
    LauncherStatusResponse ended;
    if (c.byStop) {
      ended = call(TestDriver::STOP, LauncherStopRequest());
    } else {
      const int64_t deadline = MonotonicMs() + 20000;
      do {
        ended = call(TestDriver::STATUS, LauncherStatusRequest());
        if (ended.status() != LauncherStatusResponse::RUNNING) break;
        SleepMs(50);
      } while (MonotonicMs() < deadline);
    }
    EXPECT_EQ(ended.status(), c.ending) << Joined(ended.logmessages());
    const std::string line = LineStarting(ended.logmessages(), "[INFO]    Recording ended: ");
    const std::regex endLine("\\[INFO\\]    Recording ended: " + path +
                             ", ([0-9]+) frames, [0-9]+\\.[0-9] s, ([0-9]+) bytes");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, endLine)) << Joined(ended.logmessages());
    std::vector<ProbedFrame> frames;
    std::string errors;
    std::string error;
    ASSERT_TRUE(ProbeVideo(path, &frames, &errors, &error)) << error;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(std::to_string(frames.size()), parts[1].str());
    EXPECT_EQ(std::to_string(ReadFileText(path).size()), parts[2].str());
    // The first screen, the three changes, the end.
    if (c.byStop) {
      EXPECT_GE(frames.size(), 5u);
    }
    // The next run's answers say nothing more of this recording.
    const LauncherStatusResponse after = call(TestDriver::STATUS, LauncherStatusRequest());
    EXPECT_EQ(LineStarting(after.logmessages(), "[INFO]    Recording ended: "), "");
  }
}

TEST_F(RecordE2eTest, ALauncherKilledMidRunLeavesAVideoThatPlaysToItsLastFrame) {
  TempDir videos;
  startLauncher(videos.path(), {"sleep"});
  const std::string path = startAndRecordedPath(videos.path());
  paintChanges(5, 300);
  const std::vector<uint8_t> screen = screenNow();
  // Well past the frame of the last change, but no STOP.
  SleepMs(1500);
  std::vector<ProcInfo> below = DescendantsOf(launcher_->pid());
  launcher_->sendSignal(SIGKILL);
  ASSERT_TRUE(launcher_->waitForExit(10000));
  EXPECT_EQ(launcher_->termSignal(), SIGKILL);
  for (const ProcInfo& process : below) kill(process.pid, SIGKILL);
  // The first screen and the five changes.
  expectPlaysTo(path, screen, 6);
}

TEST_F(RecordE2eTest, AFullDiskEndsTheRecordingWithAWarningAndTheBrowserRunsOn) {
  // A tmpfs of 256 KiB in a mount namespace of the launcher's own: only the launcher sees it.
  Subprocess probe;
  ASSERT_TRUE(probe.start({"/usr/bin/unshare", "-m", "/bin/true"}));
  ASSERT_TRUE(probe.waitForExit(10000));
  if (probe.exitCode() != 0) GTEST_SKIP() << "no mount namespace here: " << probe.stderrText();
  TempDir videos;
  startLauncher(
      videos.path(), {"sleep"},
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs -o size=256k,mode=0700 ruvex-full \"$0\" && exec \"$@\"", videos.path()});
  const std::string path = startAndRecordedPath(videos.path());
  // Noise all over the screen: each frame is larger than the whole file system.
  std::mt19937 random(5);
  RgbImage noise(kWidth, kHeight, 0);
  std::string warning;
  const int64_t deadline = MonotonicMs() + 30000;
  while (warning.empty() && MonotonicMs() < deadline) {
    uint8_t* pixels = noise.mutablePixels();
    for (size_t k = 0; k < noise.byteCount(); ++k) pixels[k] = static_cast<uint8_t>(random());
    painter_.paint(noise);
    const LauncherStatusResponse status = call(TestDriver::STATUS, LauncherStatusRequest());
    EXPECT_EQ(status.status(), LauncherStatusResponse::RUNNING) << Joined(status.logmessages());
    warning = LineStarting(status.logmessages(), "[WARNING] Recording stopped: " + path + ": ");
    SleepMs(200);
  }
  EXPECT_NE(warning.find("No space left on device"), std::string::npos) << warning;
  // The browser runs on, and the screenshot service answers.
  LauncherScreenshotResponse shot;
  ASSERT_TRUE(driver_.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &shot, 30000))
      << driver_.error();
  EXPECT_TRUE(shot.has_md5());
  EXPECT_EQ(call(TestDriver::STATUS, LauncherStatusRequest()).status(),
            LauncherStatusResponse::RUNNING);
  const LauncherStatusResponse stopped = call(TestDriver::STOP, LauncherStopRequest());
  EXPECT_NE(LineStarting(stopped.logmessages(), "[INFO]    Recording ended: " + path), "")
      << Joined(stopped.logmessages());
  EXPECT_EQ(LineStarting(stopped.logmessages(), "[WARNING] Recording stopped"), "");
}

}  // namespace
