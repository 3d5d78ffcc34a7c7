/*
 * Runs a child program with its output going to files rather than pipes, so the child never blocks
 * on a full pipe and the text can be read again while it runs or after it ends. start() creates
 * the directory, builds the argument and environment arrays, then forks and execs. The other
 * methods work from the pid, the reaped flag and the saved wait status. Once the child is reaped
 * the pid is not used again, and the status decoders answer from the saved value.
 */
#include "testing/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/read_file.h"
#include "base/retry_on_eintr.h"
#include "base/time_util.h"
#include "base/write_all.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

// Builds the null-terminated array that execve expects. The pointers lead into the strings of
// |words|, so that vector must outlive the result and stay unchanged.
std::vector<char*> PointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(&word[0]);
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Searches for the marker texts anywhere in |text|; the last one is how UBSan words its reports.
bool HasSanitizerReport(const std::string& text) {
  return text.find("ERROR: AddressSanitizer") != std::string::npos ||
         text.find("ERROR: LeakSanitizer") != std::string::npos ||
         text.find("WARNING: ThreadSanitizer") != std::string::npos ||
         text.find("runtime error: ") != std::string::npos;
}

std::string ReadFileText(const std::string& path) { return ReadWholeFile(path); }

bool WriteFileText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text);
  // close() comes first in the expression so that the descriptor is released even after a failed
  // write; its own result counts too, as it can report a late write error.
  return close(fd) == 0 && written;
}

Subprocess::~Subprocess() {
  // The child must be gone before its directory is removed, or it could still be writing there.
  killAndReap();
  if (!dir_.empty()) RemoveTree(dir_);
}

bool Subprocess::start(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extraEnv) {
  // The pid stays set after the child is reaped, so one object runs at most one program.
  if (pid_ > 0 || argv.empty()) {
    error_ = "already started or no program given";
    return false;
  }
  std::string pattern = "/tmp/ruvex-e2e-out-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    error_ = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  dir_ = pattern;

  std::vector<std::string> args = argv;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    bool replaced = false;
    for (const std::string& extra : extraEnv) {
      // An entry without '=' gives find() npos, and substr() then keeps the whole word as the key.
      std::string key = extra.substr(0, extra.find('='));
      // Comparing with the '=' included keeps longer names apart: key "HOME" drops "HOME=/root"
      // but leaves "HOMEDIR=/x" alone.
      if (text.compare(0, key.size() + 1, key + "=") == 0) replaced = true;
    }
    if (!replaced) env.push_back(text);
  }
  for (const std::string& extra : extraEnv) {
    if (extra.find('=') != std::string::npos) env.push_back(extra);
  }
  // The arrays are built before the fork because allocating memory is not async-signal-safe in the
  // child. |args| and |env| must not change from here on.
  std::vector<char*> argPointers = PointersTo(args);
  std::vector<char*> envPointers = PointersTo(env);

  // The copies that dup2 makes do not inherit close-on-exec, so descriptors 0 to 2 survive the
  // exec while these originals close by themselves.
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) {
    error_ = std::string("cannot open output files: ") + strerror(errno);
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return false;
  }

  pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The child gets default dispositions and an empty mask whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask is kept across exec, so a signal blocked in the test runner would otherwise
    // stay blocked in the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve resets caught signals but leaves ignored ones ignored, so an ignored SIGPIPE has to
    // be reset by hand.
    signal(SIGPIPE, SIG_DFL);
    execve(argPointers[0], argPointers.data(), envPointers.data());
    const char message[] = "Subprocess: exec failed\n";
    ssize_t ignored = write(2, message, sizeof(message) - 1);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the parent. By now start() may
    // have returned true, so a failed exec shows up as exit code 127 with the message in the
    // stderr file.
    _exit(127);
  }
  // Saved at once because the close() calls below may overwrite errno.
  int forkErrno = errno;
  close(in);
  close(out);
  close(err);
  if (child < 0) {
    error_ = std::string("fork: ") + strerror(forkErrno);
    return false;
  }
  pid_ = child;
  reaped_ = false;
  return true;
}

bool Subprocess::waitForExit(int timeoutMs) {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    int status = 0;
    // With WNOHANG a result of 0 means the child is still running. This check comes before the
    // deadline test, so a time-out of 0 still makes one non-blocking check.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      reaped_ = true;
      return true;
    }
    if (done < 0 && errno != EINTR) {
      // Not our child any more (should not happen); treat it as gone.
      reaped_ = true;
      status_ = 0;
      return true;
    }
    if (MonotonicMs() >= deadline) return false;
    SleepMs(20);
  }
}

bool Subprocess::exitedNormally() const { return reaped_ && WIFEXITED(status_); }

int Subprocess::exitCode() const { return exitedNormally() ? WEXITSTATUS(status_) : -1; }

// A child ended by SIGKILL gives 9 here and -1 from exitCode(); one that exits with 3 gives 0 here
// and 3 there.
int Subprocess::termSignal() const {
  return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

void Subprocess::sendSignal(int signal) {
  // After reaping, the system may give the pid to another process, which must not get the signal.
  if (running()) kill(pid_, signal);
}

void Subprocess::killAndReap() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // A blocking wait is enough here, since SIGKILL can be neither caught nor ignored.
  RetryOnEintr([&] { return waitpid(pid_, &status, 0); });
  status_ = status;
  reaped_ = true;
}

std::string Subprocess::stdoutText() const { return ReadFileText(dir_ + "/stdout"); }

std::string Subprocess::stderrText() const { return ReadFileText(dir_ + "/stderr"); }

bool Subprocess::waitForStdout(const std::string& needle, int timeoutMs) {
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    if (stdoutText().find(needle) != std::string::npos) return true;
    if (!running() || MonotonicMs() >= deadline) return false;
    if (waitForExit(0)) {
      // The child may have written |needle| between the read above and its exit, so the now final
      // file is read once more.
      return stdoutText().find(needle) != std::string::npos;
    }
    SleepMs(20);
  }
}
