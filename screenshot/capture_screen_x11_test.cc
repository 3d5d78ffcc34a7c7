#include "screenshot/capture_screen_x11.h"

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/shutdown.h"
#include "logging/logger.h"
#include "screenshot/damage_tracker.h"
#include "screenshot/md5.h"
#include "screenshot/parallel_png.h"
#include "screenshot/png_writer.h"
#include "screenshot/rgb_image.h"
#include "screenshot/x11_capture.h"
#include "testing/fake_launcher.h"
#include "testing/png_decode.h"
#include "testing/screen_painter.h"
#include "testing/xvfb_server.h"

// Xlib after GoogleTest: Xlib's macros (None, Bool, Status) break GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// A picture that differs from any other |seed| in almost every pixel.
std::unique_ptr<RgbImage> Pattern(int width, int height, int seed) {
  auto image = std::make_unique<RgbImage>(width, height, 0);
  uint8_t* p = image->mutablePixels();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      *p++ = static_cast<uint8_t>(x * seed + y);
      *p++ = static_cast<uint8_t>(y * 3 + seed * 17);
      *p++ = static_cast<uint8_t>((x ^ y) + seed * 101);
    }
  }
  return image;
}

bool SamePixels(const std::vector<uint8_t>& rgb, const RgbImage& image) {
  return rgb.size() == image.byteCount() &&
         std::memcmp(rgb.data(), image.pixels(), rgb.size()) == 0;
}

// Checks every "Sleeping for N milliseconds ... Time passed = E." line of a request with
// |budget|: the wait is the pause, or what the budget has left plus 1 ms when that is less, and
// E stays within the budget. Returns how many there are.
int CheckSleepLines(const std::vector<std::string>& lines, int32_t budget) {
  const std::string head = "[FINEST]  Sleeping for ";
  const std::string middle = " milliseconds to grab another screenshot. Time passed = ";
  int count = 0;
  for (const std::string& line : lines) {
    if (line.compare(0, head.size(), head) != 0) continue;
    ++count;
    char* end = nullptr;
    const long waitMs = std::strtol(line.c_str() + head.size(), &end, 10);
    const std::string rest(end);
    EXPECT_EQ(rest.compare(0, middle.size(), middle), 0) << line;
    if (rest.size() < middle.size()) continue;
    const long elapsed = std::strtol(rest.c_str() + middle.size(), &end, 10);
    EXPECT_STREQ(end, ".") << line;
    EXPECT_LE(elapsed, budget) << line;
    EXPECT_EQ(waitMs, std::min<long>(CaptureScreenX11::kRecaptureDelayMs, budget - elapsed + 1))
        << line;
  }
  return count;
}

class CaptureScreenX11Test : public ::testing::Test {
 protected:
  // One server for the whole suite; every test paints the whole screen it relies on.
  static void SetUpTestSuite() {
    server_ = XvfbServer::StartOrExplain("1280x1024x24", &skipReason_);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << skipReason_;
    logger_ = std::make_unique<Logger>(FINE, false);
    display_ = server_->displayName();
    std::string error;
    ASSERT_TRUE(painter_.open(server_->displayName(), &error)) << error;
    width_ = painter_.width();
    height_ = painter_.height();
  }

  void TearDown() override {
    service_.reset();
    logger_.reset();
  }

  // The service under test, with |xBackground| as the X background digest when given.
  CaptureScreenX11& service(const std::string& xBackground = CaptureScreenX11::kXBackgroundMd5) {
    if (!service_) {
      service_ = std::make_unique<CaptureScreenX11>(browser_, display_, xBackground);
      logger_->clearMessages();
    }
    return *service_;
  }

  std::unique_ptr<RgbImage> paintPattern(int seed) {
    std::unique_ptr<RgbImage> picture = Pattern(width_, height_, seed);
    EXPECT_TRUE(painter_.paint(*picture));
    return picture;
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const uint32_t count = logger_->getMessageCount();
    for (uint32_t i = 0; i < count; ++i) out.push_back(logger_->getMessage(i));
    return out;
  }

  // Index of the first captured line equal to |line| at or after |from|, or -1.
  int find(const std::string& line, int from = 0) {
    std::vector<std::string> all = lines();
    for (size_t i = static_cast<size_t>(from); i < all.size(); ++i) {
      if (all[i] == line) return static_cast<int>(i);
    }
    return -1;
  }

  int countPrefix(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : lines()) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  void expectPicture(const LauncherScreenshotResponse& response, const RgbImage& picture) {
    EXPECT_EQ(response.format(), "png");
    EXPECT_EQ(response.width(), width_);
    EXPECT_EQ(response.height(), height_);
    DecodedPicture png;
    std::string pngError;
    ASSERT_TRUE(DecodePng(response.imagedata(), &png, &pngError)) << pngError;
    EXPECT_EQ(png.width, static_cast<uint32_t>(width_));
    EXPECT_EQ(png.height, static_cast<uint32_t>(height_));
    EXPECT_TRUE(SamePixels(png.rgb, picture)) << "the PNG does not hold the painted pixels";
  }

  static void expectNoPicture(const LauncherScreenshotResponse& response) {
    EXPECT_FALSE(response.has_format());
    EXPECT_FALSE(response.has_width());
    EXPECT_FALSE(response.has_height());
    EXPECT_FALSE(response.has_imagedata());
  }

  static std::unique_ptr<XvfbServer> server_;
  static std::string skipReason_;

  std::unique_ptr<Logger> logger_;
  FakeLauncher launcher_;
  LauncherBrowserControl browser_{launcher_};
  std::string display_;
  ScreenPainter painter_;
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<CaptureScreenX11> service_;
};

std::unique_ptr<XvfbServer> CaptureScreenX11Test::server_;
std::string CaptureScreenX11Test::skipReason_;

TEST_F(CaptureScreenX11Test, BlankDigestIsThatOfAnAllWhiteScreen) {
  // Construction logs the digest it computed.
  logger_->clearMessages();
  CaptureScreenX11 fresh(browser_, display_);
  const std::vector<uint8_t> white(static_cast<size_t>(width_) * height_ * 3, 255);
  EXPECT_EQ(fresh.blankMd5(), Md5Text(white.data(), white.size()));
  EXPECT_EQ(find("[FINE]    Blank screenshot has MD5: " + fresh.blankMd5()), 0);
  EXPECT_EQ(launcher_.statusCalls, 0);

  painter_.fill(0, 0, width_, height_, 255, 255, 255);
  LauncherScreenshotRequest request;
  LauncherScreenshotResponse response;
  EXPECT_TRUE(fresh.capture(request, &response));
  EXPECT_EQ(response.md5(), fresh.blankMd5());
  EXPECT_TRUE(response.has_blank() && response.blank());
  expectNoPicture(response);
  EXPECT_GE(find("[FINE]    Screenshot is blank."), 0);
  EXPECT_EQ(find("[FINE]    Screenshot is unknown, attaching to response."), -1);
  EXPECT_EQ(find("[WARNING] Unable to compress PNG!"), -1);
  EXPECT_EQ(launcher_.statusCalls, 1);
}

