#include "screenshot/x11_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

// Xlib after GoogleTest: Xlib's macros (None, Bool, Status) break GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "screenshot/md5.h"
#include "testing/grab_connection.h"
#include "testing/png_checks.h"
#include "testing/screen_painter.h"
#include "testing/xvfb_server.h"

namespace {

std::vector<uint8_t> Bytes(const RgbImage& image) {
  return std::vector<uint8_t>(image.pixels(), image.pixels() + image.byteCount());
}

// What a depth-16 screen (5-6-5) or depth-15 screen (5-5-5) shows of |picture|: each channel
// cut to its bits and widened again by repeating its high bits.
std::vector<uint8_t> Quantised(const RgbImage& picture, bool sixBitGreen) {
  std::vector<uint8_t> bytes = Bytes(picture);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const bool six = sixBitGreen && i % 3 == 1;
    const uint32_t v = bytes[i] >> (six ? 2 : 3);
    bytes[i] = static_cast<uint8_t>(six ? v * 4 + v / 16 : v * 8 + v / 4);
  }
  return bytes;
}

std::vector<uint8_t> Quantised565(const RgbImage& picture) { return Quantised(picture, true); }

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

  // Starts a new server for |screen| (ending the previous one) with a painter on it.
  void Start(const std::string& screen, const std::vector<std::string>& extraArgs = {}) {
    painter_.reset();  // its connection must not outlive its server
    server_ = std::make_unique<XvfbServer>();
    std::string error;
    ASSERT_TRUE(server_->start(screen, extraArgs, &error)) << error;
    painter_ = std::make_unique<ScreenPainter>();
    ASSERT_TRUE(painter_->open(server_->displayName(), &error)) << error;
  }

  // Start(), then paints a random picture over all of the screen.
  void StartAndPaint(const std::string& screen, const std::vector<std::string>& extraArgs = {}) {
    Start(screen, extraArgs);
    if (HasFatalFailure()) return;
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
      {"333x211x24", 333, 211, 24, true, false},
      {"333x211x24", 333, 211, 24, true, true},
      {"333x211x24", 333, 211, 24, false, false},
      {"333x211x16", 333, 211, 16, true, false},
      {"333x211x16", 333, 211, 16, true, true},
      {"333x211x16", 333, 211, 16, false, false},
      // 10 bits per channel hold every 8-bit colour exactly.
      {"333x211x30", 333, 211, 30, true, false},
      {"333x211x30", 333, 211, 30, true, true},
      {"333x211x30", 333, 211, 30, false, false},
      {"333x211x15", 333, 211, 15, true, false},
      {"333x211x15", 333, 211, 15, true, true},
      {"333x211x15", 333, 211, 15, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen << (c.sharedMemory ? " MIT-SHM" : " XGetImage")
                                    << (c.oneByOne ? ", one band at a time" : ""));
    StartAndPaint(c.screen);
    if (HasFatalFailure()) return;
    ASSERT_EQ(painter_->depth(), c.depth);
    std::unique_ptr<X11Capture> owned = OpenGrabOrExit(displayName());
    X11Capture& capture = *owned;
    capture.setBandsAtOnce(!c.oneByOne);
    if (!c.sharedMemory) capture.disableSharedMemory();
    EXPECT_EQ(capture.usesSharedMemory(), c.sharedMemory);
    EXPECT_EQ(capture.width(), c.width);
    EXPECT_EQ(capture.height(), c.height);

    RgbImage* grabbed = capture.grab();
    ASSERT_NE(grabbed, nullptr);
    EXPECT_EQ(grabbed->width(), static_cast<uint64_t>(c.width));
    EXPECT_EQ(grabbed->height(), static_cast<uint64_t>(c.height));
    EXPECT_EQ(Bytes(*grabbed), c.depth == 16   ? Quantised565(*picture_)
                               : c.depth == 15 ? Quantised(*picture_, false)
                                               : Bytes(*picture_));
    // The grab really went the way asked for, without falling back.
    EXPECT_EQ(capture.usesSharedMemory(), c.sharedMemory);
  }
}

TEST_F(X11CaptureTest, ServerWithoutSharedMemoryIsGrabbedWithXGetImage) {
  StartAndPaint("320x200x24", {"-extension", "MIT-SHM"});
  if (HasFatalFailure()) return;
  std::unique_ptr<X11Capture> owned = OpenGrabOrExit(displayName());
  X11Capture& capture = *owned;
  EXPECT_FALSE(capture.usesSharedMemory());
  RgbImage* grabbed = capture.grab();
  ASSERT_NE(grabbed, nullptr);
  EXPECT_EQ(Bytes(*grabbed), Bytes(*picture_));
}

