#include "screenshot/capture_screen_x11.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "logging/logger.h"
#include "protocol/time_util.h"
#include "screenshot/md5.h"
#include "screenshot/rgb_image.h"
#include "screenshot/x11_capture.h"

namespace {

// What the digest comes out as when the library refuses MD5 (Md5Context logs a warning then).
constexpr const char kFailedMd5[] = "0x00000000000000000000000000000000";

// PNG encoding of one picture on a thread of its own, so that a request without a time budget
// (whose picture is needed unless it is blank) pays for the longer of digest and encoding
// instead of their sum. The picture is only read by both sides; the encoder writes nothing but
// the picture's own PngWriter. The Logger takes no lock and the encoder logs on a libpng
// error, so the other thread must not log until join(). Joined at the latest by the
// destructor.
class PngTask {
 public:
  PngTask() = default;
  ~PngTask() { join(); }
  PngTask(const PngTask&) = delete;
  PngTask& operator=(const PngTask&) = delete;

  // Starts encoding |image|. False when no thread could be made; the caller then encodes
  // later on its own thread.
  bool start(RgbImage* image) {
    image_ = image;
    running_ = pthread_create(&thread_, nullptr, &PngTask::run, this) == 0;
    if (!running_) image_ = nullptr;
    return running_;
  }

  void join() {
    if (!running_) return;
    pthread_join(thread_, nullptr);
    running_ = false;
  }

  // After join(): whether |image| was encoded here, and the outcome.
  bool encoded(const RgbImage* image) const { return image_ != nullptr && image_ == image; }
  bool ok() const { return ok_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  static void* run(void* self) {
    PngTask* task = static_cast<PngTask*>(self);
    task->ok_ = CompressPng(task->image_, &task->data_, &task->size_);
    return nullptr;
  }

  pthread_t thread_{};
  bool running_ = false;
  RgbImage* image_ = nullptr;
  bool ok_ = false;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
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
  PngTask png;

  for (;;) {
    if (!browserRunning()) {
      logger->log(FINE, "Appears that Ruvex is no longer running");
      break;
    }

    // The grabber frees the previous picture, so |last| follows every grab.
    last = grabber_->grab();
    if (last == nullptr) break;  // the X error has been logged; answered as "no picture"
    if (!hasBudget && encodeAlongsideDigest_) png.start(last);
    const std::string digest = ImageMd5(*last);
    png.join();  // before this thread logs again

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
    SleepMs(kRecaptureDelayMs);
  }

  if (known || blank) return true;

  const uint8_t* data = nullptr;
  size_t size = 0;
  bool encoded = false;
  if (last != nullptr) {
    if (png.encoded(last)) {
      encoded = png.ok();
      data = png.data();
      size = png.size();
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
