#include "screenshot/capture_screen_x11.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "logging/logger.h"
#include "protocol/shutdown.h"
#include "protocol/time_util.h"
#include "screenshot/md5.h"
#include "screenshot/rgb_image.h"
#include "screenshot/x11_capture.h"

namespace {

// What the digest comes out as when the library refuses MD5 (Md5Context logs a warning then).
constexpr const char kFailedMd5[] = "0x00000000000000000000000000000000";

// The outcome of a PNG encoding made alongside the grab.
struct EarlyPng {
  const RgbImage* image = nullptr;
  bool ok = false;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

}  // namespace

CaptureScreenX11::CaptureScreenX11(LauncherInterface& launcher, const Config& config,
                                   const std::string& xBackgroundMd5)
    : launcher_(launcher), config_(config), displayName_(nullptr), xBackgroundMd5_(xBackgroundMd5) {
  displayName_ = config_.display.empty() ? std::getenv("DISPLAY") : config_.display.c_str();
  if (displayName_ == nullptr) {
    std::fputs(
        "Unable to determine which X11 server to use.\n"
        "Add \"-display :X\", or set the DISPLAY environment variable.\n",
        stderr);
    std::exit(1);
  }

  // The size probe uses a connection of its own; grabs get theirs at the first request.
  X11Capture probe(displayName_);
  RgbImage white(static_cast<uint64_t>(probe.width()), static_cast<uint64_t>(probe.height()), 255);
  blankMd5_ = ImageMd5(white);
  // A digest that fails logs from the thread that computes it, which would overlap with the
  // encoder's logging; without MD5 every picture is simply encoded after its digest.
  encodeAlongsideDigest_ = blankMd5_ != kFailedMd5;
  Logger::instance()->log(FINE, "Blank screenshot has MD5: " + blankMd5_);
}

CaptureScreenX11::~CaptureScreenX11() = default;

int32_t CaptureScreenX11::ElapsedMs(const timeval& start, const timeval& now) {
  const double ms = static_cast<double>(now.tv_sec - start.tv_sec) * 1000 +
                    static_cast<double>(now.tv_usec - start.tv_usec) / 1000.0 + 0.5;
  // A clock step may throw the difference out of range; converting such a double is undefined.
  if (ms >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (ms <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(ms);
}

bool CaptureScreenX11::browserRunning() {
  LauncherStatusRequest request;
  LauncherStatusResponse response;
  const bool served = launcher_.status(request, &response);
  return served && response.has_status() && response.status() == LauncherStatusResponse::RUNNING;
}

bool CaptureScreenX11::capture(const LauncherScreenshotRequest& request,
                               LauncherScreenshotResponse* response) {
  Logger* logger = Logger::instance();
  if (!grabber_) grabber_ = std::make_unique<X11Capture>(displayName_);

  const bool hasBudget = request.has_knownmd5stimeoutms();
  timeval start;
  gettimeofday(&start, nullptr);

  bool known = false;
  bool blank = false;
  RgbImage* last = nullptr;
  EarlyPng early;

  for (;;) {
    if (!browserRunning()) {
      logger->log(FINE, "Appears that Ruvex is no longer running");
      break;
    }

    // The grab overlaps with its readers: the digest, and for a request without a time budget
    // (whose picture is needed unless it is blank) the PNG encoding, consume the picture's rows
    // on the worker threads while later rows are still being grabbed, so an attempt costs about
    // the longest of the three instead of their sum. The readers only read the picture (the
    // encoder writes nothing but the picture's own PngWriter). The grabber frees the previous
    // picture, so |last| follows every grab.
    RgbImage* picture = grabber_->beginGrab();
    std::string digest;
    const bool digesting = digester_.run([picture, &digest] { digest = ImageMd5(*picture); });
    if (!hasBudget && encodeAlongsideDigest_ && encoder_.run([picture, &early] {
          early.ok = CompressPng(picture, &early.data, &early.size);
        })) {
      early.image = picture;
    }
    grabber_->fillGrab();
    // The readers are done before the picture may be freed (a failed grab), and before this
    // thread logs again: the Logger takes no lock, and a reader logs on a libpng error or an
    // unavailable MD5.
    digester_.wait();
    encoder_.wait();
    last = grabber_->endGrab();
    if (last == nullptr) break;  // the X error has been logged; answered as "no picture"
    if (!digesting) digest = ImageMd5(*last);

    if (digest == xBackgroundMd5_) {
      logger->log(WARNING, "X Background detected!");
      LauncherStopRequest stopRequest;
      LauncherStatusResponse stopResponse;
      launcher_.stop(stopRequest, &stopResponse);
      break;
    }

    blank = digest == blankMd5_;
    response->set_blank(blank);
    response->set_md5(digest);
    logger->log(FINE, "Screenshot MD5: " + digest + " (size " +
                          IntToString(static_cast<int32_t>(last->width())) + "x" +
                          IntToString(static_cast<int32_t>(last->height())) + ")");

    if (blank) {
      logger->log(FINE, "Screenshot is blank.");
    } else {
      bool listed = false;
      if (hasBudget) {
        for (const std::string& knownMd5 : request.knownmd5s()) {
          if (knownMd5 == digest) {
            listed = true;
            break;
          }
        }
      }
      if (listed) {
        logger->log(FINE, "Screenshot is already in the database.");
        known = true;
        break;
      }
      logger->log(FINE, "Screenshot is unknown.");
    }

    if (!hasBudget) break;

    timeval now;
    gettimeofday(&now, nullptr);
    const int32_t elapsed = ElapsedMs(start, now);
    const int32_t budget = request.knownmd5stimeoutms();
    if (elapsed > budget) {
      logger->log(FINEST,
                  "Recapture timeout at " + IntToString(elapsed) + " > " + IntToString(budget));
      break;
    }
    logger->log(FINEST, "Sleeping for " + IntToString(kRecaptureDelayMs) +
                            " milliseconds to grab another screenshot. Time passed = " +
                            IntToString(elapsed) + ".");
    if (!SleepUnlessShutdown(kRecaptureDelayMs)) break;
  }

  if (known || blank) return true;

  const uint8_t* data = nullptr;
  size_t size = 0;
  bool encoded = false;
  if (last != nullptr) {
    if (early.image == last) {
      encoded = early.ok;
      data = early.data;
      size = early.size;
    } else {
      encoded = CompressPng(last, &data, &size);
    }
  }
  if (!encoded) {
    logger->log(WARNING, "Unable to compress PNG!");
    return true;
  }

  logger->log(FINE, "Screenshot is unknown, attaching to response.");
  response->set_format("png");
  response->set_width(static_cast<int32_t>(last->width()));
  response->set_height(static_cast<int32_t>(last->height()));
  response->set_imagedata(data, size);
  return true;
}
