// Times the screenshot service on a private 1920x1080x24 Xvfb showing realistic pictures (a page
// of text and a photo-like picture from bench/data, and a page of small text and thin lines
// drawn by SmallTextPage), against the work it cannot avoid, OpenSSL's MD5 of the same pixels:
//   PNG attached:     capture() of an unknown picture, with the encoder's full pool and with 2
//                     threads; with the pool also against MD5 and CompressPng (libpng's
//                     level-1 encoder with its adaptive filters, on one thread) together; the
//                     PNG's size against CompressPng's;
//   known digest:     capture() of a picture the driver knows;
//   unchanged screen: the same request again, with nothing drawn in between;
//   budget:           the time from a change of the screen to the answer of a request with a
//                     time budget that waits for the changed picture;
//   strips to answer: the time from the end of drawing a picture in strips of 34 rows (as
//                     Xlib splits a whole-screen XPutImage) to the answer of a request with a
//                     budget that waits for it, median and worst;
//   holding the server: what grabs that hold the server cost a client that draws the whole
//                     screen in strips all the time while screenshots run back to back;
// and reports the peak resident memory of one 1080p screenshot with its PNG attached, and the
// grab of a 1920x1080x30 screen against that of the depth-24 one.
// Every figure is the median of several runs. Except for the unchanged screen, one pixel is
// drawn again (with its own colour) before every timed request, so that the service cannot
// answer from its last grab and grabs for real.
//
// Usage: screenshot_bench [data-directory] [runs]

#include <openssl/evp.h>
#include <png.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/time_util.h"
#include "bench/bench_figures.h"
#include "generated/launcher.pb.h"
#include "launcher/launcher_browser_control.h"
#include "launcher/launcher_interface.h"
#include "logging/logger.h"
#include "screenshot/capture_screen_x11.h"
#include "screenshot/md5.h"
#include "screenshot/parallel_png.h"
#include "screenshot/png_writer.h"
#include "screenshot/rgb_image.h"
#include "screenshot/x11_capture.h"
#include "testing/fake_launcher.h"
#include "testing/grab_connection.h"
#include "testing/png_checks.h"
#include "testing/process_tree.h"
#include "testing/screen_painter.h"
#include "testing/small_text_page.h"
#include "testing/xvfb_server.h"

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kKnownGoal = 1.10;
constexpr double kUnchangedGoal = 0.1;
constexpr double kTextPngGoal = 1.5;
constexpr double kPhotoPngGoal = 3.0;
constexpr double kPngSizeGoal = 1.10;
constexpr double kRoundTripGoal = 0.25;
constexpr double kChangeToAnswerGoalMs = 60;
constexpr double kStripsToAnswerMedianGoalMs = 60;
constexpr double kStripsToAnswerMaxGoalMs = 300;
// Rows per XPutImage when Xlib splits a whole 1920-pixel-wide 24-bit picture.
constexpr int kStripRows = 34;

struct PairTimes {
  double firstMs;
  double secondMs;
};

// Medians of |runs| timed calls of |first| and |second|, after one untimed call of each. The
// calls alternate, so a machine that gets busier or quieter during the run moves both alike.
// |prepare| (not timed) runs before every call of |second|.
PairTimes MedianPair(
    int runs, const std::function<void()>& first, const std::function<void()>& second,
    const std::function<void()>& prepare = [] {}) {
  first();
  prepare();
  second();
  std::vector<double> a;
  std::vector<double> b;
  for (int i = 0; i < runs; ++i) {
    double start = MonotonicMsFine();
    first();
    a.push_back(MonotonicMsFine() - start);
    prepare();
    start = MonotonicMsFine();
    second();
    b.push_back(MonotonicMsFine() - start);
  }
  return {Median(a), Median(b)};
}

// VmHWM and VmRSS of this process in KiB, or -1.
void ReadMemory(long* hwmKb, long* rssKb) {
  const auto kb = [](const char* field) {
    const std::string value = StatusFieldOf(getpid(), field);
    return value.empty() ? -1 : std::strtol(value.c_str(), nullptr, 10);
  };
  *hwmKb = kb("VmHWM");
  *rssKb = kb("VmRSS");
}