TEST_F(CaptureScreenX11Test, UnknownPictureWithoutBudgetIsAttachedEvenWhenListed) {
  std::unique_ptr<RgbImage> picture = paintPattern(3);
  const std::string digest = ImageMd5(*picture);
  LauncherScreenshotRequest request;
  request.add_knownmd5s(digest);  // not consulted without a budget
  LauncherScreenshotResponse response;
  EXPECT_TRUE(service().capture(request, &response));

  EXPECT_EQ(response.md5(), digest);
  EXPECT_TRUE(response.has_blank());
  EXPECT_FALSE(response.blank());
  expectPicture(response, *picture);
  EXPECT_EQ(response.logmessages_size(), 0);
  EXPECT_EQ(launcher_.statusCalls, 1);
  EXPECT_EQ(launcher_.statusWithProcessId, 0);
  EXPECT_EQ(launcher_.stopCalls, 0);

  const int md5Line = find("[FINE]    Screenshot MD5: " + digest + " (size 1280x1024)");
  EXPECT_GE(md5Line, 0);
  const int unknown = find("[FINE]    Screenshot is unknown.", md5Line);
  EXPECT_GT(unknown, md5Line);
  EXPECT_GT(find("[FINE]    Screenshot is unknown, attaching to response.", unknown), unknown);
  EXPECT_EQ(find("[FINE]    Screenshot is already in the database."), -1);
}

TEST_F(CaptureScreenX11Test, GrabConnectionServesRequestAfterRequest) {
  for (int seed = 1; seed <= 3; ++seed) {
    std::unique_ptr<RgbImage> picture = paintPattern(seed);
    LauncherScreenshotRequest request;
    LauncherScreenshotResponse response;
    EXPECT_TRUE(service().capture(request, &response));
    EXPECT_EQ(response.md5(), ImageMd5(*picture));
    expectPicture(response, *picture);
  }
}

TEST_F(CaptureScreenX11Test, KnownDigestWithBudgetAnswersWithoutPicture) {
  std::unique_ptr<RgbImage> picture = paintPattern(5);
  const std::string digest = ImageMd5(*picture);
  LauncherScreenshotRequest request;
  request.add_knownmd5s("0x00000000000000000000000000000000");
  request.add_knownmd5s(digest);
  request.set_knownmd5stimeoutms(10000);
  LauncherScreenshotResponse response;
  EXPECT_TRUE(service().capture(request, &response));

  EXPECT_EQ(response.md5(), digest);
  EXPECT_TRUE(response.has_blank());
  EXPECT_FALSE(response.blank());
  expectNoPicture(response);
  EXPECT_EQ(launcher_.statusCalls, 1);
  EXPECT_GE(find("[FINE]    Screenshot is already in the database."), 0);
  EXPECT_EQ(find("[FINE]    Screenshot is unknown."), -1);
}

TEST_F(CaptureScreenX11Test, KnownDigestMustMatchExactly) {
  std::unique_ptr<RgbImage> picture = paintPattern(6);
  const std::string digest = ImageMd5(*picture);
  std::string upper = digest;
  for (size_t i = 2; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  ASSERT_NE(upper, digest) << "pick a seed whose digest has a hex letter";

  struct Case {
    std::string listed;
    bool matches;
  };
  const Case cases[] = {
      {digest, true},
      {upper, false},
      {digest.substr(2), false},
      {"0X" + digest.substr(2), false},
      {digest + " ", false},
      {digest.substr(0, 33), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("listed " + c.listed);
    launcher_.statusCalls = 0;
    LauncherScreenshotRequest request;
    request.add_knownmd5s(c.listed);
    request.set_knownmd5stimeoutms(-1);  // present, so the list counts; always a single attempt
    LauncherScreenshotResponse response;
    EXPECT_TRUE(service().capture(request, &response));
    EXPECT_EQ(response.md5(), digest);
    EXPECT_EQ(launcher_.statusCalls, 1);
    if (c.matches) {
      expectNoPicture(response);
    } else {
      expectPicture(response, *picture);
    }
  }
}

TEST_F(CaptureScreenX11Test, BudgetWithoutMatchGrabsEvery500MsThenAttachesLastPicture) {
  logger_->setVerbosity(FINEST);
  std::unique_ptr<RgbImage> picture = paintPattern(7);
  const int32_t budget = 2000;
  LauncherScreenshotRequest request;
  request.add_knownmd5s("0x0123456789abcdef0123456789abcdef");
  request.set_knownmd5stimeoutms(budget);
  LauncherScreenshotResponse response;
  EXPECT_TRUE(service().capture(request, &response));

  EXPECT_EQ(response.md5(), ImageMd5(*picture));
  expectPicture(response, *picture);

  // Every attempt asks for the status and grabs once; between two attempts lies one wait, of
  // 500 ms but for the last, which ends when the budget does.
  const int attempts = launcher_.statusCalls;
  EXPECT_EQ(countPrefix("[FINE]    Screenshot MD5: "), attempts);
  EXPECT_EQ(countPrefix("[FINE]    Screenshot is unknown."), attempts);
  EXPECT_EQ(CheckSleepLines(lines(), budget), attempts - 1);
  const std::string full =
      "[FINEST]  Sleeping for 500 milliseconds to grab another screenshot. Time passed = ";
  EXPECT_GE(countPrefix(full), attempts - 2);
  // Full waits last 500 ms, so the k-th of them (from 0) reports at least k * 500 ms, which
  // bounds the attempts a budget allows from above.
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, budget / 500 + 2);

  int k = 0;
  int32_t previous = -1;
  int32_t timeoutAt = -1;
  for (const std::string& line : lines()) {
    if (line.compare(0, full.size(), full) == 0) {
      const int32_t e = static_cast<int32_t>(std::strtol(line.c_str() + full.size(), nullptr, 10));
      EXPECT_GE(e, k * 500);
      EXPECT_GT(e, previous);
      previous = e;
      ++k;
    }
    const std::string timeout = "[FINEST]  Recapture timeout at ";
    if (line.compare(0, timeout.size(), timeout) == 0) {
      char* end = nullptr;
      timeoutAt = static_cast<int32_t>(std::strtol(line.c_str() + timeout.size(), &end, 10));
      EXPECT_STREQ(end, (" > " + IntToString(budget)).c_str());
    }
  }
  EXPECT_GT(timeoutAt, budget);
  EXPECT_GE(timeoutAt, k * 500);
  EXPECT_GT(find("[FINE]    Screenshot is unknown, attaching to response."), 0);
}

TEST_F(CaptureScreenX11Test, PictureThatAppearsDuringBudgetIsFound) {
  // The screen starts white (blank, grabbed again) and turns to a known picture later.
  painter_.fill(0, 0, width_, height_, 255, 255, 255);
  std::unique_ptr<RgbImage> later = Pattern(width_, height_, 9);
  const std::string digest = ImageMd5(*later);

  std::atomic<bool> painted{false};
  std::thread painterThread([&] {
    usleep(700 * 1000);
    painted = painter_.paint(*later);
  });
  LauncherScreenshotRequest request;
  request.add_knownmd5s(digest);
  request.set_knownmd5stimeoutms(15000);  // the request ends within about 15.5 s in any case
  LauncherScreenshotResponse response;
  EXPECT_TRUE(service().capture(request, &response));
  painterThread.join();

  ASSERT_TRUE(painted);
  EXPECT_EQ(response.md5(), digest);
  EXPECT_TRUE(response.has_blank());
  EXPECT_FALSE(response.blank());
  expectNoPicture(response);
  EXPECT_GE(launcher_.statusCalls, 2);
  const int blankLine = find("[FINE]    Screenshot is blank.");
  EXPECT_GE(blankLine, 0);
  EXPECT_GT(find("[FINE]    Screenshot is already in the database.", blankLine), blankLine);
}

TEST_F(CaptureScreenX11Test, BrowserNotRunningGivesNoScreenshotFields) {
  struct Case {
    const char* name;
    bool result;
    bool setStatus;
    LauncherStatusResponse::StatusType status;
  };
  const Case cases[] = {
      {"stopped", true, true, LauncherStatusResponse::STOPPED},
      {"crashed", true, true, LauncherStatusResponse::CRASHED},
      {"frozen", true, true, LauncherStatusResponse::FROZEN},
      {"no status field", true, false, LauncherStatusResponse::RUNNING},
      {"status call failed", false, true, LauncherStatusResponse::RUNNING},
  };
  paintPattern(11);
  service();
  launcher_.runningCalls = 0;
  for (const Case& c : cases) {
    for (bool budget : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (budget ? ", with budget" : ", without budget"));
      launcher_.result = c.result;
      launcher_.setStatus = c.setStatus;
      launcher_.notRunningStatus = c.status;
      launcher_.statusCalls = 0;
      logger_->clearMessages();

      LauncherScreenshotRequest request;
      if (budget) request.set_knownmd5stimeoutms(5000);
      LauncherScreenshotResponse response;
      EXPECT_TRUE(service().capture(request, &response));
      EXPECT_EQ(response.ByteSizeLong(), 0u) << response.ShortDebugString();
      EXPECT_EQ(launcher_.statusCalls, 1);
      EXPECT_EQ(launcher_.stopCalls, 0);
      EXPECT_EQ(lines(), (std::vector<std::string>{
                             "[FINE]    Appears that Ruvex is no longer running",
                             "[WARNING] Unable to compress PNG!",
                         }));
    }
  }
}

