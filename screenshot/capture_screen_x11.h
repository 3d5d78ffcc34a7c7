#ifndef SCREENSHOT_CAPTURE_SCREEN_X11_H_
#define SCREENSHOT_CAPTURE_SCREEN_X11_H_

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "generated/launcher.pb.h"
#include "screenshot/browser_control.h"
#include "screenshot/capturescreen_interface.h"
#include "screenshot/parallel_png.h"
#include "screenshot/worker_thread.h"

class DamageTracker;
class GrabListener;
class SharedScreen;
class X11Capture;

// Answers the driver's screenshot requests from the X11 screen. A picture is identified by the
// MD5 digest text of its pixels: a digest the driver lists as known, or the digest of an
// all-white screen, is answered without the picture; any other picture is attached as PNG. With
// a time budget the screen is grabbed again until a known picture shows up or the budget is
// spent, after a wait of 500 ms (never longer than the budget has left, plus 1 ms) that ends
// early when the screen changes (attempts then at least 50 ms apart) or the driver goes away.
// Before every attempt the browser is asked whether it still runs, and it is stopped when the
// screen shows nothing but the X server's root background.
//
// Where the server has the DAMAGE extension, a screen on which nothing has been drawn since
// the last grab is not grabbed again: the attempt takes that grab's digest and picture (and its
// PNG, when it has one). Drawing that bypasses the server goes unreported, so a real grab is
// made after kMaxReusesInRow reuses in a row or kMaxReuseAgeMs after the last real grab, and a
// real grab that finds another picture although no damage was reported ends the reuse on that
// connection, with one warning.
//
// The browser control is borrowed and must outlive the service. The grab connection (with the
// damage watch) is opened by the first request, where a display that cannot be opened is
// reported to the unusable-display handler (the program ends there), and kept until destruction
// or until a request finds it lost (the server went away, or did not answer within
// kXServerTimeoutMs). That request opens new connections at once;
// while no server answers it is answered without a picture and with one warning that names the
// display, and the next request tries again. The blank digest follows the new screen's size.
class CaptureScreenX11 : public CapturescreenInterface {
 public:
  // Digest text of a screen that shows only the X server's root background.
  static constexpr const char* kXBackgroundMd5 = "0x5c3c14085b295a0ea203dfd3a6914616";
  // Pause between two grabs of a request with a time budget, unless the screen changes first.
  static constexpr int32_t kRecaptureDelayMs = 500;
  // Least time between the starts of two attempts whose wait ended by a change of the screen;
  // twice the cost of the last attempt when that is more (but never more than the pause).
  static constexpr int32_t kMinAttemptSpacingMs = 50;
  // Limits of the reuse of an unchanged screen.
  static constexpr int kMaxReusesInRow = 10;
  static constexpr int32_t kMaxReuseAgeMs = 5000;

  // Selects the display (|display|, the -display option, else $DISPLAY), learns the screen size
  // over a temporary connection and computes the digest of an all-white screen of that size.
  // When there is no display name or the display cannot be opened, unusableDisplay() says so.
  // |xBackgroundMd5| replaces the X background digest (tests only).
  CaptureScreenX11(BrowserControl& browser, const std::string& display,
                   const std::string& xBackgroundMd5 = kXBackgroundMd5);
  virtual ~CaptureScreenX11();
  CaptureScreenX11(const CaptureScreenX11&) = delete;
  CaptureScreenX11& operator=(const CaptureScreenX11&) = delete;

  // Fills |response| with the digest, the blank flag and, for a picture the driver needs, the
  // PNG. Always returns true; the outcome is told by the response fields and the log lines.
  bool capture(const LauncherScreenshotRequest& request,
               LauncherScreenshotResponse* response) override;
  // The driver's connection: its end cuts the wait of a budget short.
  void setDriverConnection(int fd) override { driverFd_ = fd; }
  bool driverGone() const override { return driverGone_; }

  // Why the service cannot work, as the text for standard error before the program ends with
  // exit status 1: no display name, or a display that cannot be opened. Empty when it can.
  const std::string& unusableDisplay() const { return unusableDisplay_; }
  // Called with that text when the first request finds that the display cannot be opened; the
  // program ends there. Without a handler the request is answered as when no server answers.
  void setUnusableDisplayHandler(std::function<void(const std::string&)> handler) {
    unusableDisplayHandler_ = std::move(handler);
  }

  const char* displayName() const { return displayName_.c_str(); }
  const std::string& blankMd5() const { return blankMd5_; }
  // The grab connection; null until the first request, and while no server answers.
  X11Capture* grabConnection() const { return grabber_.get(); }
  // The damage watch of the grab connection; null until the first request.
  DamageTracker* damageTracker() const { return damage_.get(); }
  // Real grabs made so far (reused screens not counted).
  uint64_t grabsMade() const { return grabsMade_; }
  // Whether an unchanged screen may still be reused on this connection.
  bool reuseEnabled() const { return reuseEnabled_; }
  // Threads of the PNG encoder (see ParallelPngEncoder::DefaultThreadCount); between requests.
  int pngThreads() const { return png_->threads(); }
  // How many of them the next encoding uses.
  int pngThreadsUsed() const { return png_->threadsForNext(); }
  void setPngThreads(int threads);
  // Told of every real grab from now on (null: none); borrowed, must outlive the service. Its
  // own whole pictures of the screen (GrabListener::sharedScreen) stand for a grab while
  // nothing has been drawn since it took them.
  void setGrabListener(GrabListener* listener);
  // Attempts answered with such a picture instead of a grab.
  uint64_t sharedScreensTaken() const { return sharedScreensTaken_; }