// Lowers VmHWM to the current VmRSS (Linux 4.0 and later).
bool ResetPeakMemory() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  clearRefs.flush();
  return static_cast<bool>(clearRefs);
}

const char* Verdict(double ratio, double goal) { return ratio <= goal ? "met" : "MISSED"; }

// Depth-30 screens (10 bits per channel) against depth-24 ones: X11Capture::grab of the same
// photo-like picture on a 1920x1080x30 Xvfb of its own and on the depth-24 server of the main
// run (|display24|), alternating, as a ratio of the medians. Both grabs must give the picture's
// bytes, since 10 bits hold every 8-bit channel. False when the goal is missed; |*failed| is
// set when the comparison could not be made at all.
constexpr double kDeepGrabGoal = 1.25;

bool DeepScreenGrab(const std::string& dataDir, const std::string& display24, int runs,
                    bool* failed) {
  *failed = true;
  std::string reason;
  std::unique_ptr<RgbImage> photo = LoadPng(dataDir + "/photo.png", &reason);
  XvfbServer server30;
  if (!photo || !server30.start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x30", {},
                                &reason)) {
    std::fprintf(stderr, "screenshot_bench: depth 30: %s\n", reason.c_str());
    return false;
  }
  ScreenPainter painter24;
  ScreenPainter painter30;
  if (!painter24.open(display24, &reason) || !painter30.open(server30.displayName(), &reason) ||
      painter30.depth() != 30 || !painter24.paint(*photo) || !painter30.paint(*photo)) {
    std::fprintf(stderr, "screenshot_bench: depth 30: cannot paint (%s)\n", reason.c_str());
    return false;
  }
  std::unique_ptr<X11Capture> grab24 = X11Capture::Open(display24.c_str());
  std::unique_ptr<X11Capture> grab30 = X11Capture::Open(server30.displayName().c_str());
  const std::vector<uint8_t> expected(photo->pixels(), photo->pixels() + photo->byteCount());
  for (X11Capture* capture : {grab24.get(), grab30.get()}) {
    RgbImage* picture = capture != nullptr ? capture->grab() : nullptr;
    if (picture == nullptr ||
        std::vector<uint8_t>(picture->pixels(), picture->pixels() + picture->byteCount()) !=
            expected) {
      std::fprintf(stderr, "screenshot_bench: depth 30: a grab does not show the picture\n");
      return false;
    }
  }
  *failed = false;
  const PairTimes times = MedianPair(
      runs, [&] { grab24->grab(); }, [&] { grab30->grab(); });
  const double ratio = times.secondMs / times.firstMs;
  std::printf("\ndepth-30 screen (photo.png, X11Capture::grab, %s)\n",
              grab30->usesSharedMemory() ? "MIT-SHM" : "XGetImage");
  std::printf("  depth 24: grab   %8.2f ms\n", times.firstMs);
  std::printf("  depth 30: grab   %8.2f ms   ratio %.3f (goal <= %.2f: %s)\n", times.secondMs,
              ratio, kDeepGrabGoal, Verdict(ratio, kDeepGrabGoal));
  return ratio <= kDeepGrabGoal;
}

double Md5Ms(const RgbImage& picture) {
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5Length = 0;
  const double start = MonotonicMsFine();
  EVP_Digest(picture.pixels(), picture.byteCount(), md5, &md5Length, EVP_md5(), nullptr);
  return MonotonicMsFine() - start;
}

// Everything one picture's figures need.
struct Scene {
  CaptureScreenX11* service;
  Logger* logger;
  ScreenPainter* painter;
  const RgbImage* picture;
  std::string name;
  int runs;
};

// Draws the top-left pixel again in its own colour: the screen stays the same, but the server
// reports damage, so the next request grabs for real.
void Touch(const Scene& scene) {
  const uint8_t* p = scene.picture->pixels();
  scene.painter->fill(0, 0, 1, 1, p[0], p[1], p[2]);
}

