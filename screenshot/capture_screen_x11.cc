#include "screenshot/capture_screen_x11.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/shutdown.h"
#include "base/time_util.h"
#include "logging/logger.h"
#include "screenshot/damage_tracker.h"
#include "screenshot/deferred_log.h"
#include "screenshot/grab_listener.h"
#include "screenshot/md5.h"
#include "screenshot/parallel_png.h"
#include "screenshot/png_writer.h"
#include "screenshot/rgb_image.h"
#include "screenshot/shared_screen.h"
#include "screenshot/x11_capture.h"
#include "screenshot/x_wait.h"

// The PNG of a picture, once encoded, with what its encoder had to say.
struct PngOutcome {
  const RgbImage* image = nullptr;
  bool ok = false;
  const uint8_t* data = nullptr;
  size_t size = 0;
  DeferredLog log;
};

// The last real grab of the connection, for attempts on a screen that has not changed since.
struct CaptureScreenX11::LastGrab {
  RgbImage* picture = nullptr;
  // Held when the picture is another reader's (SharedScreen), not the grab connection's.
  std::shared_ptr<RgbImage> held;
  std::string digest;
  int64_t grabbedAtMs = 0;
  int reusesInRow = 0;
  PngOutcome png;
};

// What one capture() call carries from attempt to attempt.
struct CaptureScreenX11::Call {
  Call(const LauncherScreenshotRequest& r, LauncherScreenshotResponse* out)
      : request(r), response(out), hasBudget(r.has_knownmd5stimeoutms()) {}

  const LauncherScreenshotRequest& request;
  LauncherScreenshotResponse* response;
  const bool hasBudget;
  timeval start{};
  bool known = false;
  bool blank = false;
  RgbImage* last = nullptr;
  // The PNG made alongside the last real grab, when the request needs one.
  PngOutcome early;
  int64_t attemptStartMs = 0;
  int64_t attemptCostMs = 0;
  // The wait before the next attempt, as the budget allows.
  int32_t waitMs = kRecaptureDelayMs;
};

CaptureScreenX11::CaptureScreenX11(BrowserControl& browser, const std::string& display,
                                   const std::string& xBackgroundMd5)
    : browser_(browser),
      xBackgroundMd5_(xBackgroundMd5),
      png_(std::make_unique<ParallelPngEncoder>()) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr) {
    unusableDisplay_ =
        "Unable to determine which X11 server to use.\n"
        "Add \"-display :X\", or set the DISPLAY environment variable.\n";
    return;
  }
  displayName_ = name;

  // The size probe uses a connection of its own; grabs get theirs at the first request.
  std::unique_ptr<X11Capture> probe = X11Capture::Open(displayName_.c_str());
  if (probe == nullptr) {
    unusableDisplay_ = X11Capture::UnusableDisplayText(displayName_);
    return;
  }
  setBlankFor(*probe);
}

void CaptureScreenX11::setBlankFor(const X11Capture& connection) {
  RgbImage white(static_cast<uint64_t>(std::max(0, connection.width())),
                 static_cast<uint64_t>(std::max(0, connection.height())), 255);
  const std::string blank = ImageMd5(white);
  if (blank == blankMd5_) return;
  blankMd5_ = blank;
  Logger::instance()->log(FINE, "Blank screenshot has MD5: " + blankMd5_);
}

bool CaptureScreenX11::connectionLost() const {
  return grabber_ == nullptr || grabber_->connectionLost() ||
         (damage_ != nullptr && damage_->lost());
}

bool CaptureScreenX11::reconnect() {
  // Both connections go, cut first so that closing them never waits for the server; the
  // pictures of the old connection go with it.
  // One of them found the server gone or stopped; the other, that has not asked it since, would
  // wait for it when it closes.
  if (damage_ != nullptr) damage_->giveUp();
  if (grabber_ != nullptr) grabber_->giveUp();
  lastGrab_.reset();
  damage_.reset();
  grabber_.reset();
  offerWatch();  // none while there is no connection
  // A server that is alive but stopped would keep XOpenDisplay waiting for good.
  if (LocalXServerAnswers(displayName_.c_str(), kXServerTimeoutMs)) {
    grabber_ = X11Capture::Open(displayName_.c_str());
  }
  if (grabber_ == nullptr) {
    Logger::instance()->log(
        WARNING, "No X server answers on display " + displayName_ + "; no screenshot taken");
    return false;
  }
  damage_ = std::make_unique<DamageTracker>(displayName_.c_str());
  offerWatch();
  reuseEnabled_ = true;
  Logger::instance()->log(FINE, "Connected again to the X server on display " + displayName_);
  // The new server's screen may have another size.
  setBlankFor(*grabber_);
  return true;
}

