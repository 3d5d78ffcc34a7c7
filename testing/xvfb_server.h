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
  static std::unique_ptr<XvfbServer> StartOrExplain(const std::string& screen,
                                                    std::string* skipReason);

  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts the server with screen 0 of |screen| ("WxHxD") and |extraArgs| appended (for
  // example {"-extension", "MIT-SHM"} to leave out shared memory). Waits until it accepts
  // connections. False with |*error| set when it does not come up within 20 seconds.
  bool start(const std::string& screen = "1280x1024x24",
             const std::vector<std::string>& extraArgs = {}, std::string* error = nullptr);

  // ":N" once started.
  const std::string& displayName() const { return displayName_; }

 private:
  void stop();

  pid_t pid_ = -1;
  std::string displayName_;
};

#endif  // TESTING_XVFB_SERVER_H_
