// Entry of ruvexlauncher: parse the command line, build the browser handlers and the screenshot
// service, and serve the driver until it quits or goes away.

#include <csignal>

#include "launcher/config.h"
#include "launcher/launcher_runner.h"
#include "launcher/unix_launcher.h"
#include "screenshot/capture_screen_x11.h"

int main(int argc, char** argv) {
  // A driver that vanishes mid-response must show up as a failed send, not kill the launcher.
  std::signal(SIGPIPE, SIG_IGN);

  // The objects refer to each other by reference and are destroyed in reverse order of
  // construction: the runner, then the screenshot service (which holds the launcher), then the
  // launcher (which stops a browser still running unless -noquit), then the settings.
  Config config;
  if (!config.parse(argc, argv)) {
    return 1;
  }
  UnixLauncher launcher(config);
  // Ends the process with exit code 1 when no X display can be used.
  CaptureScreenX11 screenshotService(launcher, config);
  LauncherRunner runner(launcher, screenshotService);
  runner.run(config);
  return 0;
}
