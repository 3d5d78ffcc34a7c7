#ifndef SCREENSHOT_X11_CAPTURE_H_
#define SCREENSHOT_X11_CAPTURE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "screenshot/rgb_image.h"

// Xlib's connection type, declared as Xlib does so that this header does not bring in Xlib's
// macros (None, Bool, Status).
struct _XDisplay;
typedef struct _XDisplay Display;

// One connection to an X display and grabs of its default screen's root window. Owns the last
// grabbed picture: the pointer returned by grab() stays valid until the next grab() or the
// destruction of the X11Capture. Grabs go through MIT-SHM into a segment kept between grabs of
// the same size, with XGetImage as the fallback.
class X11Capture {
 public:
  // Opens |displayName|; when that fails writes "Unable to access DISPLAY %s!\n" to standard
  // error and ends the process with exit status 1.
  explicit X11Capture(const char* displayName);
  virtual ~X11Capture();
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  int32_t width() const;
  int32_t height() const;

  // Grabs the whole screen. Returns null when the server gave no image (an X error is caught
  // and logged at WARNING; the launcher goes on).
  RgbImage* grab();

  // Grabs with XGetImage from now on, as on a display without a usable MIT-SHM.
  void disableSharedMemory();
  // Whether the next grab tries MIT-SHM first. Turns false by itself when the extension is
  // missing or its segment cannot be shared with the server (a remote display).
  bool usesSharedMemory() const { return useShm_; }

  // The connection, for callers that need to talk to the same display.
  Display* display() const { return display_.get(); }

 private:
  struct DisplayCloser {
    void operator()(Display* display) const;
  };
  class SharedImage;

  // Null when MIT-SHM did not give an image; |*why| then says why.
  std::unique_ptr<RgbImage> grabShared(int width, int height, std::string* why);
  // Null when the server sent an error; |*why| then holds its text.
  std::unique_ptr<RgbImage> grabPlain(int width, int height, std::string* why);

  std::unique_ptr<Display, DisplayCloser> display_;
  int screenNumber_ = 0;
  std::unique_ptr<RgbImage> current_;
  unsigned long root_ = 0;  // Xlib's Window
  bool useShm_ = false;
  // Declared last so that it goes first, while the connection is still open.
  std::unique_ptr<SharedImage> shared_;
};

#endif  // SCREENSHOT_X11_CAPTURE_H_
