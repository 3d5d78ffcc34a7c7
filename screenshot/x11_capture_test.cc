#include "screenshot/x11_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

// Xlib after GoogleTest: Xlib's macros (None, Bool, Status) break GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "screenshot/md5.h"
#include "screenshot/screen_painter.h"
#include "screenshot/xvfb_server.h"

namespace {

std::vector<uint8_t> Bytes(const RgbImage& image) {
  return std::vector<uint8_t>(image.pixels(), image.pixels() + image.byteCount());
}

std::unique_ptr<RgbImage> RandomPicture(int width, int height, uint32_t seed) {
  auto picture = std::make_unique<RgbImage>(width, height, 0);
  std::mt19937 random(seed);
  for (size_t i = 0; i < picture->byteCount(); ++i) {
    picture->mutablePixels()[i] = static_cast<uint8_t>(random());
  }
  return picture;
}

// What a depth-16 screen shows of |picture|: each channel cut to 5-6-5 and widened again by
// repeating its high bits.
std::vector<uint8_t> Quantised565(const RgbImage& picture) {
  std::vector<uint8_t> bytes = Bytes(picture);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t v = bytes[i] >> (i % 3 == 1 ? 2 : 3);
    bytes[i] = static_cast<uint8_t>(i % 3 == 1 ? v * 4 + v / 16 : v * 8 + v / 4);
  }
  return bytes;
}

std::vector<std::string> LoggedLines() {
  std::vector<std::string> lines;
  Logger* logger = Logger::instance();
  for (uint32_t i = 0, n = logger->getMessageCount(); i < n; ++i) {
    lines.push_back(logger->getMessage(i));
  }
  return lines;
}

// Shared memory segments created by this process, and their permission bits, from the kernel's
// list. Segments marked for removal stay listed while anyone has them attached.
std::vector<std::string> OurSegmentPermissions() {
  std::vector<std::string> permissions;
  std::ifstream list("/proc/sysvipc/shm");
  std::string line;
  std::getline(list, line);  // header
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string key, id, perms, size;
    long creator = 0;
    fields >> key >> id >> perms >> size >> creator;
    if (creator == getpid()) permissions.push_back(perms);
  }
  return permissions;
}

class X11CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!XvfbServer::Available(&reason)) GTEST_SKIP() << reason;
  }

  // Starts a new server for |screen| (ending the previous one) and paints a random picture
  // over all of it.
  void StartAndPaint(const std::string& screen, const std::vector<std::string>& extraArgs = {}) {
    painter_.reset();  // its connection must not outlive its server
    server_ = std::make_unique<XvfbServer>();
    std::string error;
    ASSERT_TRUE(server_->start(screen, extraArgs, &error)) << error;
    painter_ = std::make_unique<ScreenPainter>();
    ASSERT_TRUE(painter_->open(server_->displayName(), &error)) << error;
    picture_ = RandomPicture(painter_->width(), painter_->height(), 17);
    ASSERT_TRUE(painter_->paint(*picture_));
  }

  const char* displayName() const { return server_->displayName().c_str(); }

  // Declared in this order so that the painter goes before its server.
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<ScreenPainter> painter_;
  std::unique_ptr<RgbImage> picture_;
};

