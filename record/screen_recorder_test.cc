// The recorder on a private Xvfb, with a painter that changes the screen at known moments; what
// it wrote is read back with ffprobe and ffmpeg.

#include "record/screen_recorder.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/time_util.h"
#include "gtest/gtest.h"
#include "logging/logger.h"
#include "record/frame_planes.h"
#include "screenshot/browser_control.h"
#include "screenshot/capture_screen_x11.h"
#include "screenshot/md5.h"
#include "screenshot/rgb_image.h"
#include "screenshot/shared_screen.h"
#include "screenshot/x11_capture.h"
#include "testing/grab_connection.h"
#include "testing/png_decode.h"
#include "testing/regex.h"
#include "testing/screen_painter.h"
#include "testing/subprocess.h"
#include "testing/video_probe.h"
#include "testing/xvfb_server.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kShareOfSlots = 0.35;
#else
constexpr double kShareOfSlots = 0.7;
#endif

std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> LinesContaining(const std::string& needle) {
  std::vector<std::string> found;
  Logger* logger = Logger::instance();
  const uint32_t count = logger->getMessageCount();
  for (uint32_t i = 0; i < count; ++i) {
    const std::string line = logger->getMessage(i);
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A browser that runs all along, for the screenshot service.
class AlwaysRunning final : public BrowserControl {
 public:
  virtual ~AlwaysRunning() = default;
  bool browserRunning() override { return true; }
  void stopBrowser() override {}
};

class ScreenRecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!VideoToolsAvailable(&skipReason_)) return;
    xvfb_ = XvfbServer::StartOrExplain(
        std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", &skipReason_);
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    std::string error;
    ASSERT_TRUE(painter_.open(xvfb_->displayName(), &error)) << error;
    painter_.fill(0, 0, kWidth, kHeight, 255, 255, 255);
    Logger::instance()->clearMessages();
  }

  ScreenRecorder::Settings settings(int fps = 10) const {
    ScreenRecorder::Settings s;
    s.directory = dir_.path();
    s.displayName = xvfb_->displayName();
    s.fps = fps;
    return s;
  }

  // The one video in the directory.
  std::string onlyVideo() const {
    const std::vector<std::string> names = FilesIn(dir_.path());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::string() : dir_.path() + "/" + names[0];
  }

  // The screen as a grab shows it now.
  std::vector<uint8_t> screenNow() const {
    std::unique_ptr<X11Capture> capture = OpenGrabOrExit(xvfb_->displayName());
    RgbImage* picture = capture->grab();
    if (picture == nullptr) return {};
    return std::vector<uint8_t>(picture->pixels(), picture->pixels() + picture->byteCount());
  }

  static std::unique_ptr<XvfbServer> xvfb_;
  static std::string skipReason_;
  ScreenPainter painter_;
  TempDir dir_;
};

std::unique_ptr<XvfbServer> ScreenRecorderTest::xvfb_;
std::string ScreenRecorderTest::skipReason_;