TEST_F(CaptureScreenX11Test, BrowserGoneAfterUnknownAttemptKeepsThatPicture) {
  std::unique_ptr<RgbImage> picture = paintPattern(12);
  launcher_.runningCalls = 2;
  LauncherScreenshotRequest request;
  request.set_knownmd5stimeoutms(15000);
  LauncherScreenshotResponse response;
  EXPECT_TRUE(service().capture(request, &response));

  EXPECT_EQ(launcher_.statusCalls, 3);
  EXPECT_EQ(countPrefix("[FINE]    Screenshot MD5: "), 2);
  EXPECT_EQ(response.md5(), ImageMd5(*picture));
  expectPicture(response, *picture);
  const int gone = find("[FINE]    Appears that Ruvex is no longer running");
  EXPECT_GT(find("[FINE]    Screenshot is unknown, attaching to response.", gone), gone);
  EXPECT_EQ(find("[WARNING] Unable to compress PNG!"), -1);
}

TEST_F(CaptureScreenX11Test, XBackgroundStopsBrowserAndAttachesPicture) {
  std::unique_ptr<RgbImage> picture = paintPattern(13);
  const std::string digest = ImageMd5(*picture);
  CaptureScreenX11& capture = service(digest);
  for (bool budget : {false, true}) {
    SCOPED_TRACE(budget ? "with budget" : "without budget");
    launcher_.statusCalls = 0;
    launcher_.stopCalls = 0;
    logger_->clearMessages();
    LauncherScreenshotRequest request;
    request.add_knownmd5s(digest);
    if (budget) request.set_knownmd5stimeoutms(5000);
    LauncherScreenshotResponse response;
    EXPECT_TRUE(capture.capture(request, &response));

    EXPECT_EQ(launcher_.stopCalls, 1);
    EXPECT_EQ(launcher_.statusCalls, 1);
    EXPECT_FALSE(response.has_md5());
    EXPECT_FALSE(response.has_blank());
    expectPicture(response, *picture);
    const int detected = find("[WARNING] X Background detected!");
    EXPECT_GE(detected, 0);
    EXPECT_GT(find("[FINE]    Screenshot is unknown, attaching to response.", detected), detected);
    EXPECT_EQ(countPrefix("[FINE]    Screenshot MD5: "), 0);
  }
}

TEST_F(CaptureScreenX11Test, FinestLinesNeedFinestVerbosity) {
  paintPattern(14);
  LauncherScreenshotRequest request;
  request.set_knownmd5stimeoutms(0);
  LauncherScreenshotResponse response;
  EXPECT_TRUE(service().capture(request, &response));
  EXPECT_EQ(countPrefix("[FINEST]"), 0);
  EXPECT_GE(find("[FINE]    Screenshot is unknown, attaching to response."), 0);

  logger_->setVerbosity(FINEST);
  logger_->clearMessages();
  LauncherScreenshotResponse again;
  EXPECT_TRUE(service().capture(request, &again));
  EXPECT_EQ(countPrefix("[FINEST]  Recapture timeout at "), 1);
}