CaptureScreenX11::~CaptureScreenX11() = default;

void CaptureScreenX11::setPngThreads(int threads) {
  png_ = std::make_unique<ParallelPngEncoder>(threads);
}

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

bool CaptureScreenX11::mayReuse(bool* damaged) {
  // One round trip serves both answers: emptying the damage tells whether there was any, and
  // leaves the next grab to show everything reported up to here.
  *damaged = damage_ == nullptr || damage_->reset();
  if (*damaged || !reuseEnabled_ || lastGrab_ == nullptr || lastGrab_->picture == nullptr) {
    return false;
  }
  if (!damage_->active()) return false;
  // The connection's picture must still be that grab's, of the screen's present size.
  RgbImage* picture = lastGrab_->held != nullptr ? lastGrab_->held.get() : grabber_->lastPicture();
  if (picture != lastGrab_->picture ||
      picture->width() != static_cast<uint64_t>(std::max(0, grabber_->width())) ||
      picture->height() != static_cast<uint64_t>(std::max(0, grabber_->height()))) {
    return false;
  }
  if (lastGrab_->reusesInRow >= kMaxReusesInRow) return false;
  return MonotonicMs() - lastGrab_->grabbedAtMs < kMaxReuseAgeMs;
}

RgbImage* CaptureScreenX11::takePicture(Call* call, std::string* digest) {
  // A connection found lost, before or during the attempt, is replaced at once, once per
  // attempt: a server that has been restarted answers this very request. One that stopped
  // answering has cost the attempt a bounded wait already, and is asked again by the next one.
  const int64_t began = MonotonicMs();
  bool reopened = false;
  for (;;) {
    if (connectionLost()) {
      if (reopened || MonotonicMs() - began >= kXServerTimeoutMs / 2 || !reconnect()) break;
      reopened = true;
    }
    bool damaged = true;
    // Before the damage reset that precedes the grab: all drawn before it is in the picture.
    const int64_t drawnBeforeMs = MonotonicMs();
    // Drawing that this reset reports was done after the last one began.
    const int64_t drawnAfterMs = lastResetMs_;
    lastResetMs_ = drawnBeforeMs;
    if (mayReuse(&damaged)) {
      ++lastGrab_->reusesInRow;
      *digest = lastGrab_->digest;
      return lastGrab_->picture;
    }
    if (connectionLost()) continue;
    RgbImage* picture = freshPicture(call, damaged, drawnAfterMs, drawnBeforeMs, digest);
    if (picture != nullptr || !connectionLost()) return picture;
  }
  if (grabber_ != nullptr) {
    Logger::instance()->log(WARNING, "The X server on display " + displayName_ +
                                         " does not answer; no screenshot taken");
  }
  return nullptr;
}

RgbImage* CaptureScreenX11::freshPicture(Call* call, bool damaged, int64_t drawnAfterMs,
                                         int64_t drawnBeforeMs, std::string* digest) {
  // Where the reuse limits called for a grab, they call for the service's own.
  if (damaged || lastGrab_ == nullptr) {
    RgbImage* shared =
        takeSharedScreen(call, damaged ? drawnAfterMs : SharedScreen::kNoDrawingKnown, digest);
    if (shared != nullptr) return shared;
  }
  RgbImage* picture = grabWithReaders(call, damaged, digest);
  if (picture != nullptr && grabListener_ != nullptr) {
    grabListener_->shareGrab(grabber_->sharedLastPicture(), drawnBeforeMs);
  }
  return picture;
}

void CaptureScreenX11::startEarlyPng(Call* call, RgbImage* picture) {
  PngOutcome& early = call->early;
  early.image = nullptr;
  early.log.clear();
  if (!call->hasBudget && encoder_.run([this, picture, &early] {
        early.ok = CompressPngParallel(picture, png_.get(), &early.data, &early.size, &early.log);
      })) {
    early.image = picture;
  }
}