// Median of |runs| timed calls of |request| against the MD5 of the picture, alternating;
// |touch| draws before every timed request (untimed).
PairTimes RequestAgainstMd5(const Scene& scene, const std::function<void()>& request, bool touch) {
  return MedianPair(
      scene.runs, [&] { Md5Ms(*scene.picture); },
      [&] {
        request();
        scene.logger->clearMessages();
      },
      [&] {
        if (touch) Touch(scene);
      });
}

// PNG capture() against MD5 alone, with the pool's size and with 2 threads; with the pool also
// against MD5 and CompressPng of the same picture together; and the PNG's size against
// CompressPng's. False when a goal is missed.
bool PngFigures(const Scene& scene, double goal) {
  bool met = true;
  size_t pngBytes = 0;
  double poolMs = 0;
  const int poolThreads = ParallelPngEncoder::DefaultThreadCount();
  for (int threads : {poolThreads, 2}) {
    scene.service->setPngThreads(threads);
    LauncherScreenshotRequest unknownRequest;
    const PairTimes png = RequestAgainstMd5(
        scene,
        [&] {
          LauncherScreenshotResponse response;
          scene.service->capture(unknownRequest, &response);
          pngBytes = response.imagedata().size();
        },
        true);
    const double ratio = png.secondMs / png.firstMs;
    const bool counted = threads == poolThreads;
    if (counted) {
      met = met && ratio <= goal;
      poolMs = png.secondMs;
    }
    std::printf(
        "  PNG attached, pool of %d: capture() %8.2f ms   MD5 %6.2f ms   ratio %.3f (%d used)",
        threads, png.secondMs, png.firstMs, ratio, scene.service->pngThreadsUsed());
    if (counted) {
      std::printf(" (goal <= %.1f: %s)\n", goal, Verdict(ratio, goal));
    } else {
      std::printf("\n");
    }
  }
  scene.service->setPngThreads(poolThreads);

  // The reference: CompressPng of a copy of the picture (a picture is encoded once), beside
  // the MD5 of the same bytes.
  size_t referenceBytes = 0;
  const PairTimes reference = MedianPair(
      scene.runs, [&] { Md5Ms(*scene.picture); },
      [&] {
        auto copy = std::make_unique<RgbImage>(scene.picture->width(), scene.picture->height(), 0);
        std::memcpy(copy->mutablePixels(), scene.picture->pixels(), scene.picture->byteCount());
        const uint8_t* data = nullptr;
        CompressPng(copy.get(), &data, &referenceBytes);
      });
  const double roundTrip = poolMs / (reference.firstMs + reference.secondMs);
  met = met && roundTrip <= kRoundTripGoal;
  std::printf(
      "  PNG round trip:          capture() %8.2f ms   MD5 + CompressPng %6.2f + %6.2f ms   "
      "ratio %.3f (goal <= %.2f: %s)\n",
      poolMs, reference.firstMs, reference.secondMs, roundTrip, kRoundTripGoal,
      Verdict(roundTrip, kRoundTripGoal));
  const double sizeRatio =
      static_cast<double>(pngBytes) / static_cast<double>(std::max<size_t>(1, referenceBytes));
  met = met && sizeRatio <= kPngSizeGoal;
  std::printf("  PNG size: %zu bytes   CompressPng %zu bytes   ratio %.3f (goal <= %.2f: %s)\n",
              pngBytes, referenceBytes, sizeRatio, kPngSizeGoal, Verdict(sizeRatio, kPngSizeGoal));
  return met;
}

