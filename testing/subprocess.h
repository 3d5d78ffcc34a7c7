#ifndef TESTING_SUBPROCESS_H_
#define TESTING_SUBPROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"  // the tests that run programs keep their files in one

// One program started by a test, with its standard output and standard error written to files
// in a directory of its own. Owns the child: the destructor kills it (SIGKILL) and reaps it when
// it is still running, so a failing test never leaves it behind.
class Subprocess {
 public:
  Subprocess() = default;
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Starts argv[0] (a path) with |argv| and the test's environment changed by |extraEnv|: a
  // "K=V" entry sets K, a bare "K" removes it. Standard input is /dev/null. Returns false, with
  // |error()| telling why, when the program could not be started.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }

  // Waits up to |timeoutMs| for the child to end and reaps it. True once it has ended.
  bool waitForExit(int timeoutMs);
  // Only meaningful after waitForExit() returned true.
  bool exitedNormally() const;
  int exitCode() const;    // -1 unless it exited normally
  int termSignal() const;  // 0 unless a signal ended it

  // Sends |signal| to the child (no-op once it has been reaped).
  void sendSignal(int signal);
  // SIGKILL and reap; safe to call at any time.
  void killAndReap();

  // Everything written so far.
  std::string stdoutText() const;
  std::string stderrText() const;
  // Polls standard output until it contains |needle|; false after |timeoutMs| or when the child
  // ended without writing it.
  bool waitForStdout(const std::string& needle, int timeoutMs);

  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string dir_;
  std::string error_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
// Writes |text| to |path|, replacing it. True on success.
bool WriteFileText(const std::string& path, const std::string& text);
// Whether |text| (a program's standard error) holds a report of ASan, UBSan, LSan or TSan.
bool HasSanitizerReport(const std::string& text);

#endif  // TESTING_SUBPROCESS_H_