RgbImage* CaptureScreenX11::grabWithReaders(Call* call, bool damaged, std::string* digest) {
  const bool comparable = reuseEnabled_ && lastGrab_ != nullptr && lastGrab_->picture != nullptr &&
                          damage_ != nullptr && damage_->active();
  const std::string previousDigest = comparable ? lastGrab_->digest : std::string();
  lastGrab_.reset();  // the grab frees the picture it refers to

  // The grab overlaps with its readers: the digest, and for a request without a time budget
  // (whose picture is needed unless it is blank) the PNG encoding, consume the picture's rows
  // on the worker threads while later rows are still being grabbed, so an attempt costs about
  // the longest of them instead of their sum. The readers only read the picture (the encoder
  // writes nothing but the picture's own PngWriter) and log nothing: what they have to say is
  // logged here, in the order the request's steps come in.
  RgbImage* picture = grabber_->beginGrab();
  ++grabsMade_;
  DeferredLog digestLog;
  double digestMs = 0;
  const bool digesting = digester_.run([picture, digest, &digestLog, &digestMs] {
    const double begin = MonotonicMsFine();
    *digest = ImageMd5(*picture, &digestLog);
    digestMs = MonotonicMsFine() - begin;
  });
  startEarlyPng(call, picture);
  grabber_->fillGrab();
  // The readers are done before the picture may be freed (a failed grab).
  digester_.wait();
  encoder_.wait();
  RgbImage* grabbed = grabber_->endGrab();
  if (grabbed == nullptr) {
    call->early.image = nullptr;
    return nullptr;  // the X error has been logged; answered as "no picture"
  }
  if (digesting) {
    digestLog.flush();
    // An encoding that takes no longer than the digest costs the answer nothing; threads
    // beyond that only take cores from the browser.
    png_->setTimeGoalMs(std::max(1.0, digestMs));
  } else {
    *digest = ImageMd5(*grabbed);
  }

  lastGrab_ = std::make_unique<LastGrab>();
  lastGrab_->picture = grabbed;
  lastGrab_->digest = *digest;
  lastGrab_->grabbedAtMs = MonotonicMs();
  if (comparable && !damaged && *digest != previousDigest) {
    Logger::instance()->log(WARNING,
                            "Screen changed without a damage report; unchanged screens are "
                            "grabbed again from now on");
    reuseEnabled_ = false;
    offerWatch();
  }
  return grabbed;
}

bool CaptureScreenX11::IsKnown(const LauncherScreenshotRequest& request,
                               const std::string& digest) {
  if (!request.has_knownmd5stimeoutms()) return false;
  for (const std::string& knownMd5 : request.knownmd5s()) {
    if (knownMd5 == digest) return true;
  }
  return false;
}

bool CaptureScreenX11::budgetAllowsAnother(Call* call) {
  Logger* logger = Logger::instance();
  timeval now;
  gettimeofday(&now, nullptr);
  const int32_t elapsed = ElapsedMs(call->start, now);
  const int32_t budget = call->request.knownmd5stimeoutms();
  if (elapsed > budget) {
    logger->log(FINEST,
                "Recapture timeout at " + IntToString(elapsed) + " > " + IntToString(budget));
    return false;
  }
  // No longer than the budget has left, and one millisecond more so that the attempt after
  // the wait comes when the budget is spent: a still screen costs an attempt under a
  // millisecond, and a full pause after it would make the request outlast its budget by 500.
  call->waitMs = static_cast<int32_t>(
      std::min<int64_t>(kRecaptureDelayMs, static_cast<int64_t>(budget) - elapsed + 1));
  logger->log(FINEST, "Sleeping for " + IntToString(call->waitMs) +
                          " milliseconds to grab another screenshot. Time passed = " +
                          IntToString(elapsed) + ".");
  return true;
}