// A known digest against MD5 alone, with a real grab every time: with the band requests sent
// all at once (the default, whose ratio counts) and one after the other. False when the goal is
// missed.
bool KnownFigure(const Scene& scene, const LauncherScreenshotRequest& knownRequest) {
  bool met = true;
  X11Capture* grabber = scene.service->grabConnection();
  for (bool atOnce : {true, false}) {
    grabber->setBandsAtOnce(atOnce);
    const PairTimes known = RequestAgainstMd5(
        scene,
        [&] {
          LauncherScreenshotResponse response;
          scene.service->capture(knownRequest, &response);
        },
        true);
    const double ratio = known.secondMs / known.firstMs;
    if (atOnce) {
      met = ratio <= kKnownGoal;
      std::printf(
          "  known digest:            capture() %8.2f ms   MD5 %6.2f ms   ratio %.3f (goal "
          "<= %.2f: %s)\n",
          known.secondMs, known.firstMs, ratio, kKnownGoal, Verdict(ratio, kKnownGoal));
    } else {
      std::printf("    one band at a time:    capture() %8.2f ms   MD5 %6.2f ms   ratio %.3f\n",
                  known.secondMs, known.firstMs, ratio);
    }
  }
  grabber->setBandsAtOnce(true);
  return met;
}

// The known request again on a screen nothing has drawn on. False when the goal is missed.
bool UnchangedFigure(const Scene& scene, const LauncherScreenshotRequest& knownRequest) {
  uint64_t grabs = scene.service->grabsMade();
  const PairTimes unchanged = RequestAgainstMd5(
      scene,
      [&] {
        LauncherScreenshotResponse response;
        scene.service->capture(knownRequest, &response);
      },
      false);
  grabs = scene.service->grabsMade() - grabs;
  const double ratio = unchanged.secondMs / unchanged.firstMs;
  std::printf(
      "  unchanged screen:        capture() %8.2f ms   MD5 %6.2f ms   ratio %.3f (goal <= "
      "%.2f: %s; %llu real grabs in %d requests)\n",
      unchanged.secondMs, unchanged.firstMs, ratio, kUnchangedGoal, Verdict(ratio, kUnchangedGoal),
      static_cast<unsigned long long>(grabs), scene.runs + 1);
  return ratio <= kUnchangedGoal;
}

// The time from a change of the screen to the answer of a request with a budget that waits
// for the changed picture. The change maps a window over the picture; its unmapping brings the
// picture back between runs. False when the goal is missed.
bool ChangeToAnswerFigure(const Scene& scene, const std::string& displayName,
                          double knownAttemptMs) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) return false;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // A colour of its own: where it was, the painter's window shows its black background.
  attributes.background_pixel = 0x3366cc;
  const Window window =
      XCreateWindow(display, DefaultRootWindow(display), 600, 300, 400, 300, 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window);
  XSync(display, False);
  std::unique_ptr<X11Capture> grabber = X11Capture::Open(displayName.c_str());
  RgbImage* changedPicture = grabber != nullptr ? grabber->grab() : nullptr;
  if (changedPicture == nullptr) {
    std::fprintf(stderr, "screenshot_bench: cannot grab %s\n", displayName.c_str());
    return false;
  }
  const std::string changed = ImageMd5(*changedPicture);
  XUnmapWindow(display, window);
  XSync(display, False);

  LauncherScreenshotRequest request;
  request.add_knownmd5s(changed);
  request.set_knownmd5stimeoutms(5000);
  std::mt19937 random(7);
  std::vector<double> latencies;
  int found = 0;
  for (int i = 0; i < scene.runs; ++i) {
    const int delayMs = 100 + static_cast<int>(random() % 400);
    double changedAt = 0;
    std::thread changer([&] {
      usleep(static_cast<useconds_t>(delayMs) * 1000);
      changedAt = MonotonicMsFine();
      XMapRaised(display, window);
      XSync(display, False);
    });
    LauncherScreenshotResponse response;
    scene.service->capture(request, &response);
    const double answeredAt = MonotonicMsFine();
    changer.join();
    scene.logger->clearMessages();
    if (response.md5() == changed) {
      ++found;
      latencies.push_back(answeredAt - changedAt);
    }
    XUnmapWindow(display, window);
    XSync(display, False);
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  const double median = Median(latencies);
  std::printf(
      "  change to answer within a budget: %8.2f ms (goal <= %.0f ms: %s; one known-digest "
      "attempt %.2f ms; %d of %d found)\n",
      median, kChangeToAnswerGoalMs, Verdict(median, kChangeToAnswerGoalMs), knownAttemptMs, found,
      scene.runs);
  return found == scene.runs && median <= kChangeToAnswerGoalMs;
}

