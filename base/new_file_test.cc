/*
 * Exercises WriteNewFile against real directories under /tmp, and SuffixedName against a table.
 * Each way of making the file gets a fresh Directory that is first filled with entries holding the
 * wanted names. WriteNewFile is then called through the directory's descriptor, and the result,
 * the contents and the set of entries are compared with what was there before. Directory's
 * destructor clears up, so the two ways never see each other's files.
 */
#include "base/new_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "testing/temp_dir.h"

namespace {

// A fresh directory, open, removed with what the test made in it.
class Directory {
 public:
  Directory() {
    char path[] = "/tmp/new-file-test-XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
    // O_PATH gives a descriptor that serves as the base of the *at calls but cannot itself be
    // read, so listing goes through path_ instead.
    fd_ = path_.empty() ? -1 : open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~Directory() {
    for (const std::string& name : entries()) {
      // Plain unlinkat refuses a directory, so a failure is tried again as the removal of an empty
      // directory. Symlinks are removed themselves, not their targets.
      if (unlinkat(fd_, name.c_str(), 0) != 0) unlinkat(fd_, name.c_str(), AT_REMOVEDIR);
    }
    if (fd_ >= 0) close(fd_);
    rmdir(path_.c_str());
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::set<std::string> entries() const { return DirectoryEntries(path_); }
  // O_NOFOLLOW makes a symlink come back as "<unreadable>", so a link can never pass for the file
  // expected under that name.
  std::string read(const std::string& name) const {
    std::string text;
    const int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "<unreadable>";
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    close(fd);
    return text;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(SuffixedName, PutsTheNumberBeforeTheLastExtension) {
  struct Case {
    const char* name;
    int n;
    const char* suffixed;
  };
  // In ".hidden" the only dot is the first character, so it starts no extension and the number
  // goes at the end.
  const Case cases[] = {{"a.dmp", 0, "a.dmp"},
                        {"a.dmp", 1, "a-1.dmp"},
                        {"a.b.dmp", 12, "a.b-12.dmp"},
                        {"plain", 3, "plain-3"},
                        {".hidden", 2, ".hidden-2"}};
  for (const Case& c : cases) EXPECT_EQ(SuffixedName(c.name, c.n), c.suffixed) << c.name;
}

// Either way of making the file: what has the name or a suffixed name (a file, a symlink, whose
// target must stay absent, a directory) is left as it was, and the file lands whole under the
// first free name, of mode 0600 whatever the umask, with nothing else left behind.
TEST(WriteNewFile, LandsUnderTheFirstFreeNameAndLeavesWhatIsThere) {
  const NewFileWay ways[] = {NewFileWay::kUnnamed, NewFileWay::kRandomTemporary};
  for (const NewFileWay way : ways) {
    SCOPED_TRACE(way == NewFileWay::kUnnamed ? "unnamed" : "random temporary");
    Directory dir;
    ASSERT_GE(dir.fd(), 0);
    // Lies beside the directory, not in it, so a file created through the symlink would not show
    // in entries() and needs its own check.
    const std::string absent = dir.path() + ".absent";
    ASSERT_EQ(symlinkat(absent.c_str(), dir.fd(), "d.dmp"), 0);
    ASSERT_EQ(mkdirat(dir.fd(), "d-1.dmp", 0700), 0);
    const int planted = openat(dir.fd(), "d-2.dmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(planted, 0);
    ASSERT_EQ(write(planted, "planted", 7), 7);
    close(planted);
    const std::set<std::string> before = dir.entries();

    // Under this umask a file created with 0600 starts as 0400, so finding 0600 below shows that
    // the mode was set explicitly. The umask belongs to the whole process and is put back straight
    // after the call.
    const mode_t umask_was = umask(0277);
    const NewFile file = WriteNewFile(dir.fd(), "d.dmp", "the bytes", 5, way);
    umask(umask_was);
    EXPECT_EQ(file.error, 0);
    // n = 0, 1 and 2 meet the symlink, the directory and the planted file; n = 3 is the first free
    // name, within the bound of 5.
    EXPECT_EQ(file.name, "d-3.dmp");
    EXPECT_EQ(dir.read("d-3.dmp"), "the bytes");
    struct stat info {};
    ASSERT_EQ(fstatat(dir.fd(), "d-3.dmp", &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A second link would mean that a temporary name was left behind.
    EXPECT_EQ(info.st_nlink, 1u);

    EXPECT_EQ(dir.read("d-2.dmp"), "planted");
    EXPECT_NE(access(absent.c_str(), F_OK), 0) << "the symlink was followed";
    ASSERT_EQ(fstatat(dir.fd(), "d-1.dmp", &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    std::set<std::string> after = dir.entries();
    after.erase("d-3.dmp");
    EXPECT_EQ(after, before);
  }
}

// Every name up to the bound taken: EEXIST, and nothing made or replaced.
TEST(WriteNewFile, EveryNameTakenGivesEexist) {
  const NewFileWay ways[] = {NewFileWay::kUnnamed, NewFileWay::kRandomTemporary};
  for (const NewFileWay way : ways) {
    Directory dir;
    ASSERT_GE(dir.fd(), 0);
    // The bound is inclusive: a maxSuffix of 2 allows three names, n = 0 to 2, and all three are
    // taken here.
    for (int n = 0; n <= 2; ++n) {
      const int fd =
          openat(dir.fd(), SuffixedName("e.dmp", n).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    const NewFile file = WriteNewFile(dir.fd(), "e.dmp", "the bytes", 2, way);
    EXPECT_EQ(file.error, EEXIST);
    EXPECT_EQ(file.name, "");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"e.dmp", "e-1.dmp", "e-2.dmp"}));
    for (const std::string& name : dir.entries()) EXPECT_EQ(dir.read(name), "");
  }
}

}  // namespace