CaptureScreenX11::WaitEnd CaptureScreenX11::waitBeforeNextAttempt(const Call& call) {
  const int64_t waitStart = MonotonicMs();
  if (damage_ == nullptr) {
    // No connection (the server did not answer): a plain pause that the driver and a shutdown
    // still cut short.
    pollfd fds[2] = {{ShutdownFd(), POLLIN, 0}, {driverFd_, POLLRDHUP, 0}};
    int64_t left = call.waitMs;
    while (left > 0) {
      const int ready = poll(fds, 2, static_cast<int>(left));
      if (ShutdownRequested()) return WaitEnd::kShutdown;
      if (ready > 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return WaitEnd::kDriverGone;
      }
      left = waitStart + call.waitMs - MonotonicMs();
    }
    return WaitEnd::kNext;
  }
  const DamageTracker::Wake wake = damage_->waitForChange(call.waitMs, driverFd_);
  if (wake == DamageTracker::Wake::kShutdown) return WaitEnd::kShutdown;
  if (wake == DamageTracker::Wake::kPeerGone) return WaitEnd::kDriverGone;
  if (wake == DamageTracker::Wake::kTimeout || wake == DamageTracker::Wake::kLost) {
    return WaitEnd::kNext;
  }
  // A screen that changes all the time must not keep a core busy: the next attempt starts no
  // sooner than the spacing after the last one, and no later than the full pause would have.
  const int64_t spacing = std::max<int64_t>(kMinAttemptSpacingMs, 2 * call.attemptCostMs);
  const int64_t earliest = std::min(call.attemptStartMs + spacing, waitStart + call.waitMs);
  const int64_t now = MonotonicMs();
  if (now < earliest && !SleepUnlessShutdown(static_cast<int32_t>(earliest - now))) {
    return WaitEnd::kShutdown;
  }
  Logger::instance()->log(FINEST, "The screen changed; the wait ended after " +
                                      IntToString(static_cast<int32_t>(MonotonicMs() - waitStart)) +
                                      " milliseconds.");
  return WaitEnd::kNext;
}

void CaptureScreenX11::attachPng(Call* call) {
  Logger* logger = Logger::instance();
  RgbImage* last = call->last;
  PngOutcome* png = nullptr;
  if (last != nullptr) {
    if (call->early.image == last) {
      png = &call->early;
    } else if (lastGrab_ != nullptr && lastGrab_->picture == last && lastGrab_->png.image == last) {
      png = &lastGrab_->png;  // a reused screen that was encoded before
    } else {
      png = &call->early;
      png->image = last;
      png->log.clear();
      png->ok = CompressPngParallel(last, png_.get(), &png->data, &png->size, &png->log);
    }
    png->log.flush();
    // The encoding stays with the picture for a later request on an unchanged screen.
    if (lastGrab_ != nullptr && lastGrab_->picture == last && png != &lastGrab_->png) {
      lastGrab_->png.image = last;
      lastGrab_->png.ok = png->ok;
      lastGrab_->png.data = png->data;
      lastGrab_->png.size = png->size;
    }
  }
  if (png == nullptr || !png->ok) {
    logger->log(WARNING, "Unable to compress PNG!");
    return;
  }
  logger->log(FINE, "Screenshot is unknown, attaching to response.");
  LauncherScreenshotResponse* response = call->response;
  response->set_format("png");
  response->set_width(static_cast<int32_t>(last->width()));
  response->set_height(static_cast<int32_t>(last->height()));
  response->set_imagedata(png->data, png->size);
}

void CaptureScreenX11::connectFirst() {
  everConnected_ = true;
  grabber_ = X11Capture::Open(displayName_.c_str());
  if (grabber_ == nullptr) {
    // As at start-up: the program ends in the handler. A handler that returns leaves the
    // request (and the next ones) to the path of a server that does not answer.
    if (unusableDisplayHandler_) {
      unusableDisplayHandler_(X11Capture::UnusableDisplayText(displayName_));
    }
    return;
  }
  damage_ = std::make_unique<DamageTracker>(displayName_.c_str());
  offerWatch();
}

void CaptureScreenX11::setGrabListener(GrabListener* listener) {
  if (sharedScreen_ != nullptr) sharedScreen_->setWatch(0);
  grabListener_ = listener;
  sharedScreen_ = listener != nullptr ? listener->sharedScreen() : nullptr;
  offerWatch();
}

void CaptureScreenX11::offerWatch() {
  if (sharedScreen_ == nullptr) return;
  sharedScreen_->setWatch(damage_ != nullptr && reuseEnabled_ ? damage_->openWatch() : 0);
}