TEST_F(CaptureScreenX11Test, DisplayOptionWinsOverEnvironment) {
  const char* saved = std::getenv("DISPLAY");
  const std::string savedDisplay = saved != nullptr ? saved : "";
  setenv("DISPLAY", ":4711", 1);  // would end the process if it were used
  {
    CaptureScreenX11 fromOption(browser_, display_);
    EXPECT_EQ(fromOption.displayName(), display_);
  }
  setenv("DISPLAY", server_->displayName().c_str(), 1);
  {
    CaptureScreenX11 fromEnvironment(browser_, "");
    EXPECT_STREQ(fromEnvironment.displayName(), server_->displayName().c_str());
    LauncherScreenshotRequest request;
    LauncherScreenshotResponse response;
    EXPECT_TRUE(fromEnvironment.capture(request, &response));
    EXPECT_TRUE(response.has_md5());
  }
  if (saved != nullptr) {
    setenv("DISPLAY", savedDisplay.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

TEST_F(CaptureScreenX11Test, XErrorDuringPipelinedGrabGivesNoPictureWithoutHanging) {
  paintPattern(15);
  LauncherScreenshotRequest first;
  LauncherScreenshotResponse opened;
  ASSERT_TRUE(service().capture(first, &opened));  // opens the grab connection
  Screen* screen = DefaultScreenOfDisplay(service().grabConnection()->display());
  // Wider fails at the first band, taller after the digest and the encoder took rows.
  struct Case {
    int extraWidth, extraHeight;
    bool budget;
  } cases[] = {{16, 0, false}, {0, 80, false}, {0, 80, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "+" << c.extraWidth << "x+" << c.extraHeight
                                    << (c.budget ? " with budget" : ""));
    screen->width += c.extraWidth;
    screen->height += c.extraHeight;
    logger_->clearMessages();
    LauncherScreenshotRequest request;
    if (c.budget) request.set_knownmd5stimeoutms(5000);
    LauncherScreenshotResponse response;
    std::future<bool> done =
        std::async(std::launch::async, [&] { return service().capture(request, &response); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "capture() hangs after an X error";
      std::_Exit(1);  // the future cannot be abandoned
    }
    EXPECT_TRUE(done.get());
    screen->width -= c.extraWidth;
    screen->height -= c.extraHeight;

    EXPECT_EQ(response.ByteSizeLong(), 0u) << response.ShortDebugString();
    const std::vector<std::string> logged = lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].rfind("[WARNING] X error during screen grab: BadMatch", 0), 0u)
        << logged[0];
    EXPECT_EQ(logged[1], "[WARNING] Unable to compress PNG!");
  }
  std::unique_ptr<RgbImage> picture = paintPattern(16);
  LauncherScreenshotResponse after;
  EXPECT_TRUE(service().capture(first, &after));
  EXPECT_EQ(after.md5(), ImageMd5(*picture));
  expectPicture(after, *picture);
}

// The pipelined capture (digest and PNG made from rows while later bands are grabbed) against
// the plain path: one XGetImage, the XGetPixel conversion, then the digest and the encoding
// of the complete picture. Both must give the same digest text and the same PNG bytes (the
// parallel encoder's bytes depend on the pixels and the band height alone).

// One picture of a screen that another client flips between two solid fills, one request
// each, as fast as it can: every answer is one of the two, never a mix.
TEST_F(CaptureScreenX11Test, ScreenFlippingBetweenTwoFillsIsAlwaysOneOfThem) {
  const std::array<uint8_t, 3> colours[2] = {{{220, 20, 20}}, {{20, 20, 220}}};
  std::string digests[2];
  for (int k = 0; k < 2; ++k) {
    RgbImage solid(static_cast<uint64_t>(width_), static_cast<uint64_t>(height_), 0);
    uint8_t* p = solid.mutablePixels();
    for (uint64_t i = 0; i < solid.byteCount(); i += 3) {
      p[i] = colours[k][0];
      p[i + 1] = colours[k][1];
      p[i + 2] = colours[k][2];
    }
    digests[k] = ImageMd5(solid);
  }
  painter_.fill(0, 0, width_, height_, colours[0][0], colours[0][1], colours[0][2]);
  // The first request opens the grab connection.
  LauncherScreenshotRequest request;
  request.add_knownmd5s(digests[0]);
  request.add_knownmd5s(digests[1]);
  request.set_knownmd5stimeoutms(-1);
  LauncherScreenshotResponse first;
  service().capture(request, &first);
  ASSERT_EQ(first.md5(), digests[0]);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int k = 1; !stop; k ^= 1) {
      painter_.fillAndFlush(0, 0, width_, height_, colours[k][0], colours[k][1], colours[k][2]);
      painter_.sync();
    }
  });
  // Bands sent all at once and bands one after the other, each after the reply to the one
  // before: either way the grab is of one moment.
  for (bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "bands at once" : "bands one by one");
    service().grabConnection()->setBandsAtOnce(atOnce);
    int mixed = 0;
    for (int i = 0; i < 150; ++i) {
      LauncherScreenshotResponse response;
      service().capture(request, &response);
      if (response.md5() != digests[0] && response.md5() != digests[1]) ++mixed;
    }
    EXPECT_EQ(mixed, 0) << "answers that show parts of both fills";
  }
  stop = true;
  flipper.join();
}

TEST(CaptureScreenX11PipelineTest, SameDigestAndPngBytesAsThePlainPath) {
  std::string reason;
  if (!XvfbServer::Available(&reason)) GTEST_SKIP() << reason;
  for (const char* screen : {"1000x333x24", "1000x333x16", "1920x1080x24"}) {
    SCOPED_TRACE(screen);
    XvfbServer server;
    ASSERT_TRUE(server.start(screen, {}, &reason)) << reason;
    ScreenPainter painter;
    ASSERT_TRUE(painter.open(server.displayName(), &reason)) << reason;
    ASSERT_TRUE(painter.paint(*Pattern(painter.width(), painter.height(), 21)));

    Logger logger(FINE, false);
    FakeLauncher launcher;
    LauncherBrowserControl browser(launcher);
    const std::string displayText = server.displayName();
    CaptureScreenX11 service(browser, displayText);
    LauncherScreenshotRequest request;
    LauncherScreenshotResponse response;
    ASSERT_TRUE(service.capture(request, &response));
    ASSERT_TRUE(service.grabConnection()->usesSharedMemory());

    Display* display = XOpenDisplay(server.displayName().c_str());
    ASSERT_NE(display, nullptr);
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(painter.width()),
                  static_cast<unsigned>(painter.height()), AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    RgbImage plain(image, RgbImage::XConversion::kGenericOnly);
    XDestroyImage(image);
    XCloseDisplay(display);
    const uint8_t* data = nullptr;
    size_t size = 0;
    ParallelPngEncoder encoder(1);
    DeferredLog log;
    ASSERT_TRUE(CompressPngParallel(&plain, &encoder, &data, &size, &log));

    EXPECT_EQ(response.md5(), Md5Text(plain.pixels(), plain.byteCount()));
    EXPECT_EQ(response.imagedata().size(), size);
    EXPECT_TRUE(response.imagedata() == std::string(reinterpret_cast<const char*>(data), size))
        << "the PNG bytes differ";
  }
}

