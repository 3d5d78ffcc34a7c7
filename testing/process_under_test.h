#ifndef TESTING_PROCESS_UNDER_TEST_H_
#define TESTING_PROCESS_UNDER_TEST_H_

// A stand-in browser run as a UnixProcess, with a scratch directory for the files it writes,
// for the tests of the process supervision.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/read_file.h"
#include "crash/crash_dump.h"
#include "process/unix_process.h"
#include "testing/child_wait.h"
#include "testing/process_tree.h"
#include "testing/temp_dir.h"

namespace testing_support {

// A scratch directory for pid files and unusable executables.
using ScratchDir = ::TempDir;

// The crash helper with its mode words, which must outlive the process.
class Helper {
 public:
  Helper(std::vector<std::string> words, const char* path) : words_(std::move(words)) {
    for (const std::string& word : words_) pointers_.push_back(word.c_str());
    process_ = UnixProcess::create(path, pointers_.data(), static_cast<int32_t>(words_.size()));
  }
  UnixProcess* operator->() { return process_.get(); }
  UnixProcess* get() { return process_.get(); }
  void destroy() { process_.reset(); }

  // Waits until the browser no longer runs.
  bool waitForEnd() {
    return WaitFor([this] { return !process_->isRunning(); });
  }

 private:
  std::vector<std::string> words_;
  std::vector<const char*> pointers_;
  std::unique_ptr<UnixProcess> process_;
};

// Minidumps of crashes go to |dir| while it lives (MinidumpStore), and nowhere afterwards.
class DumpsTo {
 public:
  explicit DumpsTo(const std::string& dir) { MinidumpStore::instance().configure(dir); }
  ~DumpsTo() { MinidumpStore::instance().configure(""); }
  DumpsTo(const DumpsTo&) = delete;
  DumpsTo& operator=(const DumpsTo&) = delete;
};

inline long ReadNumber(const std::string& path) {
  std::ifstream in(path);
  long value = -1;
  in >> value;
  return value;
}

// The state letter of /proc/<pid>/stat: 'S' sleeping, 'R' running, 't' or 'T' stopped.
inline char StateOf(pid_t pid) {
  ProcInfo info;
  return ReadProcInfo(pid, &info) ? info.state : '?';
}

}  // namespace testing_support

#endif  // TESTING_PROCESS_UNDER_TEST_H_