// The time from the end of drawing |wanted| in strips, at a random moment after the request
// came, to the answer of a request with a budget that waits for it; the screen shows |other|
// before every run. False when a goal is missed or an answer is not the wanted picture.
bool StripsToAnswerFigure(CaptureScreenX11* service, Logger* logger, ScreenPainter* painter,
                          const RgbImage& wanted, const RgbImage& other, int runs) {
  LauncherScreenshotRequest request;
  request.add_knownmd5s(ImageMd5(wanted));
  request.set_knownmd5stimeoutms(5000);
  std::mt19937 random(11);
  std::vector<double> latencies;
  int found = 0;
  const int rounds = std::max(runs, 20);
  for (int i = 0; i < rounds; ++i) {
    painter->paint(other);
    const int delayMs = static_cast<int>(random() % 400);
    double drawnAt = 0;
    std::thread drawing([&] {
      usleep(static_cast<useconds_t>(delayMs) * 1000);
      painter->paintInStrips(wanted, kStripRows, 0);
      drawnAt = MonotonicMsFine();
    });
    LauncherScreenshotResponse response;
    service->capture(request, &response);
    const double answeredAt = MonotonicMsFine();
    drawing.join();
    logger->clearMessages();
    if (response.md5() == request.knownmd5s(0)) {
      ++found;
      latencies.push_back(answeredAt - drawnAt);
    }
  }
  const double median = Median(latencies);
  const double worst =
      latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  const bool met =
      found == rounds && median <= kStripsToAnswerMedianGoalMs && worst <= kStripsToAnswerMaxGoalMs;
  std::printf(
      "\nend of drawing in %d-row strips to answer within a budget (photo.png over text_page.png)\n"
      "  median %8.2f ms (goal <= %.0f ms: %s), worst %8.2f ms (goal <= %.0f ms: %s); %d of %d "
      "found\n",
      kStripRows, median, kStripsToAnswerMedianGoalMs, Verdict(median, kStripsToAnswerMedianGoalMs),
      worst, kStripsToAnswerMaxGoalMs, Verdict(worst, kStripsToAnswerMaxGoalMs), found, rounds);
  return met;
}

// A client that draws like a browser: the whole screen in strips, each flushed on its own, one
// frame after the other, with its own connection and a picture converted once.
class StripDrawer {
 public:
  StripDrawer(const std::string& displayName, const RgbImage& picture) {
    std::string error;
    if (painter_.open(displayName, &error)) converted_ = painter_.convert(picture);
  }

  bool ok() const { return converted_ != nullptr; }

  // Milliseconds of each frame drawn within |spanMs|.
  std::vector<double> drawFor(double spanMs) {
    std::vector<double> frames;
    const double end = MonotonicMsFine() + spanMs;
    while (MonotonicMsFine() < end) {
      const double start = MonotonicMsFine();
      painter_.drawInStrips(*converted_, kStripRows, 0);
      frames.push_back(MonotonicMsFine() - start);
    }
    return frames;
  }

 private:
  ScreenPainter painter_;
  ConvertedPicturePtr converted_;
};

