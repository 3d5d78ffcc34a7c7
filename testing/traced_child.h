#ifndef TESTING_TRACED_CHILD_H_
#define TESTING_TRACED_CHILD_H_

// A traced child held in a stop and memory laid out for it, for the tests of the memory readers
// and the crash log that read another process's memory.

#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace testing_support {

constexpr uint64_t kPage = 4096;

// A traced child that stops itself before doing anything; killed and reaped on destruction.
class StoppedChild {
 public:
  StoppedChild() {
    pid_ = fork();
    if (pid_ == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      raise(SIGSTOP);
      // Only reached in the crash test, which resumes the child: fault on a non-null pointer.
      volatile uintptr_t unmapped = 16;
      // NOLINTNEXTLINE(performance-no-int-to-ptr): a fault at a chosen unmapped address
      *reinterpret_cast<volatile int*>(unmapped) = 1;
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

}  // namespace testing_support

#endif  // TESTING_TRACED_CHILD_H_
