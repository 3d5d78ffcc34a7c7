#ifndef SCREENSHOT_GRAB_LISTENER_H_
#define SCREENSHOT_GRAB_LISTENER_H_

#include <cstdint>
#include <memory>

class RgbImage;
class SharedScreen;

// Told of every real grab of the screenshot service, so that another reader of the same screen
// (a recording) takes that picture instead of grabbing the screen once more.
class GrabListener {
 public:
  virtual ~GrabListener() = default;
  // Called on the screenshot service's thread right after a grab. The picture shows everything
  // the X server had drawn before the monotonic time |drawnBeforeMs| (MonotonicMs()); its pixels
  // never change, and the listener may keep it as long as it likes and read it on any thread.
  // Must return at once: no copy, no wait on a lock (the screenshot is answered after it).
  virtual void shareGrab(std::shared_ptr<const RgbImage> picture, int64_t drawnBeforeMs) = 0;
  // Where the listener leaves its own whole pictures of the screen for the screenshot service
  // (null: it leaves none). Owned by the listener.
  virtual SharedScreen* sharedScreen() { return nullptr; }
};

#endif  // SCREENSHOT_GRAB_LISTENER_H_
