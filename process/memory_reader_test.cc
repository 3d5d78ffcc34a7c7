#include "process/memory_reader.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

constexpr uint64_t kPage = 4096;

std::string Hex12(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%012lX", static_cast<unsigned long>(value));
  return text;
}

// A traced child that stops itself before doing anything; killed and reaped on destruction.
class StoppedChild {
 public:
  StoppedChild() {
    pid_ = fork();
    if (pid_ == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      raise(SIGSTOP);
      _exit(3);
    }
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFSTOPPED(status)) stopped_ = true;
  }
  ~StoppedChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;

  pid_t pid() const { return pid_; }
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// Memory laid out in the parent before the fork, so the child has the same addresses: PROT_NONE
// pages (which ptrace reads), holes (which nothing reads) and mappings side by side.
class ChildMemory {
 public:
  static constexpr int kPages = 14;

  ChildMemory() {
    void* base =
        mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(base);
    for (uint64_t i = 0; i < kPages * kPage; ++i) base_[i] = static_cast<uint8_t>(i * 13 + 5);
    mprotect(base_, kPage, PROT_NONE);               // 0: guard, never written
    mprotect(base_ + 3 * kPage, kPage, PROT_NONE);   // 3: written, then made PROT_NONE
    mprotect(base_ + 5 * kPage, kPage, PROT_READ);   // 5: read-only beside read-write 4 and 6
    munmap(base_ + 7 * kPage, kPage);                // 7: hole
    munmap(base_ + 11 * kPage, kPage);               // 11: hole after the stack area
    mprotect(base_ + 13 * kPage, kPage, PROT_NONE);  // 13: guard
  }
  ~ChildMemory() {
    if (base_ != nullptr) munmap(base_, kPages * kPage);
  }
  ChildMemory(const ChildMemory&) = delete;
  ChildMemory& operator=(const ChildMemory&) = delete;

  bool ok() const { return base_ != nullptr; }
  uint64_t page(int i) const { return reinterpret_cast<uint64_t>(base_) + i * kPage; }
  void store(uint64_t address, uint64_t value) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address of this process's own page
    std::memcpy(reinterpret_cast<void*>(address), &value, 8);
  }

 private:
  uint8_t* base_ = nullptr;
};

TEST(MemoryReaderTraced, PageCacheReaderAnswersEveryWordAsPtraceDoes) {
  ChildMemory memory;
  ASSERT_TRUE(memory.ok());
  StoppedChild child;
  ASSERT_TRUE(child.stopped());
  PtraceMemoryReader slow(child.pid());
  PageCacheMemoryReader fast(child.pid());
  std::vector<uint64_t> addresses = {
      0, 16, 0xFFFFFFFFFF600000, 0xFFFFFFFFFFFFFFFC, 0x8000000000000000, 0x7FFFFFFFFFFFFFF8};
  // Every byte offset across each page edge of the layout.
  for (int edge = 0; edge <= ChildMemory::kPages; ++edge) {
    for (uint64_t a = memory.page(edge) - 12; a < memory.page(edge) + 12; ++a) {
      addresses.push_back(a);
    }
  }
  size_t readable = 0;
  for (uint64_t address : addresses) {
    SCOPED_TRACE(Hex12(address));
    uint64_t slowValue = 0;
    uint64_t fastValue = 0;
    const bool slowRead = slow.readWord(address, &slowValue);
    ASSERT_EQ(fast.readWord(address, &fastValue), slowRead);
    if (slowRead) {
      EXPECT_EQ(fastValue, slowValue);
      ++readable;
    }
  }
  // Both kinds of answer occurred, and most words came from cached pages.
  EXPECT_GT(readable, 100u);
  EXPECT_LT(readable, addresses.size());
  EXPECT_GT(fast.cachedPages(), 5u);
  EXPECT_LT(fast.fallbackReads(), addresses.size() / 2);
}

}  // namespace
