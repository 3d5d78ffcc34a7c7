#ifndef TESTING_XVFB_SERVER_H_
#define TESTING_XVFB_SERVER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// A private Xvfb server for tests and benchmarks. start() runs /usr/bin/Xvfb on a display
// number that the server picks itself (-displayfd), listening on its local socket only; the
// destructor ends and reaps it. The server also ends when the process that started it dies.
class XvfbServer {
 public:
  static constexpr const char* kPath = "/usr/bin/Xvfb";

  // False, with the reason in |*reason|, when no Xvfb can be run here.
  static bool Available(std::string* reason);

  // A started server of |screen| for a test suite, or null with |*skipReason| telling why
  // (Xvfb missing or not coming up), for the suite to skip with.
  // |extraArgs| as for start().
  static std::unique_ptr<XvfbServer> StartOrExplain(const std::string& screen,
                                                    std::string* skipReason,
                                                    const std::vector<std::string>& extraArgs = {});

  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts the server with screen 0 of |screen| ("WxHxD") and |extraArgs| appended (for
  // example {"-extension", "MIT-SHM"} to leave out shared memory). Waits until it accepts
  // connections. False with |*error| set when it does not come up within 20 seconds.
  bool start(const std::string& screen = "1280x1024x24",
             const std::vector<std::string>& extraArgs = {}, std::string* error = nullptr);

  // As start(), but on |displayName| (":N"), for a server that takes the place of one that
  // has gone. False when that display is taken or the server does not come up.
  bool startOn(const std::string& displayName, const std::string& screen = "1280x1024x24",
               std::string* error = nullptr);

  // Ends the server at once with SIGKILL, as a crash would, and reaps it.
  void kill();

  // The server's process, -1 when none runs.
  pid_t pid() const { return pid_; }

  // ":N" once started.
  const std::string& displayName() const { return displayName_; }

 private:
  void stop();
  bool run(const std::string& display, const std::string& screen,
           const std::vector<std::string>& extraArgs, std::string* error);

  pid_t pid_ = -1;
  std::string displayName_;
};

#endif  // TESTING_XVFB_SERVER_H_