// What holding the server through a grab costs a client that draws all the time: its frame
// times while screenshots run back to back, with grabs that hold the server and with grabs that
// do not, next to its frame time alone.
void HoldingServerCostFigure(CaptureScreenX11* service, Logger* logger,
                             const std::string& displayName, const RgbImage& picture) {
  StripDrawer drawer(displayName, picture);
  if (!drawer.ok()) return;
  LauncherScreenshotRequest request;
  request.add_knownmd5s(ImageMd5(picture));
  request.set_knownmd5stimeoutms(-1);
  LauncherScreenshotResponse first;
  service->capture(request, &first);
  logger->clearMessages();
  constexpr double kSpanMs = 3000;
  const std::vector<double> alone = drawer.drawFor(kSpanMs);
  struct Phase {
    bool hold;
    std::vector<double> frames;
    int requests = 0;
    int torn = 0;
  } phases[] = {{true, {}}, {false, {}}};
  for (Phase& phase : phases) {
    service->grabConnection()->setHoldServer(phase.hold);
    std::atomic<bool> stop{false};
    std::thread screenshots([&] {
      while (!stop) {
        LauncherScreenshotResponse response;
        service->capture(request, &response);
        ++phase.requests;
        if (response.md5() != request.knownmd5s(0)) ++phase.torn;
      }
    });
    phase.frames = drawer.drawFor(kSpanMs);
    stop = true;
    screenshots.join();
    logger->clearMessages();
  }
  service->grabConnection()->setHoldServer(true);
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  const double held = Median(phases[0].frames);
  const double free = Median(phases[1].frames);
  std::printf(
      "\nholding the server through a grab (a client drawing photo.png in %d-row strips, "
      "frame after frame)\n",
      kStripRows);
  std::printf("  frame alone:                      median %7.2f ms, worst %7.2f ms\n",
              Median(alone), worst(alone));
  std::printf(
      "  frame, screenshots holding server: median %7.2f ms, worst %7.2f ms (%d requests, %d not "
      "the picture)\n",
      held, worst(phases[0].frames), phases[0].requests, phases[0].torn);
  std::printf(
      "  frame, screenshots not holding:    median %7.2f ms, worst %7.2f ms (%d requests, %d not "
      "the picture)\n",
      free, worst(phases[1].frames), phases[1].requests, phases[1].torn);
  std::printf("  cost of holding: frame median %.3fx of the one without holding\n", held / free);
}

// The picture |name| of |dataDir|, which must be of the screen's size; null (with the reason
// printed) otherwise.
std::unique_ptr<RgbImage> LoadScreenPicture(const std::string& dataDir, const char* name) {
  std::string reason;
  std::unique_ptr<RgbImage> picture = LoadPng(dataDir + "/" + name, &reason);
  if (!picture) {
    std::fprintf(stderr, "screenshot_bench: %s\n", reason.c_str());
    return nullptr;
  }
  if (picture->width() != kWidth || picture->height() != kHeight) {
    std::fprintf(stderr, "screenshot_bench: %s is not %dx%d\n", name, kWidth, kHeight);
    return nullptr;
  }
  return picture;
}

// The figures of pictures drawn in strips: end of drawing to answer, and the cost of holding
// the server. False when a goal is missed; |*failed| when the pictures cannot be loaded.
bool StripFigures(const std::string& dataDir, CaptureScreenX11* service, Logger* logger,
                  ScreenPainter* painter, const std::string& displayName, int runs, bool* failed) {
  std::unique_ptr<RgbImage> text = LoadScreenPicture(dataDir, "text_page.png");
  std::unique_ptr<RgbImage> photo = LoadScreenPicture(dataDir, "photo.png");
  if (!text || !photo) {
    *failed = true;
    return false;
  }
  const bool met = StripsToAnswerFigure(service, logger, painter, *photo, *text, runs);
  HoldingServerCostFigure(service, logger, displayName, *photo);
  return met;
}