  // Milliseconds from |start| to |now|, rounded to the nearest and truncated toward zero as
  // the recapture loop counts them; values beyond the 32-bit range are clamped to it.
  static int32_t ElapsedMs(const timeval& start, const timeval& now);

 private:
  struct Call;
  struct LastGrab;

  // Opens the grab connection and its damage watch for the first request; a display that
  // cannot be opened goes to the unusable-display handler.
  void connectFirst();
  // One attempt's picture and digest: the last grab's when the screen is unchanged and the
  // limits allow, a real grab otherwise. Null when the grab failed (its error logged).
  RgbImage* takePicture(Call* call, std::string* digest);
  // The picture of a screen that has to be looked at anew: the listener's, when nothing has
  // been drawn since it took it, else a grab (then shared with the listener). Drawing was
  // reported after the monotonic time |drawnAfterMs| when |damaged|; all drawn before
  // |drawnBeforeMs| is in the picture.
  RgbImage* freshPicture(Call* call, bool damaged, int64_t drawnAfterMs, int64_t drawnBeforeMs,
                         std::string* digest);
  // Starts the PNG of |picture| beside its digest, for a request that will need it; the
  // outcome lands in |call|'s early PNG.
  void startEarlyPng(Call* call, RgbImage* picture);
  // One grab with its readers (the digest, and the PNG for a request that will need it).
  // |damaged| tells whether the server reported drawing since the last grab.
  RgbImage* grabWithReaders(Call* call, bool damaged, std::string* digest);
  // Whether the attempt may take the last grab's picture. Empties the damage reported so far
  // either way; |*damaged| tells whether there was any (true without the extension).
  bool mayReuse(bool* damaged);
  // The listener's picture of the screen, when nothing has been drawn since it was taken and
  // it has the screen's present size; null otherwise.
  // Its digest and, for a request that will need it, its PNG are made as for a grab. Drawing
  // is known to have been done after the monotonic time |drawnAfterMs|.
  RgbImage* takeSharedScreen(Call* call, int64_t drawnAfterMs, std::string* digest);
  // Hands the damage connection's watch to the listener's shared screen.
  void offerWatch();
  // Whether a connection (grab or damage) broke or stopped answering, or there is none.
  bool connectionLost() const;
  // Replaces both connections with new ones. False, with one WARNING naming the display, when
  // no server answers there.
  bool reconnect();
  // The blank digest for the screen size of |connection|, logged when it changes.
  void setBlankFor(const X11Capture& connection);
  // Whether |digest| is listed as known by a request with a time budget.
  static bool IsKnown(const LauncherScreenshotRequest& request, const std::string& digest);
  // After an attempt of a request with a budget: logs the budget line and tells whether
  // another attempt may follow.
  bool budgetAllowsAnother(Call* call);
  enum class WaitEnd { kNext, kShutdown, kDriverGone };
  // The pause before the next attempt, and what ended it.
  WaitEnd waitBeforeNextAttempt(const Call& call);
  // Encodes (or takes the encoding made already) and attaches the last picture.
  void attachPng(Call* call);

  // One attempt of a request, from the browser check to the digest's verdict. False when the
  // request ends with it.
  bool attempt(Call* call, int number);

  BrowserControl& browser_;
  std::string displayName_;
  std::string unusableDisplay_;
  std::function<void(const std::string&)> unusableDisplayHandler_;
  std::string blankMd5_;
  std::unique_ptr<X11Capture> grabber_;
  const std::string xBackgroundMd5_;
  std::unique_ptr<DamageTracker> damage_;
  std::unique_ptr<LastGrab> lastGrab_;
  bool reuseEnabled_ = true;
  bool everConnected_ = false;
  int driverFd_ = -1;
  bool driverGone_ = false;
  uint64_t grabsMade_ = 0;
  // Readers of the picture while it is being grabbed; idle between grabs.
  WorkerThread digester_;
  WorkerThread encoder_;
  // Encodes the PNG on the encoder's thread and its own helpers.
  std::unique_ptr<ParallelPngEncoder> png_;
  GrabListener* grabListener_ = nullptr;
  SharedScreen* sharedScreen_ = nullptr;
  // When the damage was last reset before a grab (MonotonicMs()).
  int64_t lastResetMs_ = 0;
  uint64_t sharedScreensTaken_ = 0;
};

#endif  // SCREENSHOT_CAPTURE_SCREEN_X11_H_
