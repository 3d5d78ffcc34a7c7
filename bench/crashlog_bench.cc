// Crash-log timing in the worst case: every register and every stack word of the stopped child
// points into its own data mapping, so the log dumps 1040 separate 2048-byte windows (RSP
// itself lies in the stack dump). The log is written once with the page-cached reader that
// WriteCrashlog uses and once reading word by word with PTRACE_PEEKDATA, in the same run; both
// times, their ratio and whether the texts are equal are printed. Exit status 1 when the texts
// differ or the child cannot be set up.

#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "process/crashlog.h"
#include "process/memory_reader.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr int kStackWords = 1024;   // 8192 bytes of stack dump
constexpr int kRegisterAreas = 16;  // RAX..R15, RBP and RIP; RSP points at the stack
constexpr int kAreas = kStackWords + kRegisterAreas;
constexpr int kRuns = 3;

double NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

std::string Text(const CrashlogBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length());
}

// Areas of one read-write page each, separated by PROT_NONE pages so that each is a mapping of
// its own, followed by the stack words; all set up before the fork, so the child shares the
// addresses. Each pointer aims at the middle of its page, so its 2048-byte window lies inside.
class Layout {
 public:
  Layout() {
    const size_t size = (2 * kAreas + 3) * kPage;
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(base);
    size_ = size;
    for (int i = 0; i < kAreas; ++i) {
      uint8_t* area = base_ + 2 * i * kPage;
      for (uint64_t b = 0; b < kPage; ++b) area[b] = static_cast<uint8_t>(b * 31 + i);
      if (mprotect(area + kPage, kPage, PROT_NONE) != 0) return;
    }
    stack_ = reinterpret_cast<uint64_t*>(base_ + 2 * kAreas * kPage);
    for (int i = 0; i < kStackWords; ++i) stack_[i] = pointer(kRegisterAreas + i);
    ok_ = true;
  }
  ~Layout() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  bool ok() const { return ok_; }
  uint64_t pointer(int area) const {
    return reinterpret_cast<uint64_t>(base_) + 2 * area * kPage + kPage / 2;
  }
  uint64_t stack() const { return reinterpret_cast<uint64_t>(stack_); }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  uint64_t* stack_ = nullptr;
  bool ok_ = false;
};

bool PointRegisters(pid_t pid, const Layout& layout) {
  user_regs_struct regs;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
  unsigned long long* targets[kRegisterAreas] = {
      &regs.rax, &regs.rbx, &regs.rcx, &regs.rdx, &regs.rsi, &regs.rdi, &regs.r8,  &regs.r9,
      &regs.r10, &regs.r11, &regs.r12, &regs.r13, &regs.r14, &regs.r15, &regs.rbp, &regs.rip};
  for (int i = 0; i < kRegisterAreas; ++i) *targets[i] = layout.pointer(i);
  regs.rsp = layout.stack();
  return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}

}  // namespace

int main() {
  Layout layout;
  if (!layout.ok()) {
    std::fprintf(stderr, "crashlog_bench: cannot map the data areas\n");
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("crashlog_bench: fork");
    return 1;
  }
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  int result = 1;
  if (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status) && PointRegisters(pid, layout)) {
    double fastMs = 0;
    double slowMs = 0;
    std::string fastLog;
    std::string slowLog;
    size_t windows = 0;
    for (int run = 0; run < kRuns; ++run) {
      double start = NowMs();
      CrashlogBuffer fast;
      WriteCrashlog(pid, &fast, SIGSEGV);
      double fastRun = NowMs() - start;

      start = NowMs();
      CrashlogBuffer slow;
      CrashlogInputs inputs;
      ReadCrashlogInputs(pid, &inputs);
      PtraceMemoryReader wordByWord(pid);
      FormatCrashlog(inputs, SIGSEGV, &wordByWord, &slow);
      double slowRun = NowMs() - start;

      if (run == 0 || fastRun < fastMs) fastMs = fastRun;
      if (run == 0 || slowRun < slowMs) slowMs = slowRun;
      fastLog = Text(fast);
      slowLog = Text(slow);
    }
    // Every window's dump but the first begins with an empty line.
    const size_t dumps = fastLog.find("\nMemory dumps:\n");
    if (dumps != std::string::npos) {
      windows = 1;
      for (size_t at = fastLog.find("\n\n", dumps + 1); at != std::string::npos;
           at = fastLog.find("\n\n", at + 1)) {
        ++windows;
      }
    }
    const bool equal = fastLog == slowLog;
    std::printf("crash log: %zu bytes, %zu windows\n", fastLog.size(), windows);
    std::printf("page-cached reader: %.2f ms (best of %d)\n", fastMs, kRuns);
    std::printf("word by word:       %.2f ms (best of %d)\n", slowMs, kRuns);
    std::printf("ratio: %.4f (goal <= 0.05)\n", fastMs / slowMs);
    std::printf("texts equal: %s\n", equal ? "yes" : "NO");
    result = equal ? 0 : 1;
  } else {
    std::fprintf(stderr, "crashlog_bench: the child did not stop under tracing\n");
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return result;
}