TEST_F(X11CaptureTest, GrabGivesExactlyThePaintedPixels) {
  // Odd widths make the server pad its rows.
  struct Case {
    const char* screen;
    int width, height, depth;
    bool sharedMemory;
    // MIT-SHM band requests one after the other instead of all at once.
    bool oneByOne;
  } cases[] = {
      {"333x211x24", 333, 211, 24, true, false},  {"333x211x24", 333, 211, 24, true, true},
      {"333x211x24", 333, 211, 24, false, false}, {"333x211x16", 333, 211, 16, true, false},
      {"333x211x16", 333, 211, 16, true, true},   {"333x211x16", 333, 211, 16, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen << (c.sharedMemory ? " MIT-SHM" : " XGetImage")
                                    << (c.oneByOne ? ", one band at a time" : ""));
    StartAndPaint(c.screen);
    if (HasFatalFailure()) return;
    ASSERT_EQ(painter_->depth(), c.depth);
    X11Capture capture(displayName());
    capture.setBandsAtOnce(!c.oneByOne);
    if (!c.sharedMemory) capture.disableSharedMemory();
    EXPECT_EQ(capture.usesSharedMemory(), c.sharedMemory);
    EXPECT_EQ(capture.width(), c.width);
    EXPECT_EQ(capture.height(), c.height);

    RgbImage* grabbed = capture.grab();
    ASSERT_NE(grabbed, nullptr);
    EXPECT_EQ(grabbed->width(), static_cast<uint64_t>(c.width));
    EXPECT_EQ(grabbed->height(), static_cast<uint64_t>(c.height));
    EXPECT_EQ(Bytes(*grabbed), c.depth == 16 ? Quantised565(*picture_) : Bytes(*picture_));
    // The grab really went the way asked for, without falling back.
    EXPECT_EQ(capture.usesSharedMemory(), c.sharedMemory);
  }
}

TEST_F(X11CaptureTest, ServerWithoutSharedMemoryIsGrabbedWithXGetImage) {
  StartAndPaint("320x200x24", {"-extension", "MIT-SHM"});
  if (HasFatalFailure()) return;
  X11Capture capture(displayName());
  EXPECT_FALSE(capture.usesSharedMemory());
  RgbImage* grabbed = capture.grab();
  ASSERT_NE(grabbed, nullptr);
  EXPECT_EQ(Bytes(*grabbed), Bytes(*picture_));
}

TEST_F(X11CaptureTest, SecondGrabShowsTheNewScreen) {
  StartAndPaint("320x200x24");
  if (HasFatalFailure()) return;
  X11Capture capture(displayName());
  RgbImage* first = capture.grab();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Bytes(*first), Bytes(*picture_));

  painter_->fill(0, 0, 320, 200, 0x20, 0x40, 0x80);
  RgbImage* second = capture.grab();
  ASSERT_NE(second, nullptr);
  std::vector<uint8_t> expected;
  for (int i = 0; i < 320 * 200; ++i) expected.insert(expected.end(), {0x20, 0x40, 0x80});
  EXPECT_EQ(Bytes(*second), expected);
}

TEST_F(X11CaptureTest, SegmentIsPrivateAndGoneWithTheCapture) {
  StartAndPaint("320x200x24");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(OurSegmentPermissions().empty());
  {
    X11Capture capture(displayName());
    ASSERT_NE(capture.grab(), nullptr);
    ASSERT_NE(capture.grab(), nullptr);
    ASSERT_TRUE(capture.usesSharedMemory());
    // One segment kept across grabs of the same size, readable by our user only (600) and
    // already marked for removal (the kernel's SHM_DEST, 01000).
    EXPECT_EQ(OurSegmentPermissions(), std::vector<std::string>{"1600"});
  }
  EXPECT_TRUE(OurSegmentPermissions().empty());
}

