// Crash-log timing in the worst case: every register and every stack word of the stopped child
// points into its own data mapping, so the log dumps 1040 separate 2048-byte windows (RSP
// itself lies in the stack dump). The log is written once with the page-cached reader that
// WriteCrashlog uses and once reading word by word with PTRACE_PEEKDATA, in the same run; both
// times, their ratio and whether the texts are equal are printed. Exit status 1 when the texts
// differ or the child cannot be set up.
//
// Then, when Chromium is installed, its main process runs on a private Xvfb under this
// process's tracing and gets a SIGSEGV; while it is held in that stop, the backtrace and
// build-ID sections are timed against the crash log's own sections of the same stop. Exit
// status 1 when that run fails; a missing Chromium or Xvfb only skips it.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/time_util.h"
#include "crash/backtrace.h"
#include "crash/crashlog.h"
#include "crash/memory_reader.h"
#include "testing/browser_args.h"
#include "testing/process_tree.h"
#include "testing/xvfb_server.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr int kStackWords = 1024;   // 8192 bytes of stack dump
constexpr int kRegisterAreas = 16;  // RAX..R15, RBP and RIP; RSP points at the stack
constexpr int kAreas = kStackWords + kRegisterAreas;
constexpr int kRuns = 3;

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
      uint8_t* area = base_ + 2 * static_cast<uint64_t>(i) * kPage;
      for (uint64_t b = 0; b < kPage; ++b) area[b] = static_cast<uint8_t>(b * 31 + i);
      if (mprotect(area + kPage, kPage, PROT_NONE) != 0) return;
    }
    stack_ = reinterpret_cast<uint64_t*>(base_ + 2 * static_cast<uint64_t>(kAreas) * kPage);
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
    return reinterpret_cast<uint64_t>(base_) + 2 * static_cast<uint64_t>(area) * kPage + kPage / 2;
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

int WorstCaseCrashlog() {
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
      double start = MonotonicMsFine();
      CrashlogBuffer fast;
      WriteCrashlog(pid, &fast, SIGSEGV);
      double fastRun = MonotonicMsFine() - start;

      start = MonotonicMsFine();
      CrashlogBuffer slow;
      CrashlogInputs inputs;
      ReadCrashlogInputs(pid, &inputs);
      PtraceMemoryReader wordByWord(pid);
      FormatCrashlog(inputs, SIGSEGV, &wordByWord, &slow);
      double slowRun = MonotonicMsFine() - start;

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

const char kChromium[] = "/usr/lib/chromium/chromium";
constexpr int kChromiumUpMs = 6000;

// Children of this process, which is the subreaper of everything the browser starts.
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> children;
  for (const ProcInfo& process : ListProcesses()) {
    if (process.ppid == getpid()) children.push_back(process.pid);
  }
  return children;
}

void EndEveryChild() {
  for (int round = 0; round < 50; ++round) {
    std::vector<pid_t> children = OwnChildren();
    if (children.empty()) return;
    for (pid_t child : children) kill(child, SIGKILL);
    int status;
    while (waitpid(-1, &status, __WALL | WNOHANG) > 0) {
    }
    usleep(20000);
  }
}

// Runs Chromium traced until kChromiumUpMs have passed, then sends SIGSEGV to it and waits for
// that stop. The pid, or -1.
pid_t StopChromiumOnSegv(const std::string& display, const std::string& profile) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    setenv("HOME", profile.c_str(), 1);
    const std::vector<std::string> words =
        BrowserArgumentsForPage("chromium", profile, 1280, 1024, "about:blank");
    std::vector<const char*> argv = {kChromium};
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    // Its complaints about the missing session bus would drown the figures.
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
    }
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(kChromium, const_cast<char* const*>(argv.data()));
    _exit(42);
  }
  const double start = MonotonicMsFine();
  bool sent = false;
  for (;;) {
    if (!sent && MonotonicMsFine() - start > kChromiumUpMs) {
      kill(pid, SIGSEGV);
      sent = true;
    }
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == 0) {
      usleep(10000);
      continue;
    }
    if (got != pid || !WIFSTOPPED(status)) return -1;
    const int signal = WSTOPSIG(status);
    if (signal == SIGSEGV && sent) return pid;
    // The stop after execv and its own signals: on with them.
    const long passed = signal == SIGTRAP ? 0 : signal;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace's data argument carries an integer
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(passed));
  }
}

