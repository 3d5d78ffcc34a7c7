#ifndef SCREENSHOT_X11_CAPTURE_H_
#define SCREENSHOT_X11_CAPTURE_H_

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "screenshot/rgb_image.h"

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
};

#endif  // SCREENSHOT_X11_CAPTURE_H_
