#include "screenshot/shm_band_grab.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/time_util.h"
#include "logging/logger.h"
#include "screenshot/x_wait.h"

namespace {

std::string ErrorText(Display* display, const xcb_generic_error_t* error) {
  char text[256] = "";
  XGetErrorText(display, error->error_code, text, sizeof text);
  return std::string(text) + " (request " + IntToString(error->major_code) + "." +
         IntToString(error->minor_code) + ")";
}

}  // namespace

bool GrabSharedBandsAtOnce(Display* display, unsigned long root, const XImage* full,
                           uint32_t segment, int firstRows, int rows, const XPixelFormat& format,
                           RgbImage* picture, std::string* why, bool* lost, bool holdServer) {
  xcb_connection_t* connection = XGetXCBConnection(display);
  const int width = full->width;
  const int height = full->height;
  const size_t stride = static_cast<size_t>(full->bytes_per_line);
  struct Band {
    int y;
    int rows;
    xcb_shm_get_image_cookie_t cookie;
  };
  std::vector<Band> bands;
  // Whatever Xlib holds goes out before the band requests.
  XFlush(display);
  // The server is held from the first band to the last, so that no other client draws between
  // two bands and every band shows the same moment, as one request for the whole screen would.
  // The release goes out in the same flush as the grab, so the server is let go whatever the
  // replies say; the damage connection waits for nothing meanwhile (it is only used before and
  // after the grab), as its round trips would not be answered while the server is held.
  if (holdServer) xcb_grab_server(connection);
  for (int y = 0, n = firstRows; y < height; y += n, n = rows) {
    const int bandRows = std::min(n, height - y);
    const xcb_shm_get_image_cookie_t cookie = xcb_shm_get_image(
        connection, static_cast<xcb_drawable_t>(root), 0, static_cast<int16_t>(y),
        static_cast<uint16_t>(width), static_cast<uint16_t>(bandRows), ~0u,
        XCB_IMAGE_FORMAT_Z_PIXMAP, segment, static_cast<uint32_t>(static_cast<size_t>(y) * stride));
    bands.push_back({y, bandRows, cookie});
  }
  if (holdServer) xcb_ungrab_server(connection);
  xcb_flush(connection);

  bool ok = true;
  const int64_t deadline = MonotonicMs() + kXServerTimeoutMs;
  for (const Band& band : bands) {
    if (!ok) {
      xcb_discard_reply(connection, band.cookie.sequence);
      continue;
    }
    xcb_generic_error_t* error = nullptr;
    void* reply = nullptr;
    const XWait wait = WaitForXReply(connection, band.cookie.sequence, deadline, &reply, &error);
    if (wait != XWait::kAnswered || reply == nullptr) {
      if (wait != XWait::kAnswered) *lost = true;
      *why = wait == XWait::kTimeout ? "the X server did not answer"
             : error != nullptr      ? ErrorText(display, error)
                                     : "the connection to the X server broke";
      std::free(reply);
      std::free(error);
      ok = false;
      // The other replies are not waited for: the connection is given up.
      if (wait != XWait::kAnswered) break;
      continue;
    }
    std::free(reply);
    // The band as an image of its own: the screen-sized header cut down to its rows.
    XImage image = *full;
    image.height = band.rows;
    image.data = full->data + static_cast<size_t>(band.y) * stride;
    if (!picture->convertRows(&image, static_cast<uint64_t>(band.y), format)) {
      *why = "a band does not fit the picture";
      ok = false;
      continue;
    }
    picture->rows().publish(static_cast<uint64_t>(band.y) + band.rows);
  }
  return ok;
}
