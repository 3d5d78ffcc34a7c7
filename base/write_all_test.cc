#include "base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

namespace {

void Interrupt(int) {}

// A blocking write(2) returns short, or fails with EINTR, when a signal whose handler has no
// SA_RESTART arrives during it: more than the pipe holds is written while the reader keeps
// interrupting the writer, and every byte must still arrive once and in order.
TEST(WriteAll, GoesOnAfterSignalsCutWritesShort) {
  struct sigaction action {};
  action.sa_handler = Interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string text(1 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 4096);

  std::atomic<bool> finished{false};
  bool written = false;
  std::thread writer([&] {
    written = WriteAll(fds[1], text);
    ::close(fds[1]);
    finished = true;
  });
  std::string got;
  char chunk[1000];  // odd-sized reads leave the writer odd amounts of room
  for (;;) {
    if (!finished) ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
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