TEST_F(ScreenRecorderTest, FramesComeWithTheChangesAndAStillMinuteGivesOnlyKeyFrames) {
  ScreenRecorder recorder(settings());
  ASSERT_TRUE(recorder.begin(getpid()));
  // After the recording's clock started: a frame's timestamp is never before the moment, as
  // this clock counts it, of the change it shows.
  const int64_t beganMs = MonotonicMs();
  // Changes at known moments, a second apart, then a still minute.
  std::vector<double> changes;
  const uint8_t colours[3][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}};
  for (int i = 0; i < 3; ++i) {
    SleepMs(1000);
    changes.push_back(static_cast<double>(MonotonicMs() - beganMs) / 1000);
    painter_.fill(40 * i, 20, 200, 120, colours[i][0], colours[i][1], colours[i][2]);
  }
  const double stillFrom = static_cast<double>(MonotonicMs() - beganMs) / 1000 + 1;
  SleepMs(61000);
  const std::vector<uint8_t> finalScreen = screenNow();
  recorder.end();

  const ScreenRecorder::Summary& summary = recorder.lastSummary();
  const std::string path = onlyVideo();
  EXPECT_EQ(summary.path, path);
  std::vector<ProbedFrame> frames;
  std::string errors;
  std::string error;
  ASSERT_TRUE(ProbeVideo(path, &frames, &errors, &error)) << error;
  std::string listed;
  for (const ProbedFrame& f : frames) listed += std::to_string(f.seconds) + (f.key ? "K " : " ");
  SCOPED_TRACE("frames: " + listed);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(frames.size(), summary.frames);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(frames.front().key);
  EXPECT_TRUE(frames.back().key);

  // One frame for each change, after it and before the next.
  for (size_t i = 0; i < changes.size(); ++i) {
    const double next = i + 1 < changes.size() ? changes[i + 1] : stillFrom;
    const auto inRange = std::count_if(frames.begin(), frames.end(), [&](const ProbedFrame& f) {
      return f.seconds >= changes[i] && f.seconds < next;
    });
    EXPECT_EQ(inRange, 1) << "change " << i << " at " << changes[i] << " s";
  }
  // The still minute: a key frame every 10 s and nothing else.
  std::vector<ProbedFrame> still;
  std::copy_if(frames.begin(), frames.end(), std::back_inserter(still),
               [&](const ProbedFrame& f) { return f.seconds >= stillFrom; });
  EXPECT_GE(still.size(), 5u);
  EXPECT_LE(still.size(), 8u);
  for (const ProbedFrame& f : still) EXPECT_TRUE(f.key) << f.seconds;
  double lastKey = 0;
  for (const ProbedFrame& f : frames) {
    if (!f.key) continue;
    EXPECT_LE(f.seconds - lastKey, 11.0) << "key frames too far apart at " << f.seconds;
    lastKey = f.seconds;
  }
  // No grab while nothing changed: the first screen, three changes and the end's key frame at
  // most (the end grabs only when the screen was drawn since).
  EXPECT_LE(summary.grabs, 5u);

  int width = 0;
  int height = 0;
  std::vector<uint8_t> last;
  ASSERT_TRUE(DecodeLastFrame(path, &width, &height, &last, &error)) << error;
  ASSERT_EQ(width, kWidth);
  ASSERT_EQ(height, kHeight);
  ASSERT_EQ(last.size(), finalScreen.size());
  EXPECT_GE(Psnr(last.data(), finalScreen.data(), last.size()), 40.0);

  const std::vector<std::string> started = LinesContaining("Recording the screen to ");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("Recording the screen to " + path), std::string::npos);
  const std::vector<std::string> ended = LinesContaining("Recording ended: ");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("Recording ended: " + path + ", " + std::to_string(summary.frames) +
                          " frames, "),
            std::string::npos)
      << ended[0];
  EXPECT_NE(ended[0].find(" s, " + std::to_string(summary.bytes) + " bytes"), std::string::npos)
      << ended[0];
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), summary.bytes);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ScreenRecorderTest, TakesTheScreenshotServicesGrabOnlyWhenItShowsTheLatestDrawing) {
  // One frame a second, so that a grab shared between the drawing and the frame's slot is there
  // in time. A grab made after the drawing is taken instead of a grab of the recorder's own; one
  // made before is not, and the frame shows the drawing.
  struct Case {
    const char* name;
    bool shareAfterDrawing;
  };
  for (const Case& c : {Case{"after the drawing", true}, Case{"before the drawing", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScreenRecorder::Settings s = settings(1);
    s.directory = dir.path();
    ScreenRecorder recorder(s);
    painter_.fill(0, 0, kWidth, kHeight, 255, 255, 255);
    ASSERT_TRUE(recorder.begin(getpid()));
    SleepMs(150);
    std::unique_ptr<X11Capture> capture = OpenGrabOrExit(xvfb_->displayName());
    int64_t drawnBeforeMs = MonotonicMs();
    RgbImage* stale = capture->grab();
    ASSERT_NE(stale, nullptr);
    std::vector<uint8_t> stalePixels(stale->pixels(), stale->pixels() + stale->byteCount());
    painter_.fill(100, 100, 200, 200, 0, 0, 0);
    SleepMs(200);  // the recorder has seen the drawing and waits for the next second
    if (c.shareAfterDrawing) {
      drawnBeforeMs = MonotonicMs();
      ASSERT_NE(capture->grab(), nullptr);
      recorder.shareGrab(capture->sharedLastPicture(), drawnBeforeMs);
    } else {
      auto old = std::make_shared<RgbImage>(kWidth, kHeight, 0);
      std::copy(stalePixels.begin(), stalePixels.end(), old->mutablePixels());
      recorder.shareGrab(old, drawnBeforeMs);
    }
    SleepMs(1500);
    const std::vector<uint8_t> screen = screenNow();
    recorder.end();
    const ScreenRecorder::Summary& summary = recorder.lastSummary();
    EXPECT_EQ(summary.sharedGrabs, c.shareAfterDrawing ? 1u : 0u);
    // The first screen, the drawing's frame unless shared, and no grab at the end.
    EXPECT_EQ(summary.grabs, c.shareAfterDrawing ? 1u : 2u);
    std::vector<std::vector<uint8_t>> decoded;
    std::string error;
    ASSERT_TRUE(DecodeFrames(summary.path, kWidth, kHeight, &decoded, &error)) << error;
    ASSERT_GE(decoded.size(), 2u);
    EXPECT_GE(Psnr(decoded[1].data(), screen.data(), screen.size()), 40.0);
    EXPECT_LT(Psnr(decoded[0].data(), screen.data(), screen.size()), 30.0);
  }
}

// A small area that changes at a steady rate, faster than the frame rate: every slot has
// drawing to show, so the frames follow the rate, whatever the size of the area and however the
// drawing's reports fall between the recorder's grabs. A report missed while the recorder
// grabs or encodes would leave the video still until some other drawing.
TEST_F(ScreenRecorderTest, ASmallAreaChangingAtASteadyRateGivesAFrameAtEverySlot) {
  struct Case {
    const char* name;
    int size;
    int fps;
    int periodMs;
  };
  for (const Case& c :
       {Case{"a 64x64 square at 4 fps", 64, 4, 33}, Case{"a 16x16 square at 2 fps", 16, 2, 20},
        Case{"a 200x150 area at 5 fps", 200, 5, 40}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScreenRecorder::Settings s = settings(c.fps);
    s.directory = dir.path();
    ScreenRecorder recorder(s);
    ASSERT_TRUE(recorder.begin(getpid()));
    const int64_t beganMs = MonotonicMs();
    int changes = 0;
    while (MonotonicMs() - beganMs < 6000) {
      // Never the same colour twice in a row: every grab finds a change to encode.
      painter_.fill(300, 200, c.size, c.size, static_cast<uint8_t>(changes * 37),
                    static_cast<uint8_t>(changes * 11), static_cast<uint8_t>(255 - changes * 5));
      ++changes;
      SleepMs(c.periodMs);
    }
    const double seconds = static_cast<double>(MonotonicMs() - beganMs) / 1000;
    recorder.end();
    const ScreenRecorder::Summary& summary = recorder.lastSummary();
    // As many frames as slots (less the few a loaded machine may cost, more under a sanitizer
    // that slows the recorder's threads many times over), never more. A lost report of drawing
    // leaves the video still for a second or more, far below either share.
    const double slots = seconds * c.fps;
    EXPECT_GE(static_cast<double>(summary.frames + summary.dropped), kShareOfSlots * slots)
        << summary.frames << " frames, " << summary.dropped << " dropped, " << changes
        << " changes in " << seconds << " s";
    EXPECT_LE(static_cast<double>(summary.frames), slots + 3);
  }
}

// The screenshot service takes the recorder's picture of the screen instead of grabbing it,
// while nothing has been drawn since the recorder's grab: the digest and the PNG are those a
// grab gives. Drawing after the recorder's grab makes the service grab, and shows.
TEST_F(ScreenRecorderTest, TheScreenshotServiceTakesTheRecordersScreenOnlyWhileNothingIsDrawn) {
  AlwaysRunning browser;
  // One frame a second: a drawing right after a frame is not grabbed by the recorder before
  // the request.
  ScreenRecorder recorder(settings(1));
  CaptureScreenX11 service(browser, xvfb_->displayName());
  service.setGrabListener(&recorder);
  SharedScreen* screen = recorder.sharedScreen();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(recorder.begin(getpid()));
  LauncherScreenshotRequest request;
  LauncherScreenshotResponse first;
  service.capture(request, &first);  // the service's connections and its watch
  ASSERT_EQ(service.grabsMade(), 1u);
  // The recorder's first frame, of the screen as the run began, is behind it: a frame comes
  // only with drawing from here on.
  SleepMs(1500);

  struct Step {
    const char* name;
    int x, y, width, height;
    bool drawAfterTheRecordersGrab;
  };
  const Step steps[] = {
      {"the whole screen drawn, then nothing", 0, 0, kWidth, kHeight, false},
      {"a part drawn, then nothing", 100, 80, 50, 40, false},
      {"a part drawn, and drawn again after the recorder's grab", 300, 200, 60, 30, true},
      {"nothing drawn since", 20, 20, 10, 10, false},
  };
  uint64_t grabs = service.grabsMade();
  uint64_t taken = service.sharedScreensTaken();
  int shade = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t published = screen->published();
    shade += 40;
    painter_.fill(step.x, step.y, step.width, step.height, static_cast<uint8_t>(shade), 90,
                  static_cast<uint8_t>(255 - shade));
    for (int i = 0; i < 400 && screen->published() == published; ++i) SleepMs(10);
    ASSERT_GT(screen->published(), published) << "the recorder took no frame of the drawing";
    if (step.drawAfterTheRecordersGrab) {
      painter_.fill(step.x + 5, step.y + 5, 8, 8, 250, 250, 10);
    }
    const std::vector<uint8_t> expected = screenNow();
    RgbImage expectedImage(kWidth, kHeight, 0);
    ASSERT_EQ(expected.size(), expectedImage.byteCount());
    std::copy(expected.begin(), expected.end(), expectedImage.mutablePixels());

    LauncherScreenshotResponse response;
    service.capture(request, &response);
    EXPECT_EQ(response.md5(), ImageMd5(expectedImage));
    DecodedPicture png;
    std::string error;
    ASSERT_TRUE(DecodePng(response.imagedata(), &png, &error)) << error;
    EXPECT_TRUE(png.rgb == expected) << "the attached picture is not the screen";
    if (step.drawAfterTheRecordersGrab) {
      EXPECT_EQ(service.grabsMade(), grabs + 1);
      EXPECT_EQ(service.sharedScreensTaken(), taken);
    } else {
      EXPECT_EQ(service.grabsMade(), grabs) << "the service grabbed the unchanged screen again";
      EXPECT_EQ(service.sharedScreensTaken(), taken + 1);
    }
    grabs = service.grabsMade();
    taken = service.sharedScreensTaken();
  }
  recorder.end();
}

TEST_F(ScreenRecorderTest, TheBudgetEndsTheRecordingWithOneWarningAndLaterRunsRecordNothing) {
  ScreenRecorder::Settings s = settings(20);
  s.limitBytes = 60000;
  ScreenRecorder recorder(s);
  ASSERT_TRUE(recorder.begin(getpid()));
  // Noise costs the encoder many bytes a frame: about 10 kB for a square of 64x64.
  std::mt19937 random(3);
  RgbImage noise(64, 64, 0);
  for (int i = 0; i < 30; ++i) {
    uint8_t* pixels = noise.mutablePixels();
    for (size_t k = 0; k < noise.byteCount(); ++k) pixels[k] = static_cast<uint8_t>(random());
    painter_.paint(noise);
    SleepMs(60);
  }
  recorder.end();
  const ScreenRecorder::Summary first = recorder.lastSummary();
  EXPECT_LE(first.bytes, s.limitBytes);
  EXPECT_LE(recorder.bytesWritten(), s.limitBytes);
  EXPECT_EQ(LinesContaining("reached the limit of").size(), 1u);
  EXPECT_EQ(LinesContaining("Recording stopped: ").size(), 1u);
  std::vector<ProbedFrame> frames;
  std::string errors;
  std::string error;
  ASSERT_TRUE(ProbeVideo(first.path, &frames, &errors, &error)) << error;
  EXPECT_EQ(frames.size(), first.frames);
  EXPECT_GE(first.frames, 2u);
  EXPECT_LT(first.frames, 30u);
  // What was written before the limit plays to its last frame.
  EXPECT_EQ(errors, "");

  EXPECT_FALSE(recorder.begin(getpid()));
  EXPECT_FALSE(recorder.recording());
  EXPECT_EQ(LinesContaining("No recording of this run").size(), 1u);
  EXPECT_EQ(FilesIn(dir_.path()).size(), 1u);
}

// The X server goes away mid-run (killed, and another one started on its display), or stops
// answering (SIGSTOP): the recording goes on on the new server, and its end never waits for
// good on one that does not answer.
TEST_F(ScreenRecorderTest, RecordsOnAcrossAServerRestartAndEndsOnAStoppedServer) {
  XvfbServer own;
  std::string error;
  ASSERT_TRUE(own.start("320x240x24", {}, &error)) << error;
  TempDir dir;
  ScreenRecorder::Settings s = settings();
  s.directory = dir.path();
  s.displayName = own.displayName();
  ScreenRecorder recorder(s);
  {
    ScreenPainter first;
    ASSERT_TRUE(first.open(own.displayName(), &error)) << error;
    first.fill(0, 0, 320, 240, 200, 40, 40);
    ASSERT_TRUE(recorder.begin(getpid()));
    SleepMs(500);
  }
  own.kill();
  // The killed server's lock and socket may linger for a moment.
  bool restarted = false;
  for (int attempt = 0; attempt < 20 && !restarted; ++attempt) {
    SleepMs(300);
    restarted = own.startOn(s.displayName, "320x240x24", &error);
  }
  // Another test's server may have taken the display number meanwhile.
  if (!restarted) GTEST_SKIP() << "no server could take " << s.displayName << " again: " << error;
  ScreenPainter second;
  ASSERT_TRUE(second.open(own.displayName(), &error)) << error;
  second.fill(0, 0, 320, 240, 40, 40, 200);
  SleepMs(2500);  // the recorder looks for a server again within a second
  second.fill(0, 0, 160, 120, 40, 200, 40);
  SleepMs(500);
  second.sync();
  // What the screen shows: blue, with green at the top left.
  std::vector<uint8_t> screen(size_t{320} * 240 * 3, 40);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      screen[(static_cast<size_t>(y) * 320 + x) * 3 + (x < 160 && y < 120 ? 1 : 2)] = 200;
    }
  }
  ASSERT_EQ(kill(own.pid(), SIGSTOP), 0);
  recorder.end();
  kill(own.pid(), SIGCONT);

  const ScreenRecorder::Summary& summary = recorder.lastSummary();
  std::vector<ProbedFrame> frames;
  std::string errors;
  ASSERT_TRUE(ProbeVideo(summary.path, &frames, &errors, &error)) << error;
  EXPECT_EQ(errors, "");
  // The first server's screen, the second's, its change; the end had no server to grab from.
  EXPECT_GE(frames.size(), 3u);
  // What each frame shows at the two corners, for the failure message.
  std::vector<std::vector<uint8_t>> decoded;
  ASSERT_TRUE(DecodeFrames(summary.path, 320, 240, &decoded, &error)) << error;
  std::string shown;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const uint8_t* a = decoded[i].data();
    const uint8_t* b = decoded[i].data() + ptrdiff_t{239 * 320 + 319} * 3;
    shown += std::to_string(frames[i].seconds) + ": " + std::to_string(a[0]) + "," +
             std::to_string(a[1]) + "," + std::to_string(a[2]) + " / " + std::to_string(b[0]) +
             "," + std::to_string(b[1]) + "," + std::to_string(b[2]) + "\n";
  }
  ASSERT_EQ(decoded.back().size(), screen.size());
  EXPECT_GE(Psnr(decoded.back().data(), screen.data(), screen.size()), 40.0) << shown;
}

