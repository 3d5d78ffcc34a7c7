// Entry of ruvexlauncher: parse the command line, build the browser handlers and the screenshot
// service, and serve the driver until it quits or goes away.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/dump_request.h"
#include "base/shutdown.h"
#include "launcher/config.h"
#include "launcher/launcher_browser_control.h"
#include "launcher/launcher_runner.h"
#include "launcher/unix_launcher.h"
#include "logging/logger.h"
#include "process/dump_requests.h"
#include "screenshot/capture_screen_x11.h"

namespace {

void IgnoreSignal(int) {}

// A driver or X server that has gone must show up as a failed write (EPIPE), not end the
// launcher. SIGPIPE is caught by a handler that does nothing rather than set to SIG_IGN: an
// ignored signal stays ignored across execv and the browser would inherit that, while a caught
// one goes back to its default in the new program.
void IgnoreSigpipe() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = IgnoreSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

void OnEndSignal(int signo) { RequestShutdown(signo); }

// SIGTERM (a cancelled job), SIGINT (Ctrl-C) and SIGHUP (the terminal gone) end the launcher the
// way the end of the connection does: the blocking waits poll the shutdown request, the runner
// stops the browser and returns, and main tears down as usual. A second signal cuts the
// browser's grace period short. No SA_RESTART, so that a blocking call returns at once; the
// handlers go back to the default in the browser, which execv resets.
void InstallEndSignalHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
}

void OnDumpSignal(int) { RequestDump(); }

// SIGUSR1 asks for a dump of the running browser (a test farm's time-out hook sends it before it
// ends a test): the monitor writes a minidump of every process of the browser's tree, or logs
// the frames of every thread of its main process, and the browser runs on. Async-signal-safe;
// SA_RESTART, since nothing here has to return early for it.
void InstallDumpSignalHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnDumpSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  ServeDumpRequests();
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// An X display that cannot be used, at start-up or at the first screenshot request: its text on
// standard error and exit status 1.
[[noreturn]] void EndOnUnusableDisplay(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreSigpipe();
  InstallEndSignalHandlers();
  InstallDumpSignalHandler();

  // The objects refer to each other by reference and are destroyed in reverse order of
  // construction: the runner, then the screenshot service (which holds the launcher), then the
  // launcher (which stops a browser still running unless -noquit), then the settings.
  Config config;
  if (!config.parse(argc, argv)) {
    return 1;
  }
  UnixLauncher launcher(config);
  LauncherBrowserControl browser(launcher);
  CaptureScreenX11 screenshotService(browser, config.display);
  if (!screenshotService.unusableDisplay().empty()) {
    std::fputs(screenshotService.unusableDisplay().c_str(), stderr);
    return 1;
  }
  screenshotService.setUnusableDisplayHandler(EndOnUnusableDisplay);
  screenshotService.setGrabListener(launcher.grabListener());
  LauncherRunner runner(launcher, screenshotService);
  runner.run(config);
  if (ShutdownRequested()) {
    Logger::instance()->log(INFO, std::string("Ending on ") + SignalName(ShutdownSignal()) +
                                      " (signal " + IntToString(ShutdownSignal()) + ").");
  }
  return 0;
}
