/*
 * Checks both readers against temporary files of known text, a missing path and a live /proc file.
 */
#include "base/read_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// A file of |text| in the temporary directory, removed at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    const int fd = ::mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path() const { return path_; }

 private:
  // A writable array, because mkstemp replaces the X's in place; afterwards it holds the real name
  // that path() and the destructor use.
  char path_[32] = "/tmp/read_file_test.XXXXXX";
};

TEST(ReadWholeFile, ReadsPastOneBufferAndGivesEmptyForAMissingFile) {
  std::string text;
  // At least 100000 bytes against a 16384-byte buffer takes seven or more reads, and the running
  // numbers make a lost or repeated chunk show.
  for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i) + '\n';
  TempFile file(text);
  EXPECT_EQ(ReadWholeFile(file.path()), text);
  EXPECT_EQ(ReadWholeFile(file.path() + ".missing"), "");
  // A /proc file whose size stat gives as 0.
  EXPECT_NE(ReadWholeFile("/proc/self/status").find("\nPid:"), std::string::npos);
}

TEST(ReadSmallFile, StopsAtTheBufferLessItsTerminator) {
  TempFile file("0123456789");
  char text[8];
  // Of 8 bytes one is kept for the NUL, so 7 of the 10 digits fit.
  ASSERT_EQ(ReadSmallFile(file.path(), text, sizeof text), 7);
  EXPECT_STREQ(text, "0123456");
  char whole[64];
  ASSERT_EQ(ReadSmallFile(file.path(), whole, sizeof whole), 10);
  EXPECT_STREQ(whole, "0123456789");
  EXPECT_EQ(ReadSmallFile(file.path() + ".missing", whole, sizeof whole), -1);
  EXPECT_EQ(ReadSmallFile(file.path(), whole, 0), -1);
}

}  // namespace
