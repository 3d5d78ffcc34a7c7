#ifndef LAUNCHER_LAUNCHER_RUNNER_H_
#define LAUNCHER_LAUNCHER_RUNNER_H_

#include <memory>

#include "launcher/config.h"
#include "launcher/launcher_interface.h"
#include "protocol/communicator.h"
#include "protocol/message.h"
#include "screenshot/capturescreen_interface.h"

// The connection loop: connects to the driver, insists on a handshake, then serves one request
// at a time through the two handler interfaces and answers each with the log lines captured
// since the previous response. Reconnects after a dropped connection, ends on QUIT, on a failed
// receive or when the connection time-out has passed.
//
// The launcher and the screenshot service are borrowed and must outlive the runner; the runner
// owns the Communicator of the current connection.
class LauncherRunner {
 public:
  LauncherRunner(LauncherInterface& launcher, CapturescreenInterface& screenshotService);
  ~LauncherRunner() = default;
  LauncherRunner(const LauncherRunner&) = delete;
  LauncherRunner& operator=(const LauncherRunner&) = delete;

  // Runs the connection loop with |config|'s host, port, retry pause, time-out, noquit and
  // quitOnDisconnect settings, and returns when the runner ends.
  void run(const Config& config);

 private:
  // Serves frames on the current connection until it is dropped or the runner is to end.
  void serveConnection(const Config& config);
  // Answers one frame after the handshake; false when the connection is to end.
  bool dispatch(const Message::Parser& frame, const google::protobuf::Message* request);
  // Appends the captured log lines to |logmessages|, clears them, and sends |response| in a
  // frame of |type| with SUCCESS or FAILURE as |served| says. False when sending failed.
  template <typename Response>
  bool respond(int32_t type, bool served, Response* response);

  bool running_ = false;
  bool handshakeDone_ = false;
  // The screenshot service saw the driver's connection end during a request.
  bool driverGone_ = false;
  LauncherInterface& launcher_;
  CapturescreenInterface& screenshotService_;
  std::unique_ptr<Communicator> communicator_;
};

#endif  // LAUNCHER_LAUNCHER_RUNNER_H_
