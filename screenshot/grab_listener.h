#ifndef SCREENSHOT_GRAB_LISTENER_H_
#define SCREENSHOT_GRAB_LISTENER_H_

#include <cstdint>

class RgbImage;

// Told of every real grab of the screenshot service, so that another reader of the same screen
// (a recording) takes that picture instead of grabbing the screen once more.
class GrabListener {
 public:
  virtual ~GrabListener() = default;
  // Called on the screenshot service's thread right after a grab, with |picture| valid only
  // for the call. The picture shows everything the X server had drawn before the monotonic
  // time |drawnBeforeMs| (MonotonicMs()). Must return quickly and never block on a lock.
  virtual void shareGrab(const RgbImage& picture, int64_t drawnBeforeMs) = 0;
};

#endif  // SCREENSHOT_GRAB_LISTENER_H_
