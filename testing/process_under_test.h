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

namespace testing_support {

// A scratch directory for pid files and unusable executables.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/unix_process_test_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~ScratchDir() {
    for (const std::string& file : files_) ::unlink(file.c_str());
    ::rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // A path in the directory, removed with it (also its ".tmp" sibling).
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    files_.push_back(files_.back() + ".tmp");
    return files_[files_.size() - 2];
  }
  std::string writeFile(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = file(name);
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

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
  // Not through an ifstream: a read of a /proc file whose process has just ended fails, and
  // libstdc++'s file buffer throws on a failed read.
  const std::string text = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

}  // namespace testing_support

#endif  // TESTING_PROCESS_UNDER_TEST_H_