TEST_F(X11CaptureTest, XErrorDuringGrabGivesNoPictureReleasesReadersAndConnectionGoesOn) {
  StartAndPaint("320x200x24");
  if (HasFatalFailure()) return;
  // A screen record that is larger than the root window (as after the screen shrank) makes the
  // server refuse the grab with BadMatch: a wider one at once, a taller one only at the band
  // that reaches below the screen, after the bands above it were handed to readers.
  struct Case {
    const char* name;
    int extraWidth, extraHeight;
    bool sharedMemory;
    uint64_t rowsBeforeError;
    bool oneByOne;
  } cases[] = {
      {"wider, MIT-SHM", 16, 0, true, 0, false},
      {"wider, MIT-SHM, one band at a time", 16, 0, true, 0, true},
      {"wider, XGetImage", 16, 0, false, 0, false},
      // 16 rows, then 64 at a time: the band of rows 144 to 208 is refused.
      {"taller, MIT-SHM", 0, 80, true, 144, false},
      {"taller, MIT-SHM, one band at a time", 0, 80, true, 144, true},
      {"taller, XGetImage", 0, 80, false, 0, false},
  };
  static_assert(X11Capture::kFirstBandRows == 16 && X11Capture::kBandRows == 64,
                "rowsBeforeError counts a 16-row band, then 64-row bands");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X11Capture capture(displayName());
    capture.setBandsAtOnce(!c.oneByOne);
    if (!c.sharedMemory) capture.disableSharedMemory();
    Screen* screen = DefaultScreenOfDisplay(capture.display());
    screen->width += c.extraWidth;
    screen->height += c.extraHeight;
    Logger::instance()->clearMessages();

    RgbImage* picture = capture.beginGrab();
    std::string readerDigest = "not run";
    std::thread reader([&] { readerDigest = ImageMd5(*picture); });
    EXPECT_FALSE(capture.fillGrab());
    reader.join();  // returns although the rows below the error never come
    EXPECT_EQ(readerDigest, "");
    EXPECT_EQ(picture->rows().ready(), c.rowsBeforeError);
    EXPECT_TRUE(LoggedLines().empty()) << "fillGrab() must not log";
    EXPECT_EQ(capture.endGrab(), nullptr);
    int warnings = 0;
    for (const std::string& line : LoggedLines()) {
      if (line.rfind("[WARNING] ", 0) != 0) continue;
      ++warnings;
      EXPECT_EQ(line.rfind("[WARNING] X error during screen grab: BadMatch", 0), 0u) << line;
    }
    EXPECT_EQ(warnings, 1);

    screen->width -= c.extraWidth;
    screen->height -= c.extraHeight;
    RgbImage* grabbed = capture.grab();
    ASSERT_NE(grabbed, nullptr);
    EXPECT_EQ(Bytes(*grabbed), Bytes(*picture_));
    EXPECT_EQ(capture.usesSharedMemory(), c.sharedMemory);
  }
}

TEST(X11Capture, UnopenableDisplayEndsTheProcess) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(X11Capture capture(":59123"), testing::ExitedWithCode(1),
              "^Unable to access DISPLAY :59123!\n$");
}

// Not a benchmark in the strict sense: prints how long a full-HD grab takes each way, and
// checks that both ways give the same picture.
TEST_F(X11CaptureTest, FullHdGrabsAgreeAndReportTheirTimes) {
  StartAndPaint("1920x1080x24");
  if (HasFatalFailure()) return;
  constexpr int kRounds = 10;
  using Clock = std::chrono::steady_clock;

  X11Capture capture(displayName());
  ASSERT_TRUE(capture.usesSharedMemory());
  ASSERT_NE(capture.grab(), nullptr);  // sets up the segment
  const Clock::time_point sharedStart = Clock::now();
  for (int i = 0; i < kRounds; ++i) ASSERT_NE(capture.grab(), nullptr);
  const double sharedMs =
      std::chrono::duration<double, std::milli>(Clock::now() - sharedStart).count() / kRounds;
  EXPECT_EQ(Bytes(*capture.grab()), Bytes(*picture_));

  // XGetImage, converted by the fast loop and by one XGetPixel per pixel.
  Display* display = capture.display();
  double plainMs[2] = {0, 0};
  for (auto conversion : {RgbImage::XConversion::kAuto, RgbImage::XConversion::kGenericOnly}) {
    std::unique_ptr<RgbImage> plain;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      XImage* image =
          XGetImage(display, DefaultRootWindow(display), 0, 0, 1920, 1080, AllPlanes, ZPixmap);
      ASSERT_NE(image, nullptr);
      plain = std::make_unique<RgbImage>(image, conversion);
      XDestroyImage(image);
    }
    plainMs[conversion == RgbImage::XConversion::kGenericOnly] =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRounds;
    EXPECT_EQ(Bytes(*plain), Bytes(*picture_));
  }
  printf(
      "1920x1080x24 grab + convert: MIT-SHM + fast loop %.1f ms, XGetImage + fast loop %.1f ms, "
      "XGetImage + XGetPixel %.1f ms\n",
      sharedMs, plainMs[0], plainMs[1]);
}

}  // namespace
