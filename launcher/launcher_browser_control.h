#ifndef LAUNCHER_LAUNCHER_BROWSER_CONTROL_H_
#define LAUNCHER_LAUNCHER_BROWSER_CONTROL_H_

#include "generated/launcher.pb.h"
#include "launcher/launcher_interface.h"
#include "screenshot/browser_control.h"

// The screenshot service's view of the browser, through the request handlers: a status request
// without a process id (running when it is served and answers RUNNING), and a stop request.
class LauncherBrowserControl final : public BrowserControl {
 public:
  explicit LauncherBrowserControl(LauncherInterface& launcher) : launcher_(launcher) {}

  bool browserRunning() override {
    LauncherStatusRequest request;
    LauncherStatusResponse response;
    const bool served = launcher_.status(request, &response);
    return served && response.has_status() && response.status() == LauncherStatusResponse::RUNNING;
  }

  void stopBrowser() override {
    LauncherStopRequest request;
    LauncherStatusResponse response;
    launcher_.stop(request, &response);
  }

 private:
  LauncherInterface& launcher_;
};

#endif  // LAUNCHER_LAUNCHER_BROWSER_CONTROL_H_