// Screens of depth 30, 15 and 8 painted in two colours: the digest is that of the colours the
// server holds (not of a black picture), and an all-white screen is blank.
TEST(CaptureScreenX11DepthsTest, TwoColoursShowAndWhiteIsBlankAtDepths30_15And8) {
  std::string reason;
  if (!XvfbServer::Available(&reason)) GTEST_SKIP() << reason;
  for (const char* screen : {"320x200x30", "320x200x15", "320x200x8"}) {
    SCOPED_TRACE(screen);
    XvfbServer server;
    ASSERT_TRUE(server.start(screen, {}, &reason)) << reason;
    ScreenPainter painter;
    ASSERT_TRUE(painter.open(server.displayName(), &reason)) << reason;
    const int width = painter.width();
    const int height = painter.height();
    painter.fill(0, 0, width / 2, height, 0xc0, 0x20, 0x40);
    painter.fill(width / 2, 0, width - width / 2, height, 0x10, 0x80, 0xf0);
    const std::array<uint8_t, 3> left = painter.storedColour(0xc0, 0x20, 0x40);
    const std::array<uint8_t, 3> right = painter.storedColour(0x10, 0x80, 0xf0);
    std::vector<uint8_t> expected;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::array<uint8_t, 3>& colour = x < width / 2 ? left : right;
        expected.insert(expected.end(), colour.begin(), colour.end());
      }
    }
    const std::vector<uint8_t> black(expected.size(), 0);

    Logger logger(FINE, false);
    FakeLauncher launcher;
    LauncherBrowserControl browser(launcher);
    const std::string displayText = server.displayName();
    CaptureScreenX11 service(browser, displayText);
    LauncherScreenshotRequest request;
    LauncherScreenshotResponse response;
    ASSERT_TRUE(service.capture(request, &response));
    EXPECT_EQ(response.md5(), Md5Text(expected.data(), expected.size()));
    EXPECT_NE(response.md5(), Md5Text(black.data(), black.size()));
    EXPECT_TRUE(response.has_blank() && !response.blank());
    DecodedPicture png;
    std::string pngError;
    ASSERT_TRUE(DecodePng(response.imagedata(), &png, &pngError)) << pngError;
    EXPECT_TRUE(png.rgb == expected) << "the PNG does not hold the painted colours";

    painter.fill(0, 0, width, height, 255, 255, 255);
    LauncherScreenshotResponse white;
    ASSERT_TRUE(service.capture(request, &white));
    EXPECT_EQ(white.md5(), service.blankMd5());
    EXPECT_TRUE(white.has_blank() && white.blank());
    EXPECT_FALSE(white.has_imagedata());
  }
}

TEST(CaptureScreenX11ElapsedTest, RoundsToNearestMillisecondTowardZero) {
  struct Case {
    timeval start;
    timeval now;
    int32_t expected;
  };
  const Case cases[] = {
      {{10, 0}, {10, 0}, 0},
      {{10, 0}, {10, 499}, 0},
      {{10, 0}, {10, 500}, 1},
      {{10, 0}, {10, 1499}, 1},
      {{10, 999000}, {11, 499}, 1},  // microseconds borrow from the seconds
      {{10, 0}, {12, 250400}, 2250},
      {{10, 0}, {9, 999300}, 0},           // -0.7 ms + 0.5 truncates to 0
      {{10, 0}, {9, 998000}, -1},          // -2 ms + 0.5 truncates to -1
      {{0, 0}, {3000000, 0}, 2147483647},  // a clock step beyond the 32-bit range
      {{3000000, 0}, {0, 0}, -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(IntToString(static_cast<int32_t>(c.now.tv_sec)) + "." +
                 IntToString(static_cast<int32_t>(c.now.tv_usec)));
    EXPECT_EQ(CaptureScreenX11::ElapsedMs(c.start, c.now), c.expected);
  }
}

// The reuse of an unchanged screen and the waits of a budget, on a small screen of their own.
class CaptureScreenX11ReuseTest : public ::testing::Test {
 protected:
  // A scheduler slice of 1 ms instead of 20: the server switches between clients often, as a
  // busy server does, so that races between the drawing and the grab show up within seconds.
  static void SetUpTestSuite() {
    server_ = XvfbServer::StartOrExplain("320x240x24", &skipReason_, {"-schedInterval", "1"});
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << skipReason_;
    start(server_->displayName());
  }

  void TearDown() override {
    service_.reset();
    reference_.reset();
    logger_.reset();
    ResetShutdownForTest();
  }

  void start(const std::string& displayName) {
    logger_ = std::make_unique<Logger>(FINEST, false);
    display_ = displayName;
    std::string error;
    ASSERT_TRUE(painter_.open(displayName, &error)) << error;
    service_ = std::make_unique<CaptureScreenX11>(browser_, display_);
    // The grabs that the answers are checked against, on a connection of their own.
    reference_ = X11Capture::Open(displayName.c_str());
    ASSERT_NE(reference_, nullptr);
    painter_.paint(*Pattern(painter_.width(), painter_.height(), 3));
  }

  LauncherScreenshotResponse request(int32_t budget = -1, const std::string& known = "",
                                     bool withBudget = false) {
    logger_->clearMessages();
    LauncherScreenshotRequest req;
    if (!known.empty()) req.add_knownmd5s(known);
    if (withBudget) req.set_knownmd5stimeoutms(budget);
    LauncherScreenshotResponse response;
    EXPECT_TRUE(service_->capture(req, &response));
    return response;
  }

  // The digest of the screen as it is now, from a real grab.
  std::string screenDigest() {
    RgbImage* picture = reference_->grab();
    return picture == nullptr ? std::string() : ImageMd5(*picture);
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < logger_->getMessageCount(); ++i) out.push_back(logger_->getMessage(i));
    return out;
  }

  int countPrefix(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : lines()) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  static constexpr const char* kMismatch =
      "[WARNING] Screen changed without a damage report; unchanged screens are grabbed again "
      "from now on";

  static std::unique_ptr<XvfbServer> server_;
  static std::string skipReason_;

  std::unique_ptr<Logger> logger_;
  FakeLauncher launcher_;
  LauncherBrowserControl browser_{launcher_};
  std::string display_;
  ScreenPainter painter_;
  std::unique_ptr<CaptureScreenX11> service_;
  std::unique_ptr<X11Capture> reference_;
};

std::unique_ptr<XvfbServer> CaptureScreenX11ReuseTest::server_;
std::string CaptureScreenX11ReuseTest::skipReason_;