struct BacktraceCounts {
  size_t frames = 0;
  size_t inChromium = 0;  // frames in the chromium executable
  size_t modules = 0;     // lines after "Build IDs:"
};

// Counts the frames and the modules of the backtrace and build IDs that |added| holds.
BacktraceCounts CountBacktrace(const std::string& added) {
  BacktraceCounts counts;
  const size_t ids = added.find("\nBuild IDs:\n");
  for (size_t at = 0; at < added.size();) {
    size_t end = added.find('\n', at);
    if (end == std::string::npos) end = added.size();
    const std::string line = added.substr(at, end - at);
    if (line.size() > 1 && line[0] == '#') {
      ++counts.frames;
      if (line.find(" chromium+0x") != std::string::npos) ++counts.inChromium;
    } else if (ids != std::string::npos && at > ids + 1 && !line.empty()) {
      ++counts.modules;
    }
    at = end + 1;
  }
  return counts;
}

// The shortest of |count| times.
double Best(const double* ms, int count) {
  double best = ms[0];
  for (int run = 1; run < count; ++run) {
    if (ms[run] < best) best = ms[run];
  }
  return best;
}

int ChromiumBacktrace() {
  std::string reason;
  if (access(kChromium, X_OK) != 0) {
    std::printf("chromium: %s not installed, skipped\n", kChromium);
    return 0;
  }
  if (!XvfbServer::Available(&reason)) {
    std::printf("chromium: no Xvfb (%s), skipped\n", reason.c_str());
    return 0;
  }
  XvfbServer server;
  if (!server.start("1280x1024x24", {}, &reason)) {
    std::printf("chromium: Xvfb did not start (%s), skipped\n", reason.c_str());
    return 0;
  }
  char profile[] = "/tmp/crashlog_bench_XXXXXX";
  if (mkdtemp(profile) == nullptr) return 1;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t pid = StopChromiumOnSegv(server.displayName(), profile);
  int result = 1;
  if (pid > 0) {
    double logMs[kRuns];
    double addedMs[kRuns];
    std::string added;
    for (int run = 0; run < kRuns; ++run) {
      double begin = MonotonicMsFine();
      CrashlogBuffer buffer;
      WriteCrashlog(pid, &buffer, SIGSEGV);
      logMs[run] = MonotonicMsFine() - begin;
      const size_t before = buffer.length();
      begin = MonotonicMsFine();
      AppendBacktrace(pid, pid, &buffer);
      addedMs[run] = MonotonicMsFine() - begin;
      added.assign(reinterpret_cast<const char*>(buffer.data()) + before, buffer.length() - before);
    }
    const BacktraceCounts counts = CountBacktrace(added);
    const size_t frames = counts.frames;
    const size_t inChromium = counts.inChromium;
    const double bestLog = Best(logMs, kRuns);
    const double bestAdded = Best(addedMs, kRuns);
    std::printf("chromium main thread: %zu frames (%zu in chromium), %zu modules\n", frames,
                inChromium, counts.modules);
    std::printf("crash log sections:           first %.2f ms, best %.2f ms (of %d)\n", logMs[0],
                bestLog, kRuns);
    std::printf("backtrace and build IDs:      first %.2f ms, best %.2f ms (of %d)\n", addedMs[0],
                bestAdded, kRuns);
    std::printf("ratio to the crash log (first run): %.2f, bound 250 ms\n", addedMs[0] / logMs[0]);
    result = frames >= 8 && inChromium > 0 ? 0 : 1;
    if (result != 0) std::printf("%s", added.c_str());
  } else {
    std::printf("chromium: did not stop on the SIGSEGV sent to it\n");
  }
  EndEveryChild();
  std::string remove = std::string("rm -rf '") + profile + "'";
  if (std::system(remove.c_str()) != 0) std::printf("chromium: %s failed\n", remove.c_str());
  return result;
}

}  // namespace

int main() {
  const int worstCase = WorstCaseCrashlog();
  const int chromium = ChromiumBacktrace();
  return worstCase != 0 ? worstCase : chromium;
}