TEST_F(X11CaptureTest, SecondGrabShowsTheNewScreen) {
  StartAndPaint("320x200x24");
  if (HasFatalFailure()) return;
  std::unique_ptr<X11Capture> owned = OpenGrabOrExit(displayName());
  X11Capture& capture = *owned;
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

// A picture kept by a reader (another thread's, say) beyond the next grab keeps its pixels,
// while the grabs after it show the screen; once let go, its buffer serves a later grab.
TEST_F(X11CaptureTest, APictureKeptBeyondTheNextGrabKeepsItsPixels) {
  StartAndPaint("320x200x24");
  if (HasFatalFailure()) return;
  std::unique_ptr<X11Capture> capture = OpenGrabOrExit(displayName());
  ASSERT_NE(capture->grab(), nullptr);
  std::shared_ptr<const RgbImage> kept = capture->sharedLastPicture();
  ASSERT_NE(kept, nullptr);
  const uint8_t* keptPixels = kept->pixels();
  const uint8_t colours[2][3] = {{0x20, 0x40, 0x80}, {0x90, 0x10, 0x30}};
  for (const auto& colour : colours) {
    painter_->fill(0, 0, 320, 200, colour[0], colour[1], colour[2]);
    RgbImage* next = capture->grab();
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->pixels(), keptPixels);
    std::vector<uint8_t> expected;
    for (int i = 0; i < 320 * 200; ++i) expected.insert(expected.end(), colour, colour + 3);
    EXPECT_EQ(Bytes(*next), expected);
    EXPECT_EQ(Bytes(*kept), Bytes(*picture_));
  }
  kept.reset();
  // The grab that held no reader reuses its own buffer; the one given back waits for the grab
  // after a picture that a reader still holds.
  std::shared_ptr<const RgbImage> held = capture->sharedLastPicture();
  ASSERT_NE(capture->grab(), nullptr);
  EXPECT_EQ(capture->lastPicture()->pixels(), keptPixels);
}

TEST_F(X11CaptureTest, SegmentIsPrivateAndGoneWithTheCapture) {
  StartAndPaint("320x200x24");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(OurSegmentPermissions().empty());
  {
    std::unique_ptr<X11Capture> owned = OpenGrabOrExit(displayName());
    X11Capture& capture = *owned;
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
    std::unique_ptr<X11Capture> owned = OpenGrabOrExit(displayName());
    X11Capture& capture = *owned;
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

// Screens of depth 30, 15 and 8 painted in stripes of known colours: the grab gives, for every
// pixel, the colour the server reports for the pixel value drawn there, and that colour is the
// painted one as far as the screen can hold it.
TEST_F(X11CaptureTest, DeepShallowAndColourMappedScreensGiveTheColoursTheServerStores) {
  const std::array<uint8_t, 3> colours[] = {
      {255, 255, 255}, {0, 0, 0},          {255, 0, 0},        {0, 255, 0},
      {0, 0, 255},     {0x12, 0x9a, 0xe5}, {0x80, 0x80, 0x80}, {0xfe, 0x01, 0x7f},
  };
  constexpr int kStripes = sizeof colours / sizeof colours[0];
  struct Case {
    const char* screen;
    int depth;
    bool sharedMemory;
    int tolerance;  // how far a channel may lie from the painted value on this screen
  } cases[] = {
      {"333x211x30", 30, true, 0},  {"333x211x30", 30, false, 0}, {"333x211x15", 15, true, 8},
      {"333x211x15", 15, false, 8}, {"333x211x8", 8, true, 8},    {"333x211x8", 8, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen << (c.sharedMemory ? " MIT-SHM" : " XGetImage"));
    // Only the stripes are painted: a random picture would fill a colour map.
    Start(c.screen);
    if (HasFatalFailure()) return;
    ASSERT_EQ(painter_->depth(), c.depth);
    const int width = painter_->width();
    const int height = painter_->height();
    std::array<uint8_t, 3> stored[kStripes];
    auto stripeStart = [&](int s) { return s * width / kStripes; };
    for (int s = 0; s < kStripes; ++s) {
      const std::array<uint8_t, 3>& colour = colours[s];
      painter_->fill(stripeStart(s), 0, stripeStart(s + 1) - stripeStart(s), height, colour[0],
                     colour[1], colour[2]);
      stored[s] = painter_->storedColour(colour[0], colour[1], colour[2]);
      for (int i = 0; i < 3; ++i) {
        EXPECT_LE(std::abs(stored[s][i] - colour[i]), c.tolerance)
            << "stripe " << s << " channel " << i << " stored as " << int{stored[s][i]};
      }
    }
    // White must stay white for the blank digest.
    EXPECT_EQ(stored[0], (std::array<uint8_t, 3>{255, 255, 255}));
    std::vector<uint8_t> expected;
    for (int y = 0; y < height; ++y) {
      for (int s = 0; s < kStripes; ++s) {
        for (int x = stripeStart(s); x < stripeStart(s + 1); ++x) {
          expected.insert(expected.end(), stored[s].begin(), stored[s].end());
        }
      }
    }

    std::unique_ptr<X11Capture> owned = OpenGrabOrExit(displayName());
    X11Capture& capture = *owned;
    if (!c.sharedMemory) capture.disableSharedMemory();
    Logger::instance()->clearMessages();
    RgbImage* grabbed = capture.grab();
    ASSERT_NE(grabbed, nullptr);
    EXPECT_EQ(Bytes(*grabbed), expected);
    EXPECT_EQ(capture.usesSharedMemory(), c.sharedMemory);
    for (const std::string& line : LoggedLines()) {
      EXPECT_NE(line.rfind("[WARNING] ", 0), 0u) << line;
    }
  }
}

// A colour-mapped screen whose cell changes colour between grabs, with the pixels unchanged:
// each grab shows the colour the map holds at that time.
TEST_F(X11CaptureTest, ColourMapIsReadAtEveryGrab) {
  Start("64x48x8");
  if (HasFatalFailure()) return;
  Display* display = XOpenDisplay(displayName());
  ASSERT_NE(display, nullptr);
  const int screen = DefaultScreen(display);
  const Colormap map = DefaultColormap(display, screen);
  unsigned long pixel = 0;
  ASSERT_NE(XAllocColorCells(display, map, False, nullptr, 0, &pixel, 1), 0);
  auto store = [&](unsigned short red, unsigned short green, unsigned short blue) {
    XColor colour{};
    colour.pixel = pixel;
    colour.red = red;
    colour.green = green;
    colour.blue = blue;
    colour.flags = DoRed | DoGreen | DoBlue;
    XStoreColor(display, map, &colour);
    XSync(display, False);
  };
  store(0x3344, 0x6655, 0x9966);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = pixel;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, 64, 48, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  XSync(display, False);

  std::unique_ptr<X11Capture> owned = OpenGrabOrExit(displayName());
  X11Capture& capture = *owned;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 64 * 48; ++i) expected.insert(expected.end(), {0x33, 0x66, 0x99});
  RgbImage* first = capture.grab();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Bytes(*first), expected);

  store(0xee00, 0x1100, 0x00ff);
  expected.clear();
  for (int i = 0; i < 64 * 48; ++i) expected.insert(expected.end(), {0xee, 0x11, 0x00});
  RgbImage* second = capture.grab();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Bytes(*second), expected);
  XCloseDisplay(display);
}

