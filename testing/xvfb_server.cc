#include "testing/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/retry_on_eintr.h"

namespace {

void SleepBriefly() {
  struct timespec pause = {0, 10L * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// Reads the display number that Xvfb writes, followed by a newline, once it accepts
// connections. Empty on EOF (the server ended) or after |timeoutMs|.
std::string ReadDisplayNumber(int fd, int timeoutMs) {
  std::string text;
  for (int waited = 0; waited < timeoutMs;) {
    struct pollfd ready = {fd, POLLIN, 0};
    const int polled = RetryOnEintr([&] { return poll(&ready, 1, 100); });
    if (polled < 0) return "";
    if (polled == 0) {
      waited += 100;
      continue;
    }
    char buffer[32];
    const ssize_t n = RetryOnEintr([&] { return read(fd, buffer, sizeof buffer); });
    if (n <= 0) return "";
    text.append(buffer, static_cast<size_t>(n));
    const size_t newline = text.find('\n');
    if (newline != std::string::npos) return text.substr(0, newline);
  }
  return "";
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::StartOrExplain(const std::string& screen,
                                                       std::string* skipReason,
                                                       const std::vector<std::string>& extraArgs) {
  std::string reason;
  if (!Available(&reason)) {
    *skipReason = "no Xvfb: " + reason;
    return nullptr;
  }
  auto server = std::make_unique<XvfbServer>();
  if (!server->start(screen, extraArgs, &reason)) {
    *skipReason = "Xvfb did not start: " + reason;
    return nullptr;
  }
  return server;
}

bool XvfbServer::Available(std::string* reason) {
  if (access(kPath, X_OK) != 0) {
    *reason = std::string(kPath) + " is not installed (apt-get install xvfb)";
    return false;
  }
  return true;
}

XvfbServer::XvfbServer() = default;

XvfbServer::~XvfbServer() { stop(); }

bool XvfbServer::start(const std::string& screen, const std::vector<std::string>& extraArgs,
                       std::string* error) {
  return run("", screen, extraArgs, error);
}

bool XvfbServer::startOn(const std::string& displayName, const std::string& screen,
                         std::string* error) {
  return run(displayName, screen, {}, error);
}

void XvfbServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  RetryOnEintr([&] { return waitpid(pid_, nullptr, 0); });
  pid_ = -1;
  displayName_.clear();
}

bool XvfbServer::run(const std::string& display, const std::string& screen,
                     const std::vector<std::string>& extraArgs, std::string* error) {
  stop();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetError(error, std::string("pipe2: ") + strerror(errno));
    return false;
  }
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);

  // Everything the child needs is made before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> args = {kPath};
  if (!display.empty()) args.push_back(display);
  args.insert(args.end(),
              {"-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"});
  // Without -noreset Xvfb resets when its last client disconnects and refuses connections for a
  // moment meanwhile, so a test that connects right then would find no display.
  args.push_back("-noreset");
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The server goes when the test process goes, even if it is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb is meant to inherit
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    execv(kPath, argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (devNull >= 0) close(devNull);
  if (pid < 0) {
    close(fds[0]);
    SetError(error, std::string("fork: ") + strerror(errno));
    return false;
  }
  pid_ = pid;

  const std::string number = ReadDisplayNumber(fds[0], 20000);
  close(fds[0]);
  char* end = nullptr;
  const long value = number.empty() ? -1 : strtol(number.c_str(), &end, 10);
  if (value < 0 || end == nullptr || *end != '\0') {
    stop();
    SetError(error, "Xvfb " + screen + " did not start");
    return false;
  }
  displayName_ = ":" + std::to_string(value);
  return true;
}

void XvfbServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Xvfb ends within moments of SIGTERM; a server that hangs is killed after 10 seconds.
  for (int i = 0; i < 1000; ++i) {
    const pid_t done = RetryOnEintr([&] { return waitpid(pid_, nullptr, WNOHANG); });
    if (done != 0) {
      pid_ = -1;
      displayName_.clear();
      return;
    }
    SleepBriefly();
  }
  ::kill(pid_, SIGKILL);
  RetryOnEintr([&] { return waitpid(pid_, nullptr, 0); });
  pid_ = -1;
  displayName_.clear();
}
