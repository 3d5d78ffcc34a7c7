#ifndef SCREENSHOT_X11_CAPTURE_H_
#define SCREENSHOT_X11_CAPTURE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "screenshot/rgb_image.h"

// Xlib's connection type, declared as Xlib does so that this header does not bring in Xlib's
// macros (None, Bool, Status).
// NOLINTNEXTLINE(bugprone-reserved-identifier): Xlib's own name, declared to keep Xlib.h out
struct _XDisplay;
typedef struct _XDisplay Display;

// One connection to an X display and grabs of its default screen's root window. Owns the last
// grabbed picture: the pointer returned by grab() stays valid until the next grab() or the
// destruction of the X11Capture. Grabs go through MIT-SHM into a segment kept between grabs of
// the same size, band by band so that readers can start on the top rows, with XGetImage of the
// whole screen as the fallback.
class X11Capture {
 public:
  // Rows per MIT-SHM request: small enough that readers start early, large enough that the
  // requests' round trips stay a small part of the grab.
  static constexpr int kBandRows = 64;
  // Rows of the first band: the readers wait for it before they can start at all.
  static constexpr int kFirstBandRows = 16;

  // Opens |displayName|: null when the display cannot be opened. A connection that breaks
  // later is told by connectionLost().
  static std::unique_ptr<X11Capture> Open(const char* displayName);
  // What the program writes to standard error, before it ends with exit status 1, when
  // |displayName| cannot be opened: "Unable to access DISPLAY <name>!\n".
  static std::string UnusableDisplayText(const std::string& displayName);
  virtual ~X11Capture();
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  int32_t width() const;
  int32_t height() const;

  // Grabs the whole screen: beginGrab(), fillGrab() and endGrab() in a row. Returns null when
  // the server gave no image (an X error is caught and logged at WARNING; the launcher goes on).
  RgbImage* grab();

  // A grab in three steps, for callers whose readers on other threads (ImageMd5, CompressPng)
  // consume the picture while it is being grabbed:
  //  - beginGrab() frees the previous picture and returns the new one, of the screen's size,
  //    with no row final yet; readers may start on it at once.
  //  - fillGrab() grabs the screen into it and publishes the rows band by band. It logs
  //    nothing, since a reader may log meanwhile. On an X error it abandons the picture, which
  //    releases the readers, and returns false.
  //  - endGrab(), once no reader uses the picture and no other thread logs, logs what fillGrab()
  //    had to report and returns the picture, or null (the picture freed) when the grab failed.
  RgbImage* beginGrab();
  bool fillGrab();
  RgbImage* endGrab();

  // The picture of the last grab that succeeded, as endGrab() returned it; null before the
  // first and after a failed one.
  RgbImage* lastPicture() const { return grabFailed_ ? nullptr : current_.get(); }
  // The same picture for a reader that keeps it beyond the next grab, on any thread: the next
  // grab then fills another buffer and leaves this one alone. Its pixels never change; only
  // its PNG encoding may still be added here. Its buffer, once the last reader lets it go,
  // comes back for a later grab.
  std::shared_ptr<RgbImage> sharedLastPicture() const { return grabFailed_ ? nullptr : current_; }

  // Grabs with XGetImage from now on, as on a display without a usable MIT-SHM.
  void disableSharedMemory();
  // Whether the next grab tries MIT-SHM first. Turns false by itself when the extension is
  // missing or its segment cannot be shared with the server (a remote display).
  bool usesSharedMemory() const { return useShm_; }

  // Whether MIT-SHM grabs send all their band requests at once (the default) or one band
  // after the other, each after the reply to the one before.
  void setBandsAtOnce(bool atOnce) { bandsAtOnce_ = atOnce; }
  bool bandsAtOnce() const { return bandsAtOnce_; }

  // Takes the connection for lost from now on, whatever it shows: the destructor then cuts it
  // instead of closing it with the server, which a stopped server would never answer.
  void giveUp() { lost_ = true; }
  // Whether the connection broke, or the server did not answer a grab within kXServerTimeoutMs
  // (a server that is stopped). A lost connection gives no more pictures; the caller opens a
  // new one.
  bool connectionLost() const;

  // Whether a grab in several requests holds the server from the first to the last (the
  // default), so that all of it shows one moment. Off only to measure what holding costs.
  void setHoldServer(bool hold) { holdServer_ = hold; }

  // The connection, for callers that need to talk to the same display.
  Display* display() const { return display_.get(); }

 private:
  struct DisplayCloser {
    void operator()(Display* display) const;
  };
  class SharedImage;
  // The pixel buffer of a picture let go by its last reader, for the next grab.
  struct SpareBuffer;

  // Takes an open connection (null for none).
  explicit X11Capture(Display* display);
  // A bounded round trip; false (and the connection lost, |*why| set) without an answer.
  bool serverAnswers(std::string* why);

  // Fill |picture| and publish its rows. False when MIT-SHM or the server failed; |*why| then
  // says why.
  bool grabShared(RgbImage* picture, std::string* why);
  bool grabPlain(RgbImage* picture, std::string* why);
  // Reads the screen's pixel format, with the colour map of a colour-mapped visual (one request
  // per grab, since colours may change between grabs). False when the server failed.
  bool readPixelFormat(std::string* why);

  std::unique_ptr<Display, DisplayCloser> display_;
  int screenNumber_ = 0;
  std::shared_ptr<RgbImage> current_;
  std::shared_ptr<SpareBuffer> spare_;
  unsigned long root_ = 0;  // Xlib's Window
  bool useShm_ = false;
  bool bandsAtOnce_ = true;
  bool lost_ = false;
  bool holdServer_ = true;
  // What the last fillGrab() has for endGrab() to log.
  bool grabFailed_ = false;
  std::string grabError_;
  std::string grabNote_;
  // How the screen's pixel values give colours; read at every grab.
  XPixelFormat format_;
  // Whether the one warning of this connection about a screen without colour conversion is out.
  bool warnedNoConversion_ = false;
  // Declared last so that it goes first, while the connection is still open.
  std::unique_ptr<SharedImage> shared_;
};

#endif  // SCREENSHOT_X11_CAPTURE_H_