// A visual that no conversion covers (here a depth-30 screen whose visual lost its blue mask)
// gives black pictures and one WARNING per connection, naming the depth and the visual class.
TEST_F(X11CaptureTest, ScreenWithoutConversionIsBlackWithOneWarningPerConnection) {
  StartAndPaint("64x48x30");
  if (HasFatalFailure()) return;
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    std::unique_ptr<X11Capture> owned = OpenGrabOrExit(displayName());
    X11Capture& capture = *owned;
    Visual* visual = DefaultVisual(capture.display(), DefaultScreen(capture.display()));
    const unsigned long blueMask = visual->blue_mask;
    visual->blue_mask = 0;
    Logger::instance()->clearMessages();
    for (int grab = 0; grab < 3; ++grab) {
      RgbImage* grabbed = capture.grab();
      ASSERT_NE(grabbed, nullptr);
      EXPECT_EQ(Bytes(*grabbed), std::vector<uint8_t>(size_t{64} * 48 * 3, 0));
    }
    EXPECT_EQ(LoggedLines(), std::vector<std::string>{"[WARNING] No colour conversion for screen "
                                                      "depth 30 with visual class TrueColor: "
                                                      "screenshots are black"});
    // The visual back as it was: the same connection shows the screen again, without a word.
    visual->blue_mask = blueMask;
    Logger::instance()->clearMessages();
    RgbImage* grabbed = capture.grab();
    ASSERT_NE(grabbed, nullptr);
    EXPECT_EQ(Bytes(*grabbed), Bytes(*picture_));
    EXPECT_TRUE(LoggedLines().empty());
  }
}

TEST(X11Capture, UnopenableDisplayGivesNoConnectionAndTheTextForTheProgramsEnd) {
  EXPECT_EQ(X11Capture::Open(":59123"), nullptr);
  EXPECT_EQ(X11Capture::UnusableDisplayText(":59123"), "Unable to access DISPLAY :59123!\n");
}

// Not a benchmark in the strict sense: prints how long a full-HD grab takes each way, and
// checks that both ways give the same picture.
TEST_F(X11CaptureTest, FullHdGrabsAgreeAndReportTheirTimes) {
  StartAndPaint("1920x1080x24");
  if (HasFatalFailure()) return;
  constexpr int kRounds = 10;
  using Clock = std::chrono::steady_clock;

  std::unique_ptr<X11Capture> owned = OpenGrabOrExit(displayName());
  X11Capture& capture = *owned;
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
