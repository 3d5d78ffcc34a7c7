#ifndef TESTING_FAKE_LAUNCHER_H_
#define TESTING_FAKE_LAUNCHER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "generated/launcher.pb.h"
#include "launcher/launcher_browser_control.h"
#include "launcher/launcher_interface.h"

// Stands in for the browser handlers behind the runner, the probe and the screenshot service:
// answers as its settings say, logs the lines it is given and records what it was asked. It
// has no lock: read the records on the thread that makes the calls, or once they are over.
class FakeLauncher final : public LauncherInterface {
 public:
  using Lines = std::vector<std::string>;

  // Fills identifier "fake:1", device "x86_64" and platform "Linux"; returns handshakeResult.
  bool handshake(const LauncherHandshakeRequest& request,
                 LauncherHandshakeResponse* response) override;
  // RUNNING and true, or STOPPED and false, as startResult says.
  bool start(const LauncherStartRequest& request, LauncherStatusResponse* response) override;
  // STOPPED with stopExitCode.
  bool stop(const LauncherStopRequest& request, LauncherStatusResponse* response) override;
  // RUNNING for the first runningCalls calls (for ever when negative), then notRunningStatus
  // (unless setStatus is false) with crashLog, and result as the return value.
  bool status(const LauncherStatusRequest& request, LauncherStatusResponse* response) override;
  // Counts the call; with logOnQuit logs "browser stopped N", as the lines that other parts
  // log between connections (a browser stopping).
  void quitBrowser() override;

  // Settings.
  bool handshakeResult = true;
  bool startResult = true;
  int32_t stopExitCode = 0;
  int runningCalls = -1;
  bool result = true;
  bool setStatus = true;
  LauncherStatusResponse::StatusType notRunningStatus = LauncherStatusResponse::STOPPED;
  std::string crashLog;
  bool logOnQuit = false;
  // Lines logged at INFO while each request is served.
  Lines handshakeLog;
  Lines startLog;
  Lines stopLog;
  Lines statusLog;

  // Records: "handshake", "start", "stop" and "status <processid>" in the order asked.
  Lines calls;
  int statusCalls = 0;
  int statusWithProcessId = 0;
  int32_t lastProcessId = -1;
  int stopCalls = 0;
  int32_t quitCalls = 0;
};

// A browser that is always running, with nothing recorded: for the benchmarks, whose thousands
// of status calls a FakeLauncher would keep.
class RunningLauncher final : public LauncherInterface {
 public:
  bool handshake(const LauncherHandshakeRequest&, LauncherHandshakeResponse*) override {
    return true;
  }
  bool start(const LauncherStartRequest&, LauncherStatusResponse*) override { return true; }
  bool stop(const LauncherStopRequest&, LauncherStatusResponse* response) override {
    response->set_status(LauncherStatusResponse::STOPPED);
    return true;
  }
  bool status(const LauncherStatusRequest&, LauncherStatusResponse* response) override {
    response->set_status(LauncherStatusResponse::RUNNING);
    return true;
  }
  void quitBrowser() override {}
};

#endif  // TESTING_FAKE_LAUNCHER_H_