TEST_F(CaptureScreenX11ReuseTest, RandomRequestsAndChangesAlwaysMatchARealGrab) {
  std::mt19937 random(20261222);
  request();
  ASSERT_TRUE(service_->damageTracker()->active());
  int changes = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(testing::Message() << "request " << i);
    const int kind = static_cast<int>(random() % 6);
    const bool change = kind < 3;
    // Drawn in strips while the request runs: that answer may show any moment of the drawing,
    // but the requests after it must show where the drawing ended.
    const bool during = kind == 5;
    std::thread stripes;
    if (during) {
      stripes = std::thread([this, seed = static_cast<int>(random() % 50), pauseUs = random() % 2,
                             delayUs = random() % 1500] {
        usleep(static_cast<useconds_t>(delayUs));
        painter_.paintInStrips(*Pattern(320, 240, seed), 24, static_cast<int>(pauseUs) * 100);
      });
    }
    if (change) {
      ++changes;
      // Small or large, and now and then the colour that is there already: drawn all the same.
      const int w = 1 + static_cast<int>(random() % 320);
      const int h = 1 + static_cast<int>(random() % 240);
      const uint8_t grey = random() % 4 == 0 ? 0 : static_cast<uint8_t>(random());
      painter_.fill(static_cast<int>(random() % 320), static_cast<int>(random() % 240), w, h, grey,
                    static_cast<uint8_t>(random()), 200);
    }
    const uint64_t grabsBefore = service_->grabsMade();
    const bool withBudget = random() % 3 == 0;
    const LauncherScreenshotResponse response = request(-1, "", withBudget);
    if (during) {
      stripes.join();
      continue;
    }
    const std::string expected = screenDigest();
    ASSERT_EQ(response.md5(), expected);
    if (change) {
      EXPECT_EQ(service_->grabsMade(), grabsBefore + 1) << "a changed screen is reused";
    }
    if (response.has_imagedata()) {
      DecodedPicture png;
      std::string pngError;
      ASSERT_TRUE(DecodePng(response.imagedata(), &png, &pngError)) << pngError;
      EXPECT_TRUE(SamePixels(png.rgb, *reference_->lastPicture()));
    }
  }
  // The unchanged screens were reused, and no reuse was found wrong.
  EXPECT_GT(changes, 50);
  EXPECT_LT(service_->grabsMade(), 1u + 200u);
  EXPECT_TRUE(service_->reuseEnabled());
}

// A picture drawn the way a browser draws it, strip by strip in requests of their own, at any
// moment around a request: once the drawing has ended, the next request shows it. Requests with
// a budget that wait for the picture find it.
TEST_F(CaptureScreenX11ReuseTest, PictureDrawnInStripsAroundARequestIsTheNextAnswer) {
  std::mt19937 random(20261224);
  const std::unique_ptr<RgbImage> pictures[2] = {Pattern(320, 240, 71), Pattern(320, 240, 72)};
  const std::string digests[2] = {ImageMd5(*pictures[0]), ImageMd5(*pictures[1])};
  request();
  ASSERT_TRUE(service_->damageTracker()->active());
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const int next = round % 2;
    const int stripRows = 8 << (random() % 3);
    const int pauseUs = random() % 2 == 0 ? 0 : static_cast<int>(random() % 300);
    const useconds_t delayUs = static_cast<useconds_t>(random() % 2500);
    const bool withBudget = round % 8 == 7;
    std::thread drawing([&, next, stripRows, pauseUs, delayUs] {
      usleep(delayUs);
      painter_.paintInStrips(*pictures[next], stripRows, pauseUs);
    });
    if (withBudget) {
      const LauncherScreenshotResponse waited = request(20000, digests[next], true);
      drawing.join();
      ASSERT_EQ(waited.md5(), digests[next]) << "the budget missed the picture";
      EXPECT_FALSE(waited.has_imagedata());
      continue;
    }
    for (int i = 0; i < 1 + round % 3; ++i) request();
    drawing.join();
    const LauncherScreenshotResponse after = request();
    ASSERT_EQ(after.md5(), digests[next]) << "an answer that is not the screen";
    DecodedPicture png;
    std::string pngError;
    ASSERT_TRUE(DecodePng(after.imagedata(), &png, &pngError)) << pngError;
    ASSERT_TRUE(SamePixels(png.rgb, *pictures[next]));
  }
}

// On a still screen an attempt costs well under a millisecond (the last grab is taken again), so
// a wait of the full pause would make a request outlast a short budget by 500 ms: the waits end
// with the budget instead, and the budget alone decides whether another attempt comes.
TEST_F(CaptureScreenX11ReuseTest, WaitsNeverOutlastTheBudget) {
  request();
  for (int32_t budget : {0, 1, 30, 730}) {
    SCOPED_TRACE(testing::Message() << "budget " << budget);
    const int callsBefore = launcher_.statusCalls;
    request(budget, "", true);
    const int attempts = launcher_.statusCalls - callsBefore;
    EXPECT_EQ(CheckSleepLines(lines(), budget), attempts - 1);
    EXPECT_EQ(countPrefix("[FINEST]  Recapture timeout at "), 1);
    // One wait for every 500 ms of the budget, and one that ends it.
    EXPECT_LE(attempts, 2 + budget / CaptureScreenX11::kRecaptureDelayMs);
    EXPECT_GE(attempts, budget >= CaptureScreenX11::kRecaptureDelayMs ? 3 : 1);
  }
}

TEST_F(CaptureScreenX11ReuseTest, ReusedScreenGivesTheSameAnswerWithoutAGrab) {
  const LauncherScreenshotResponse first = request();
  ASSERT_TRUE(first.has_imagedata());
  const uint64_t grabs = service_->grabsMade();
  const LauncherScreenshotResponse second = request();
  EXPECT_EQ(service_->grabsMade(), grabs);
  EXPECT_EQ(second.md5(), first.md5());
  EXPECT_EQ(second.blank(), first.blank());
  EXPECT_EQ(second.imagedata(), first.imagedata());
  // The lines are those of a grab.
  const std::vector<std::string> logged = lines();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "[FINE]    Screenshot MD5: " + first.md5() + " (size 320x240)");
  EXPECT_EQ(logged[1], "[FINE]    Screenshot is unknown.");
  EXPECT_EQ(logged[2], "[FINE]    Screenshot is unknown, attaching to response.");

  // A blank screen is reused as blank, without a picture.
  painter_.fill(0, 0, 320, 240, 255, 255, 255);
  const LauncherScreenshotResponse white = request();
  const LauncherScreenshotResponse again = request();
  EXPECT_EQ(service_->grabsMade(), grabs + 1);
  EXPECT_TRUE(again.blank());
  EXPECT_EQ(again.md5(), service_->blankMd5());
  EXPECT_FALSE(again.has_imagedata());
}

TEST_F(CaptureScreenX11ReuseTest, ReuseEndsAfterTenInARowAndAfterFiveSeconds) {
  request();
  service_->damageTracker()->hideDamageForTest();
  // A grab, then ten reuses, then a grab again, on a screen that does not change.
  for (int k = 2; k <= 25; ++k) {
    request();
    EXPECT_EQ(service_->grabsMade(), 1u + static_cast<uint64_t>((k - 1) / 11)) << "request " << k;
  }
  const uint64_t grabs = service_->grabsMade();
  request();  // a reuse, well within the five seconds
  EXPECT_EQ(service_->grabsMade(), grabs);
  usleep((CaptureScreenX11::kMaxReuseAgeMs + 200) * 1000);
  request();
  EXPECT_EQ(service_->grabsMade(), grabs + 1);
  EXPECT_TRUE(service_->reuseEnabled());
  EXPECT_EQ(countPrefix("[WARNING]"), 0);
}

