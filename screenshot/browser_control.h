#ifndef SCREENSHOT_BROWSER_CONTROL_H_
#define SCREENSHOT_BROWSER_CONTROL_H_

// What the screenshot service asks of the browser while it serves a request: whether the
// browser still runs (asked before every attempt), and to stop it (when the screen shows only
// the X server's root background). Implemented by the launcher over its request handlers, so
// that these questions are answered, and logged, as the driver's own status and stop requests
// are.
class BrowserControl {
 public:
  virtual bool browserRunning() = 0;
  virtual void stopBrowser() = 0;

 protected:
  ~BrowserControl() = default;
};

#endif  // SCREENSHOT_BROWSER_CONTROL_H_
