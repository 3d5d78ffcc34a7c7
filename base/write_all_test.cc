#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// More than a pipe holds, so that write(2) returns short and the rest must follow.
TEST(WriteAll, WritesEveryByteThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string text(1 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] {
    char chunk[1000];  // odd-sized reads leave the writer with odd amounts of room
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) got.append(chunk, n);
  });
  const bool written = WriteAll(fds[1], text);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

TEST(WriteAll, FailsOnAnErrorAndSucceedsOnNothing) {
  EXPECT_FALSE(WriteAll(-1, "x"));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_FALSE(WriteAll(fds[0], "x")) << "the read end refuses writes";
  EXPECT_TRUE(WriteAll(fds[1], std::string()));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
