#ifndef TESTING_TEMP_DIR_H_
#define TESTING_TEMP_DIR_H_

#include <sys/types.h>

#include <set>
#include <string>

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction: the
// one scratch directory of the tests and benchmarks.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // The path of |name| in the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes |content| to |name| in the directory with |mode|; its path (written or not).
  std::string writeFile(const std::string& name, const std::string& content,
                        mode_t mode = 0644) const;

 private:
  std::string path_;
};

// Removes |path| with everything below it, never following a symbolic link (rm -rf without a
// shell); false when something could not be removed.
bool RemoveTree(const std::string& path);

// The names in directory |dir|, but for "." and ".."; empty when it cannot be read.
std::set<std::string> DirectoryEntries(const std::string& dir);

#endif  // TESTING_TEMP_DIR_H_
