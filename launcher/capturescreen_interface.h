#ifndef LAUNCHER_CAPTURESCREEN_INTERFACE_H_
#define LAUNCHER_CAPTURESCREEN_INTERFACE_H_

#include "generated/launcher.pb.h"

// Serves the driver's screenshot requests. Same calling contract as LauncherInterface: the
// caller owns both messages, the method fills the response (never its logmessages) and returns
// whether the request was served. Destroyed as its own type.
class CapturescreenInterface {
 public:
  virtual bool capture(const LauncherScreenshotRequest& request,
                       LauncherScreenshotResponse* response) = 0;

 protected:
  ~CapturescreenInterface() = default;
};

#endif  // LAUNCHER_CAPTURESCREEN_INTERFACE_H_
