#include "record/area_grab.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "base/time_util.h"
#include "screenshot/x_wait.h"

AreaGrabber::AreaGrabber(Display* display) : display_(display) {
  if (display == nullptr) return;
  const int screen = DefaultScreen(display);
  const Visual* visual = DefaultVisual(display, screen);
  int formats = 0;
  XPixmapFormatValues* list = XListPixmapFormats(display, &formats);
  int bitsPerPixel = 0;
  for (int i = 0; i < formats; ++i) {
    if (list[i].depth == DefaultDepth(display, screen)) bitsPerPixel = list[i].bits_per_pixel;
  }
  if (list != nullptr) XFree(list);
  usable_ = visual != nullptr && bitsPerPixel == 32 && DefaultDepth(display, screen) >= 24 &&
            visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
            visual->blue_mask == 0xff;
  serverLsbFirst_ = ImageByteOrder(display) == LSBFirst;
  root_ = RootWindow(display, screen);
}

bool AreaGrabber::grab(int x, int y, int width, int height, std::vector<uint8_t>* rgb, bool* lost) {
  *lost = false;
  if (!usable_ || width <= 0 || height <= 0) return false;
  if (XConnectionBroken(display_) || XPeerEnded(display_)) {
    *lost = true;
    return false;
  }
  // What Xlib holds for the server goes first, so that the grab shows it.
  XFlush(display_);
  xcb_connection_t* connection = XGetXCBConnection(display_);
  const xcb_get_image_cookie_t cookie =
      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(root_),
                    static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height), ~0U);
  xcb_flush(connection);
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  const XWait wait =
      WaitForXReply(connection, cookie.sequence, MonotonicMs() + kXServerTimeoutMs, &reply, &error);
  if (wait != XWait::kAnswered) {
    *lost = true;
    return false;
  }
  if (reply == nullptr) {
    std::free(error);
    return false;
  }
  auto* image = static_cast<xcb_get_image_reply_t*>(reply);
  const uint8_t* data = xcb_get_image_data(image);
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  const bool whole = xcb_get_image_data_length(image) >= 0 &&
                     static_cast<size_t>(xcb_get_image_data_length(image)) >= pixels * 4;
  if (whole) {
    rgb->resize(pixels * 3);
    uint8_t* out = rgb->data();
    // Each pixel a 32-bit word 0x00RRGGBB in the server's byte order.
    const int r = serverLsbFirst_ ? 2 : 1;
    const int g = serverLsbFirst_ ? 1 : 2;
    const int b = serverLsbFirst_ ? 0 : 3;
    for (size_t i = 0; i < pixels; ++i) {
      out[i * 3] = data[i * 4 + r];
      out[i * 3 + 1] = data[i * 4 + g];
      out[i * 3 + 2] = data[i * 4 + b];
    }
  }
  std::free(reply);
  return whole;
}
