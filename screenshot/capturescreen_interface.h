#ifndef SCREENSHOT_CAPTURESCREEN_INTERFACE_H_
#define SCREENSHOT_CAPTURESCREEN_INTERFACE_H_

#include "generated/launcher.pb.h"

// Serves the driver's screenshot requests. Same calling contract as LauncherInterface: the
// caller owns both messages, the method fills the response (never its logmessages) and returns
// whether the request was served. Destroyed as its own type.
class CapturescreenInterface {
 public:
  virtual bool capture(const LauncherScreenshotRequest& request,
                       LauncherScreenshotResponse* response) = 0;

  // The descriptor of the driver's connection while there is one, -1 otherwise. A service that
  // waits within a request watches it for the connection's end only (never reads it) and then
  // ends the request at once.
  virtual void setDriverConnection(int /*fd*/) {}
  // Whether the last capture() ended because the driver's connection ended; its response is
  // then not sent and the connection is over.
  virtual bool driverGone() const { return false; }

 protected:
  ~CapturescreenInterface() = default;
};

#endif  // SCREENSHOT_CAPTURESCREEN_INTERFACE_H_