// Prints the peak memory of one screenshot with its PNG attached, the photo-like picture (the
// largest PNG) on the screen. False (with the reason printed) when the picture cannot be read.
bool PeakMemoryFigure(const std::string& dataDir, CaptureScreenX11* service, Logger* logger,
                      ScreenPainter* painter) {
  std::string reason;
  {
    std::unique_ptr<RgbImage> photo = LoadPng(dataDir + "/photo.png", &reason);
    if (!photo) {
      std::fprintf(stderr, "screenshot_bench: %s\n", reason.c_str());
      return false;
    }
    painter->paint(*photo);
  }
  long hwmBefore = 0;
  long rssBefore = 0;
  ReadMemory(&hwmBefore, &rssBefore);
  const bool reset = ResetPeakMemory();
  long hwmAfter = 0;
  long rssAfter = 0;
  {
    LauncherScreenshotRequest request;
    LauncherScreenshotResponse response;
    service->capture(request, &response);
    logger->clearMessages();
    ReadMemory(&hwmAfter, &rssAfter);
    std::printf("\npeak memory of one 1080p screenshot with PNG attached (photo.png, %zu bytes)\n",
                response.imagedata().size());
  }
  if (reset) {
    std::printf("  VmRSS before %ld KiB, VmHWM during %ld KiB: %+ld KiB for the screenshot\n",
                rssBefore, hwmAfter, hwmAfter - rssBefore);
  } else {
    std::printf("  VmHWM %ld KiB (peak of the whole run; /proc/self/clear_refs not writable)\n",
                hwmAfter);
  }
  std::printf("  (for scale: RGB picture %d KiB, 32-bit X image %d KiB)\n",
              kWidth * kHeight * 3 / 1024, kWidth * kHeight * 4 / 1024);

  return true;
}

// What every figure of the bench is given: the service on the bench's screen, a painter on it
// and the data.
struct Bench {
  std::string dataDir;
  std::string displayName;
  CaptureScreenX11* service;
  Logger* logger;
  ScreenPainter* painter;
  X11Capture* grabOnly;
  int runs;
};

// How a figure came out: its goals met, a goal missed, or the figure could not be taken.
enum class Outcome { kMet, kMissed, kFailed };

Outcome MetOrMissed(bool met) { return met ? Outcome::kMet : Outcome::kMissed; }

// What each figure of one picture on the screen is given.
struct PictureRun {
  const Bench& bench;
  const Scene& scene;
  const LauncherScreenshotRequest& knownRequest;  // a budget of 0 for the picture's digest
  bool text;                                      // a page of text rather than a photo
};

bool PngFigure(const PictureRun& run) {
  return PngFigures(run.scene, run.text ? kTextPngGoal : kPhotoPngGoal);
}

bool KnownDigestFigure(const PictureRun& run) { return KnownFigure(run.scene, run.knownRequest); }

bool UnchangedScreenFigure(const PictureRun& run) {
  return UnchangedFigure(run.scene, run.knownRequest);
}

// Timed on the text page only, against one attempt of a known-digest request on it.
bool ChangeFigure(const PictureRun& run) {
  if (run.scene.name != "text_page.png") return true;
  Touch(run.scene);
  LauncherScreenshotResponse response;
  const double start = MonotonicMsFine();
  run.bench.service->capture(run.knownRequest, &response);
  const double attemptMs = MonotonicMsFine() - start;
  run.bench.logger->clearMessages();
  return ChangeToAnswerFigure(run.scene, run.bench.displayName, attemptMs);
}

// The figures of one picture, in the order they print.
bool (*const kPictureFigures[])(const PictureRun&) = {PngFigure, KnownDigestFigure,
                                                      UnchangedScreenFigure, ChangeFigure};

// Paints |picture| and checks that the service sees it; then the parts (grab and MD5 alone)
// and every figure of kPictureFigures.
Outcome OnePictureFigures(const Bench& bench, const std::string& name, const RgbImage& picture,
                          bool text) {
  bench.painter->paint(picture);
  const std::string digest = ImageMd5(picture);
  LauncherScreenshotRequest knownRequest;
  knownRequest.add_knownmd5s(digest);
  knownRequest.set_knownmd5stimeoutms(0);
  LauncherScreenshotResponse check;
  bench.service->capture(knownRequest, &check);
  if (check.md5() != digest || check.has_imagedata()) {
    std::fprintf(stderr, "screenshot_bench: %s: the screen does not show the picture\n",
                 name.c_str());
    return Outcome::kFailed;
  }
  const PairTimes grab = MedianPair(
      bench.runs, [&] { bench.grabOnly->grab(); }, [&] { ImageMd5(picture); });
  std::printf("\n%s\n", name.c_str());
  std::printf("  parts: X11Capture::grab %.2f ms, ImageMd5 %.2f ms\n", grab.firstMs, grab.secondMs);
  const Scene scene{bench.service, bench.logger, bench.painter, &picture, name, bench.runs};
  const PictureRun run{bench, scene, knownRequest, text};
  bool met = true;
  for (bool (*figure)(const PictureRun&) : kPictureFigures) met = figure(run) && met;
  return MetOrMissed(met);
}