TEST_F(CaptureScreenX11ReuseTest, ChangeWithoutDamageWarnsOnceAndEndsTheReuse) {
  const std::string before = request().md5();
  service_->damageTracker()->hideDamageForTest();
  painter_.paint(*Pattern(320, 240, 44));
  const std::string after = screenDigest();
  ASSERT_NE(before, after);
  // The hidden change goes unseen until the limit forces a real grab.
  for (int i = 0; i < CaptureScreenX11::kMaxReusesInRow; ++i) EXPECT_EQ(request().md5(), before);
  EXPECT_EQ(request().md5(), after);
  const std::vector<std::string> logged = lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], kMismatch);
  EXPECT_FALSE(service_->reuseEnabled());

  // From now on every request grabs, and the warning is not repeated.
  for (int i = 0; i < 5; ++i) {
    const uint64_t grabs = service_->grabsMade();
    painter_.paint(*Pattern(320, 240, 50 + i % 2));
    EXPECT_EQ(request().md5(), screenDigest());
    EXPECT_EQ(service_->grabsMade(), grabs + 1);
    EXPECT_EQ(countPrefix("[WARNING]"), 0);
  }
}

TEST(CaptureScreenX11NoDamageTest, ServerWithoutDamageGrabsEveryTime) {
  std::string reason;
  if (!XvfbServer::Available(&reason)) GTEST_SKIP() << reason;
  XvfbServer server;
  ASSERT_TRUE(server.start("320x240x24", {"-extension", "DAMAGE"}, &reason)) << reason;
  Logger logger(FINEST, false);
  FakeLauncher launcher;
  LauncherBrowserControl browser(launcher);
  const std::string displayText = server.displayName();
  ScreenPainter painter;
  ASSERT_TRUE(painter.open(server.displayName(), &reason)) << reason;
  std::unique_ptr<RgbImage> picture = Pattern(320, 240, 8);
  ASSERT_TRUE(painter.paint(*picture));
  CaptureScreenX11 service(browser, displayText);
  for (uint64_t i = 1; i <= 4; ++i) {
    LauncherScreenshotRequest request;
    LauncherScreenshotResponse response;
    EXPECT_TRUE(service.capture(request, &response));
    EXPECT_EQ(response.md5(), ImageMd5(*picture));
    EXPECT_EQ(service.grabsMade(), i);
  }
  EXPECT_FALSE(service.damageTracker()->active());

  // A budget still waits its 500 ms between attempts.
  logger.clearMessages();
  LauncherScreenshotRequest request;
  request.set_knownmd5stimeoutms(700);
  LauncherScreenshotResponse response;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(service.capture(request, &response));
  const auto spent = std::chrono::steady_clock::now() - begin;
  const int attempts = launcher.statusCalls - 4;
  EXPECT_GE(attempts, 2);
  // Full waits of 500 ms but for the last one, which ends with the budget.
  EXPECT_LE(attempts, 2 + static_cast<int>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() /
                              CaptureScreenX11::kRecaptureDelayMs));
  std::vector<std::string> logged;
  for (uint32_t i = 0; i < logger.getMessageCount(); ++i) logged.push_back(logger.getMessage(i));
  EXPECT_EQ(CheckSleepLines(logged, 700), attempts - 1);
  EXPECT_EQ(service.grabsMade(), 4u + static_cast<uint64_t>(attempts));
}

TEST_F(CaptureScreenX11ReuseTest, PictureAppearingWithinTheBudgetIsAnsweredWithItsDigest) {
  for (int delayMs : {600, 850, 1100}) {
    SCOPED_TRACE(testing::Message() << delayMs << " ms");
    painter_.fill(0, 0, 320, 240, 255, 255, 255);
    std::unique_ptr<RgbImage> later = Pattern(320, 240, delayMs);
    const std::string digest = ImageMd5(*later);
    std::thread painterThread([&] {
      usleep(static_cast<useconds_t>(delayMs) * 1000);
      painter_.paint(*later);
    });
    const LauncherScreenshotResponse response = request(15000, digest, true);
    painterThread.join();
    EXPECT_EQ(response.md5(), digest);
    EXPECT_FALSE(response.blank());
    EXPECT_FALSE(response.has_imagedata());
    EXPECT_EQ(countPrefix("[FINE]    Screenshot is already in the database."), 1);
  }
}

