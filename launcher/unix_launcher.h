#ifndef LAUNCHER_UNIX_LAUNCHER_H_
#define LAUNCHER_UNIX_LAUNCHER_H_

#include <sys/types.h>

#include <memory>

#include "generated/launcher.pb.h"
#include "launcher/config.h"
#include "launcher/launcher_interface.h"
#include "process/process.h"
#include "record/screen_recorder.h"

// The driver's handshake, start, stop and status requests for the one browser on this machine.
// Owns the browser process, made on the first start request from the -bin path and its
// arguments; the Config is borrowed and must outlive the launcher, since the process keeps
// pointers to its strings. Sets DISPLAY from -display on construction.
class UnixLauncher final : public LauncherInterface {
 public:
  explicit UnixLauncher(const Config& config);
  // Destroys the process, which stops the browser unless -noquit. Not virtual: the launcher is
  // only ever destroyed as itself (final keeps it that way).
  ~UnixLauncher();
  UnixLauncher(const UnixLauncher&) = delete;
  UnixLauncher& operator=(const UnixLauncher&) = delete;

  bool handshake(const LauncherHandshakeRequest& request,
                 LauncherHandshakeResponse* response) override;
  bool start(const LauncherStartRequest& request, LauncherStatusResponse* response) override;
  bool stop(const LauncherStopRequest& request, LauncherStatusResponse* response) override;
  bool status(const LauncherStatusRequest& request, LauncherStatusResponse* response) override;
  void quitBrowser() override;

  // The recorder of -record, told of the screenshot service's grabs; null without -record.
  GrabListener* grabListener() { return recorder_.get(); }

 private:
  // Sets status and the fields that belong to the process state and logs its line. True when
  // the browser runs.
  bool fillStatus(LauncherStatusResponse* response);
  // None when the -bin path is not executable.
  std::unique_ptr<Process> createProcess();
  // Ends the recording of the browser's run, if one is being made.
  void endRecording();

  const Config& config_;
  std::unique_ptr<Process> process_;
  // Declared after the process: a run's recording ends before the browser is stopped at the
  // launcher's end.
  std::unique_ptr<ScreenRecorder> recorder_;
};

// Whether |pid| names a live process: the null signal reaches it, or it exists but may not be
// signalled by us.
bool IsProcessAlive(pid_t pid);

#endif  // LAUNCHER_UNIX_LAUNCHER_H_
