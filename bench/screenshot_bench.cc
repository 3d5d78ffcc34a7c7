// Times the screenshot service on a private 1920x1080x24 Xvfb showing realistic pictures (a page
// of text and a photo-like picture from bench/data), against the work it cannot avoid:
//   known digest:  capture() of a picture the driver knows, vs. OpenSSL's MD5 of its pixels;
//   PNG attached:  capture() of an unknown picture, vs. CompressPng of the same picture alone;
// and reports the peak resident memory of one 1080p screenshot with its PNG attached.
// Every figure is the median of several runs.
//
// Usage: screenshot_bench [data-directory] [runs]

#include <openssl/evp.h>
#include <png.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "generated/launcher.pb.h"
#include "launcher/config.h"
#include "launcher/launcher_interface.h"
#include "logging/logger.h"
#include "screenshot/capture_screen_x11.h"
#include "screenshot/md5.h"
#include "screenshot/png_writer.h"
#include "screenshot/rgb_image.h"
#include "screenshot/screen_painter.h"
#include "screenshot/x11_capture.h"
#include "screenshot/xvfb_server.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kMd5Goal = 1.15;
constexpr double kPngGoal = 1.1;

// A browser that is always running.
class RunningLauncher : public LauncherInterface {
 public:
  virtual ~RunningLauncher() = default;
  bool handshake(const LauncherHandshakeRequest&, LauncherHandshakeResponse*) override {
    return true;
  }
  bool start(const LauncherStartRequest&, LauncherStatusResponse*) override { return true; }
  bool stop(const LauncherStopRequest&, LauncherStatusResponse* response) override {
    response->set_status(LauncherStatusResponse::STOPPED);
    return true;
  }
  bool status(const LauncherStatusRequest&, LauncherStatusResponse* response) override {
    response->set_status(LauncherStatusResponse::RUNNING);
    return true;
  }
  void quitBrowser() override {}
};

double NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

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
    double start = NowMs();
    first();
    a.push_back(NowMs() - start);
    prepare();
    start = NowMs();
    second();
    b.push_back(NowMs() - start);
  }
  return {Median(a), Median(b)};
}

std::unique_ptr<RgbImage> LoadPng(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    *error = "cannot read " + path;
    return nullptr;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    *error = path + ": " + image.message;
    return nullptr;
  }
  image.format = PNG_FORMAT_RGB;
  auto picture = std::make_unique<RgbImage>(image.width, image.height, 0);
  if (picture->byteCount() != PNG_IMAGE_SIZE(image) ||
      !png_image_finish_read(&image, nullptr, picture->mutablePixels(), 0, nullptr)) {
    *error = path + ": " + image.message;
    png_image_free(&image);
    return nullptr;
  }
  return picture;
}

// VmHWM and VmRSS of this process in KiB, or -1.
void ReadMemory(long* hwmKb, long* rssKb) {
  *hwmKb = -1;
  *rssKb = -1;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) *hwmKb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.compare(0, 6, "VmRSS:") == 0) *rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
}

// Lowers VmHWM to the current VmRSS (Linux 4.0 and later).
bool ResetPeakMemory() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  clearRefs.flush();
  return static_cast<bool>(clearRefs);
}