TEST_F(CaptureScreenX11ReuseTest, AnimatingScreenKeepsTheAttemptsApart) {
  std::atomic<bool> stop{false};
  std::thread animator([&] {
    Display* display = XOpenDisplay(server_->displayName().c_str());
    if (display == nullptr) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window =
        XCreateWindow(display, DefaultRootWindow(display), 0, 0, 320, 240, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, window);
    GC gc = XCreateGC(display, window, 0, nullptr);
    for (unsigned long frame = 0; !stop; ++frame) {
      XSetForeground(display, gc, frame * 0x010203);
      XFillRectangle(display, window, gc, 0, 0, 320, 240);
      XSync(display, False);
      usleep(2000);
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
  });
  usleep(100 * 1000);
  const auto begin = std::chrono::steady_clock::now();
  const LauncherScreenshotResponse response = request(1500, "", true);
  const auto spent = std::chrono::steady_clock::now() - begin;
  stop = true;
  animator.join();

  const int attempts = launcher_.statusCalls;
  const long spentMs =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
  // Starts of attempts at least the least spacing apart, whatever the machine's speed.
  EXPECT_LE(attempts, 1 + spentMs / CaptureScreenX11::kMinAttemptSpacingMs);
  // The waits ended with the changes, not after their 500 ms.
  EXPECT_GT(countPrefix("[FINEST]  The screen changed; the wait ended after "), 0);
  EXPECT_EQ(countPrefix("[FINE]    Screenshot MD5: "), attempts);
  EXPECT_TRUE(response.has_imagedata());
}

TEST_F(CaptureScreenX11ReuseTest, ShutdownRequestEndsTheBudgetWithWhatItHas) {
  std::unique_ptr<RgbImage> picture = Pattern(320, 240, 61);
  painter_.paint(*picture);
  std::thread stopper([] {
    usleep(300 * 1000);
    RequestShutdown(15);
  });
  std::future<LauncherScreenshotResponse> done = std::async(std::launch::async, [&] {
    return request(60000, "0x0123456789abcdef0123456789abcdef", true);
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "capture() does not end on a shutdown request";
    std::_Exit(1);
  }
  const LauncherScreenshotResponse response = done.get();
  stopper.join();
  EXPECT_EQ(response.md5(), ImageMd5(*picture));
  DecodedPicture png;
  std::string pngError;
  ASSERT_TRUE(DecodePng(response.imagedata(), &png, &pngError)) << pngError;
  EXPECT_TRUE(SamePixels(png.rgb, *picture));
  EXPECT_EQ(countPrefix("[FINEST]  Recapture stopped: the launcher is shutting down."), 1);
  EXPECT_EQ(countPrefix("[FINEST]  Recapture timeout at "), 0);

  // Once requested, a budget makes one attempt only.
  const int calls = launcher_.statusCalls;
  request(60000, "", true);
  EXPECT_EQ(launcher_.statusCalls, calls + 1);
}

// The X server going away, or stopping, is an error of the requests that find it so: the
// process lives on, and the next request after a new server came up on the display is answered
// from that one, with the blank digest of its screen size.
TEST(CaptureScreenX11ServerGoneTest, LostServerGivesNoPictureUntilANewOneComesUp) {
  std::string reason;
  if (!XvfbServer::Available(&reason)) GTEST_SKIP() << reason;
  // A write to the socket of a server that has gone must not end the test (as in the launcher).
  signal(SIGPIPE, SIG_IGN);
  XvfbServer server;
  ASSERT_TRUE(server.start("320x240x24", {}, &reason)) << reason;
  const std::string display = server.displayName();
  Logger logger(FINE, false);
  FakeLauncher launcher;
  LauncherBrowserControl browser(launcher);
  CaptureScreenX11 service(browser, display);
  auto ask = [&] {
    logger.clearMessages();
    LauncherScreenshotRequest request;
    LauncherScreenshotResponse response;
    EXPECT_TRUE(service.capture(request, &response));
    return response;
  };
  // The warnings but the one of every answer without a picture, as after an X error.
  auto warnings = [&] {
    std::vector<std::string> found;
    for (uint32_t i = 0; i < logger.getMessageCount(); ++i) {
      const std::string line = logger.getMessage(i);
      if (line.compare(0, 9, "[WARNING]") == 0 && line != "[WARNING] Unable to compress PNG!") {
        found.push_back(line);
      }
    }
    return found;
  };
  EXPECT_TRUE(ask().has_imagedata());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    server.kill();
    const LauncherScreenshotResponse gone = ask();
    EXPECT_FALSE(gone.has_md5());
    EXPECT_FALSE(gone.has_imagedata());
    const std::vector<std::string> warned = warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(display), std::string::npos) << warned[0];
    // Still none: asked again, answered the same way.
    EXPECT_FALSE(ask().has_md5());
    EXPECT_EQ(warnings().size(), 1u);

    const std::string size = round == 0 ? "400x300x24" : "320x240x24";
    ASSERT_TRUE(server.startOn(display, size, &reason)) << reason;
    ScreenPainter painter;
    ASSERT_TRUE(painter.open(display, &reason)) << reason;
    painter.fill(0, 0, painter.width(), painter.height(), 255, 255, 255);
    const LauncherScreenshotResponse white = ask();
    EXPECT_TRUE(white.blank()) << "the blank digest is that of the new screen";
    EXPECT_EQ(white.md5(), ImageMd5(RgbImage(static_cast<uint64_t>(painter.width()),
                                             static_cast<uint64_t>(painter.height()), 255)));
    EXPECT_EQ(service.blankMd5(), white.md5());
    std::unique_ptr<RgbImage> picture = Pattern(painter.width(), painter.height(), 90 + round);
    painter.paint(*picture);
    const LauncherScreenshotResponse shown = ask();
    EXPECT_EQ(shown.md5(), ImageMd5(*picture));
    EXPECT_EQ(shown.width(), painter.width());
    EXPECT_TRUE(warnings().empty());
  }

  // A server that is stopped: the request ends after the bounded wait, without a picture, and
  // once the server goes on again so do the answers.
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  std::future<LauncherScreenshotResponse> stopped = std::async(std::launch::async, ask);
  if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    kill(server.pid(), SIGCONT);
    ADD_FAILURE() << "capture() waits for a stopped X server";
    std::_Exit(1);
  }
  const LauncherScreenshotResponse none = stopped.get();
  EXPECT_FALSE(none.has_md5());
  EXPECT_EQ(warnings().size(), 1u);
  // The next request, with the server still stopped, gives up the connections it found lost
  // without waiting on either of them.
  std::future<LauncherScreenshotResponse> again = std::async(std::launch::async, ask);
  if (again.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    kill(server.pid(), SIGCONT);
    ADD_FAILURE() << "capture() waits for a stopped X server when it connects again";
    std::_Exit(1);
  }
  EXPECT_FALSE(again.get().has_md5());
  EXPECT_EQ(warnings().size(), 1u);
  kill(server.pid(), SIGCONT);
  ScreenPainter painter;
  ASSERT_TRUE(painter.open(display, &reason)) << reason;
  std::unique_ptr<RgbImage> picture = Pattern(painter.width(), painter.height(), 95);
  painter.paint(*picture);
  EXPECT_EQ(ask().md5(), ImageMd5(*picture));
}

// A display that cannot be used is told to the program, which ends with its text on standard
// error and exit status 1, at start-up or at the first request.
class CaptureScreenX11UnusableTest : public ::testing::Test {
 protected:
  FakeLauncher launcher_;
  LauncherBrowserControl browser_{launcher_};
};

TEST_F(CaptureScreenX11UnusableTest, AtStartUpTheServiceSaysWhy) {
  struct Case {
    const char* display;
    const char* environment;  // null: DISPLAY unset
    const char* text;
  } const cases[] = {
      {"", nullptr,
       "Unable to determine which X11 server to use.\n"
       "Add \"-display :X\", or set the DISPLAY environment variable.\n"},
      {":4711", nullptr, "Unable to access DISPLAY :4711!\n"},
      {"", ":4712", "Unable to access DISPLAY :4712!\n"},
  };
  const char* saved = std::getenv("DISPLAY");
  const std::string savedDisplay = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("display '") + c.display + "'");
    if (c.environment == nullptr) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", c.environment, 1);
    }
    CaptureScreenX11 service(browser_, c.display);
    EXPECT_EQ(service.unusableDisplay(), c.text);
  }
  if (saved != nullptr) setenv("DISPLAY", savedDisplay.c_str(), 1);
}

TEST_F(CaptureScreenX11UnusableTest, AtTheFirstRequestTheHandlerGetsTheText) {
  std::string reason;
  if (!XvfbServer::Available(&reason)) GTEST_SKIP() << reason;
  auto server = std::make_unique<XvfbServer>();
  ASSERT_TRUE(server->start("640x480x24", {}, &reason)) << reason;
  const std::string display = server->displayName();
  CaptureScreenX11 service(browser_, display);
  ASSERT_EQ(service.unusableDisplay(), "");
  std::vector<std::string> told;
  service.setUnusableDisplayHandler([&told](const std::string& text) { told.push_back(text); });
  server.reset();  // the server ends

  LauncherScreenshotRequest request;
  LauncherScreenshotResponse response;
  EXPECT_TRUE(service.capture(request, &response));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "Unable to access DISPLAY " + display + "!\n");
  EXPECT_FALSE(response.has_md5());
  // A handler that returns leaves the service to the path of a server that does not answer:
  // told once only.
  EXPECT_TRUE(service.capture(request, &response));
  EXPECT_EQ(told.size(), 1u);
}

}  // namespace