RgbImage* CaptureScreenX11::takeSharedScreen(Call* call, int64_t drawnAfterMs,
                                             std::string* digest) {
  if (sharedScreen_ == nullptr || damage_ == nullptr || !damage_->active() || !reuseEnabled_) {
    return nullptr;
  }
  DamageTracker* damage = damage_.get();
  std::shared_ptr<RgbImage> picture = sharedScreen_->takeIfUnchanged(
      [damage](uint32_t) {
        bool drawn = true;
        if (!damage->readWatch(&drawn)) return SharedScreen::Watch::kFailed;
        return drawn ? SharedScreen::Watch::kDrawn : SharedScreen::Watch::kEmpty;
      },
      drawnAfterMs);
  if (picture == nullptr ||
      picture->width() != static_cast<uint64_t>(std::max(0, grabber_->width())) ||
      picture->height() != static_cast<uint64_t>(std::max(0, grabber_->height()))) {
    return nullptr;
  }
  // The readers of a grab, side by side as with a grab: the digest, and the PNG for a request
  // that will need it.
  RgbImage* shared = picture.get();
  DeferredLog digestLog;
  const bool digesting =
      digester_.run([shared, digest, &digestLog] { *digest = ImageMd5(*shared, &digestLog); });
  startEarlyPng(call, shared);
  digester_.wait();
  encoder_.wait();
  if (digesting) {
    digestLog.flush();
  } else {
    *digest = ImageMd5(*shared);
  }
  // The screen as it is now, as the last grab of this connection from now on.
  lastGrab_ = std::make_unique<LastGrab>();
  lastGrab_->picture = shared;
  lastGrab_->held = std::move(picture);
  lastGrab_->digest = *digest;
  lastGrab_->grabbedAtMs = MonotonicMs();
  ++sharedScreensTaken_;
  return shared;
}

bool CaptureScreenX11::attempt(Call* call, int number) {
  Logger* logger = Logger::instance();
  if (number > 0 && ShutdownRequested()) {
    logger->log(FINEST, "Recapture stopped: the launcher is shutting down.");
    return false;
  }
  if (!browser_.browserRunning()) {
    logger->log(FINE, "Appears that Ruvex is no longer running");
    return false;
  }

  call->attemptStartMs = MonotonicMs();
  std::string digest;
  call->last = takePicture(call, &digest);
  if (call->last == nullptr) return false;

  if (digest == xBackgroundMd5_) {
    logger->log(WARNING, "X Background detected!");
    browser_.stopBrowser();
    return false;
  }

  LauncherScreenshotResponse* response = call->response;
  call->blank = digest == blankMd5_;
  response->set_blank(call->blank);
  response->set_md5(digest);
  logger->log(FINE, "Screenshot MD5: " + digest + " (size " +
                        IntToString(static_cast<int32_t>(call->last->width())) + "x" +
                        IntToString(static_cast<int32_t>(call->last->height())) + ")");
  if (call->blank) {
    logger->log(FINE, "Screenshot is blank.");
  } else if (IsKnown(call->request, digest)) {
    logger->log(FINE, "Screenshot is already in the database.");
    call->known = true;
    return false;
  } else {
    logger->log(FINE, "Screenshot is unknown.");
  }
  return true;
}

bool CaptureScreenX11::capture(const LauncherScreenshotRequest& request,
                               LauncherScreenshotResponse* response) {
  Logger* logger = Logger::instance();
  if (!grabber_ && !everConnected_) connectFirst();

  Call call(request, response);
  gettimeofday(&call.start, nullptr);
  if (sharedScreen_ != nullptr) sharedScreen_->requestServed(MonotonicMs());
  driverGone_ = false;

  for (int number = 0; attempt(&call, number); ++number) {
    if (!call.hasBudget || !budgetAllowsAnother(&call)) break;
    call.attemptCostMs = MonotonicMs() - call.attemptStartMs;
    const WaitEnd end = waitBeforeNextAttempt(call);
    if (end == WaitEnd::kShutdown) {
      logger->log(FINEST, "Recapture stopped: the launcher is shutting down.");
      break;
    }
    if (end == WaitEnd::kDriverGone) {
      logger->log(FINEST, "Recapture stopped: the driver has gone.");
      driverGone_ = true;
      break;
    }
  }

  if (call.known || call.blank) return true;
  attachPng(&call);
  return true;
}
