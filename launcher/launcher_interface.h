#ifndef LAUNCHER_LAUNCHER_INTERFACE_H_
#define LAUNCHER_LAUNCHER_INTERFACE_H_

#include "generated/launcher.pb.h"

// Serves the driver's handshake, start, stop and status requests, and stops the browser when a
// driver connection ends.
//
// Contract for every method: the caller owns the request (read only) and a new, empty response
// of the named class; the method fills the response as far as the outcome requires, never
// touches its logmessages field, and returns whether the request was served. All calls are
// made on the launcher's main thread, one at a time, and may block as long as their work takes.
//
// The implementation is destroyed as its own type, so there is no virtual destructor here.
class LauncherInterface {
 public:
  virtual bool handshake(const LauncherHandshakeRequest& request,
                         LauncherHandshakeResponse* response) = 0;
  virtual bool start(const LauncherStartRequest& request, LauncherStatusResponse* response) = 0;
  virtual bool stop(const LauncherStopRequest& request, LauncherStatusResponse* response) = 0;
  virtual bool status(const LauncherStatusRequest& request, LauncherStatusResponse* response) = 0;
  // Not a driver request: called each time a driver connection ends (unless -noquit). Stops the
  // browser when one was started; sends nothing and logs nothing.
  virtual void quitBrowser() = 0;

 protected:
  ~LauncherInterface() = default;
};

#endif  // LAUNCHER_LAUNCHER_INTERFACE_H_