TEST_F(ScreenRecorderTest, NeverReplacesNorFollowsAFileOfTheName) {
  // Every name the next begin() may choose within two seconds is taken in turn.
  struct Case {
    const char* name;
    int taken;     // <stamp>-<pid>.webm, then -1, -2 … taken before
    bool asLinks;  // taken by links to a file outside
    bool expectRecording;
  };
  const std::vector<Case> cases = {
      {"free", 0, false, true},
      {"one file", 1, false, true},
      {"three links", 3, true, true},
      {"every name", ScreenRecorder::kMaxNameSuffix + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir outside;
    const std::string target = outside.path() + "/target";
    ASSERT_TRUE(WriteFileText(target, "keep"));
    const std::string pid = std::to_string(getpid());
    std::vector<std::string> takenNames;
    for (time_t t : {time(nullptr), time(nullptr) + 1}) {
      tm utc{};
      gmtime_r(&t, &utc);
      char stamp[32];
      strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
      for (int n = 0; n < c.taken; ++n) {
        const std::string name = std::string(stamp) + "-" + pid +
                                 (n == 0 ? std::string() : "-" + std::to_string(n)) + ".webm";
        const std::string path = dir.path() + "/" + name;
        if (c.asLinks) {
          ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else {
          ASSERT_TRUE(WriteFileText(path, "old"));
        }
        takenNames.push_back(path);
      }
    }
    ScreenRecorder::Settings s = settings();
    s.directory = dir.path();
    ScreenRecorder recorder(s);
    Logger::instance()->clearMessages();
    EXPECT_EQ(recorder.begin(getpid()), c.expectRecording);
    recorder.end();
    if (c.expectRecording) {
      std::vector<ProbedFrame> frames;
      std::string errors;
      std::string error;
      EXPECT_TRUE(ProbeVideo(recorder.lastSummary().path, &frames, &errors, &error)) << error;
    }
    for (const std::string& path : takenNames) {
      if (!c.asLinks) {
        EXPECT_EQ(ReadFileText(path), "old") << path;
      }
    }
    EXPECT_EQ(ReadFileText(target), "keep");
    if (c.expectRecording) {
      const std::string made = recorder.lastSummary().path;
      const std::regex form(".*/[0-9]{8}T[0-9]{6}Z-" + pid + "(-[0-9]+)?\\.webm");
      EXPECT_TRUE(std::regex_match(made, form)) << made;
      EXPECT_EQ(std::count(takenNames.begin(), takenNames.end(), made), 0) << made;
      EXPECT_EQ(
          made.find('-' + std::to_string(c.taken) + ".webm") != std::string::npos || c.taken == 0,
          true)
          << made;
    } else {
      EXPECT_EQ(LinesContaining("Unable to record the screen to ").size(), 1u);
    }
  }
}

}  // namespace