const char* Verdict(double ratio, double goal) { return ratio <= goal ? "met" : "MISSED"; }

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
  Config config;
  config.display = server.displayName();
  RunningLauncher launcher;
  CaptureScreenX11 service(launcher, config);
  ScreenPainter painter;
  if (!painter.open(server.displayName(), &reason)) {
    std::fprintf(stderr, "screenshot_bench: %s\n", reason.c_str());
    return 1;
  }
  X11Capture grabOnly(server.displayName().c_str());

  std::printf("screenshot_bench: %dx%dx24 on Xvfb %s, median of %d runs\n", kWidth, kHeight,
              server.displayName().c_str(), runs);

  // Peak memory first, while the heap holds nothing from earlier screenshots: one screenshot
  // with its PNG attached, the photo-like picture (the largest PNG) on the screen.
  {
    std::unique_ptr<RgbImage> photo = LoadPng(dataDir + "/photo.png", &reason);
    if (!photo) {
      std::fprintf(stderr, "screenshot_bench: %s\n", reason.c_str());
      return 1;
    }
    painter.paint(*photo);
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
    service.capture(request, &response);
    logger.clearMessages();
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

  bool allMet = true;
  const char* const names[] = {"text_page.png", "photo.png"};
  for (const char* name : names) {
    std::unique_ptr<RgbImage> picture = LoadPng(dataDir + "/" + name, &reason);
    if (!picture) {
      std::fprintf(stderr, "screenshot_bench: %s\n", reason.c_str());
      return 1;
    }
    if (picture->width() != kWidth || picture->height() != kHeight) {
      std::fprintf(stderr, "screenshot_bench: %s is not %dx%d\n", name, kWidth, kHeight);
      return 1;
    }
    painter.paint(*picture);
    const std::string digest = ImageMd5(*picture);

    LauncherScreenshotRequest knownRequest;
    knownRequest.add_knownmd5s(digest);
    knownRequest.set_knownmd5stimeoutms(0);
    LauncherScreenshotResponse check;
    service.capture(knownRequest, &check);
    if (check.md5() != digest || check.has_imagedata()) {
      std::fprintf(stderr, "screenshot_bench: %s: the screen does not show the picture\n", name);
      return 1;
    }
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5Length = 0;
    const PairTimes known = MedianPair(
        runs,
        [&] {
          LauncherScreenshotResponse response;
          service.capture(knownRequest, &response);
          logger.clearMessages();
        },
        [&] {
          EVP_Digest(picture->pixels(), picture->byteCount(), md5, &md5Length, EVP_md5(), nullptr);
        });
    const PairTimes grab = MedianPair(
        runs, [&] { grabOnly.grab(); }, [&] { ImageMd5(*picture); });

    LauncherScreenshotRequest unknownRequest;
    size_t pngBytes = 0;
    // CompressPng encodes a picture once, so every encode gets a fresh copy (not timed).
    std::unique_ptr<RgbImage> copy;
    const PairTimes png = MedianPair(
        runs,
        [&] {
          LauncherScreenshotResponse response;
          service.capture(unknownRequest, &response);
          pngBytes = response.imagedata().size();
          logger.clearMessages();
        },
        [&] {
          const uint8_t* data = nullptr;
          size_t size = 0;
          CompressPng(copy.get(), &data, &size);
        },
        [&] {
          copy = std::make_unique<RgbImage>(kWidth, kHeight, 0);
          std::memcpy(copy->mutablePixels(), picture->pixels(), picture->byteCount());
        });
    if (pngBytes == 0) {
      std::fprintf(stderr, "screenshot_bench: %s: no PNG attached\n", name);
      return 1;
    }

    const double md5Ratio = known.firstMs / known.secondMs;
    const double pngRatio = png.firstMs / png.secondMs;
    allMet = allMet && md5Ratio <= kMd5Goal && pngRatio <= kPngGoal;
    std::printf("\n%s (PNG of the screen: %zu bytes)\n", name, pngBytes);
    std::printf("  parts: X11Capture::grab %.2f ms, ImageMd5 %.2f ms\n", grab.firstMs,
                grab.secondMs);
    std::printf("  known digest: capture()          %8.2f ms\n", known.firstMs);
    std::printf("                OpenSSL MD5        %8.2f ms   ratio %.3f (goal <= %.2f: %s)\n",
                known.secondMs, md5Ratio, kMd5Goal, Verdict(md5Ratio, kMd5Goal));
    std::printf("  PNG attached: capture()          %8.2f ms\n", png.firstMs);
    std::printf("                CompressPng alone  %8.2f ms   ratio %.3f (goal <= %.2f: %s)\n",
                png.secondMs, pngRatio, kPngGoal, Verdict(pngRatio, kPngGoal));
  }
  std::printf("\n%s\n", allMet ? "all goals met" : "some goals missed");
  return 0;
}