// The figures of each picture: two pages of text (one drawn here) and a photo.
Outcome PictureFigures(const Bench& bench) {
  struct BenchPicture {
    std::string name;
    std::unique_ptr<RgbImage> picture;
    bool text;
  };
  std::vector<BenchPicture> pictures;
  pictures.push_back({"text_page.png", LoadScreenPicture(bench.dataDir, "text_page.png"), true});
  pictures.push_back({"small text page (SmallTextPage)", SmallTextPage(kWidth, kHeight), true});
  pictures.push_back({"photo.png", LoadScreenPicture(bench.dataDir, "photo.png"), false});
  bool met = true;
  for (const BenchPicture& one : pictures) {
    if (!one.picture) return Outcome::kFailed;
    const Outcome outcome = OnePictureFigures(bench, one.name, *one.picture, one.text);
    if (outcome == Outcome::kFailed) return outcome;
    met = outcome == Outcome::kMet && met;
  }
  return MetOrMissed(met);
}

// Peak memory first, while the heap holds nothing from earlier screenshots.
Outcome PeakMemory(const Bench& bench) {
  return PeakMemoryFigure(bench.dataDir, bench.service, bench.logger, bench.painter)
             ? Outcome::kMet
             : Outcome::kFailed;
}

Outcome Strips(const Bench& bench) {
  bool failed = false;
  const bool met = StripFigures(bench.dataDir, bench.service, bench.logger, bench.painter,
                                bench.displayName, bench.runs, &failed);
  return failed ? Outcome::kFailed : MetOrMissed(met);
}

Outcome DeepScreen(const Bench& bench) {
  bool failed = false;
  const bool met = DeepScreenGrab(bench.dataDir, bench.displayName, bench.runs, &failed);
  return failed ? Outcome::kFailed : MetOrMissed(met);
}

// The bench's figures, in the order they print.
Outcome (*const kFigures[])(const Bench&) = {PeakMemory, PictureFigures, Strips, DeepScreen};

}  // namespace

int main(int argc, char** argv) {
  const std::string dataDir = argc > 1 ? argv[1] : RUVEX_BENCH_DATA_DIR;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

  std::string reason;
  if (!XvfbServer::Available(&reason)) {
    std::fprintf(stderr, "screenshot_bench: no Xvfb: %s\n", reason.c_str());
    return 1;
  }
  XvfbServer server;
  if (!server.start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", {}, &reason)) {
    std::fprintf(stderr, "screenshot_bench: Xvfb did not start: %s\n", reason.c_str());
    return 1;
  }

  Logger logger(WARNING, true);
  RunningLauncher launcher;
  LauncherBrowserControl browser(launcher);
  CaptureScreenX11 service(browser, server.displayName());
  ScreenPainter painter;
  if (!painter.open(server.displayName(), &reason)) {
    std::fprintf(stderr, "screenshot_bench: %s\n", reason.c_str());
    return 1;
  }
  std::unique_ptr<X11Capture> grabOnly = OpenGrabOrExit(server.displayName());

  std::printf("screenshot_bench: %dx%dx24 on Xvfb %s, median of %d runs\n", kWidth, kHeight,
              server.displayName().c_str(), runs);
  const Bench bench{dataDir,  server.displayName(), &service, &logger,
                    &painter, grabOnly.get(),       runs};
  bool allMet = true;
  for (Outcome (*figure)(const Bench&) : kFigures) {
    const Outcome outcome = figure(bench);
    if (outcome == Outcome::kFailed) return 1;
    allMet = outcome == Outcome::kMet && allMet;
  }
  std::printf("\n%s\n", allMet ? "all goals met" : "some goals missed");
  return 0;
}
