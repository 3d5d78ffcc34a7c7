// What telling why the browser died costs, and how soon it is told:
//  - the checks at START (/dev/shm's size, a user and pid namespace made in a child), against
//    the bare fork, exit and wait of a child that does nothing, in the same run;
//  - from the kernel's out-of-memory event in a memory cgroup of the bench's own to the WARNING
//    line that names the helper it killed, against the time from the same event to the end of
//    an untraced process killed the same way, seen from outside through a pidfd.
// The figures are medians.
//
// Usage: oom_bench [runs]

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/read_file.h"
#include "base/time_util.h"
#include "bench/bench_figures.h"
#include "crash/start_checks.h"
#include "logging/logger.h"
#include "process/unix_process.h"
#include "testing/child_wait.h"
#include "testing/memory_cgroup.h"
#include "testing/process_under_test.h"

namespace {

const char kTreeHelper[] = RUVEX_TREE_HELPER;
constexpr double kStartChecksGoalMs = 5;
constexpr double kLineGoalMs = 100;
constexpr int64_t kLimit = 64 << 20;
constexpr int kCheckRounds = 200;

double NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double ForkExitWaitMs() {
  const double from = NowMs();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return NowMs() - from;
}

double StartChecksMs() {
  const double from = NowMs();
  const std::vector<std::string> warnings = RunStartChecks({});
  const double ms = NowMs() - from;
  if (!warnings.empty()) std::printf("  (a check warns here: %s)\n", warnings[0].c_str());
  return ms;
}

// A descriptor that becomes readable at the cgroup's next out-of-memory event: v1's eventfd on
// memory.oom_control, or v2's inotify on memory.events. -1 when neither can be had.
int OomEventDescriptor(const testing_support::TestMemoryCgroup& cgroup) {
  if (cgroup.isV2()) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd >= 0 && ::inotify_add_watch(fd, cgroup.file("memory.events").c_str(), IN_MODIFY) >= 0) {
      return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int event = ::eventfd(0, EFD_CLOEXEC);
  const int control = ::open(cgroup.file("memory.oom_control").c_str(), O_RDONLY | O_CLOEXEC);
  const int registry = ::open(cgroup.file("cgroup.event_control").c_str(), O_WRONLY | O_CLOEXEC);
  const std::string line = std::to_string(event) + " " + std::to_string(control);
  const bool registered =
      event >= 0 && control >= 0 && registry >= 0 &&
      ::write(registry, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (control >= 0) ::close(control);
  if (registry >= 0) ::close(registry);
  if (registered) return event;
  if (event >= 0) ::close(event);
  return -1;
}

// Waits until |fd| is readable; the moment it became so, or -1.
double ReadableAt(int fd, int timeoutMs) {
  pollfd poll{fd, POLLIN, 0};
  if (::poll(&poll, 1, timeoutMs) != 1) return -1;
  return NowMs();
}

// One run through the launcher: a traced helper moved into the cgroup, made to allocate; from
// the out-of-memory event to its line. -1 when something failed.
double LauncherLineMs() {
  testing_support::TestMemoryCgroup cgroup(kLimit);
  if (!cgroup.made()) return -1;
  Logger logger(INFO, false);
  testing_support::ScratchDir dir;
  const std::string pidFile = dir.file("helper");
  const std::string go = dir.file("go");
  testing_support::Helper helper({"helper-allocate", pidFile, go}, kTreeHelper);
  if (!helper->start()) return -1;
  const pid_t pid = ReadPidFile(pidFile);
  const int event = OomEventDescriptor(cgroup);
  if (pid <= 0 || event < 0 || !cgroup.move(pid)) return -1;
  ::kill(pid, SIGWINCH);  // the stop at which the launcher sees it in its new cgroup
  SleepMs(50);
  std::ofstream(go) << "go\n";
  const double oomAt = ReadableAt(event, 20000);
  ::close(event);
  double lineAt = -1;
  const double guard = NowMs() + 20000;
  while (lineAt < 0 && NowMs() < guard) {
    for (const std::string& line : logger.takeMessages()) {
      if (line.find("out-of-memory killer") != std::string::npos) lineAt = NowMs();
    }
    if (lineAt < 0) ::usleep(200);
  }
  helper->stop();
  return oomAt < 0 || lineAt < 0 ? -1 : lineAt - oomAt;
}

// The reference: an untraced child of the bench, in the cgroup, allocating; from the event to
// its end as a pidfd tells it.
double UntracedEndMs() {
  testing_support::TestMemoryCgroup cgroup(kLimit);
  if (!cgroup.made()) return -1;
  const int event = OomEventDescriptor(cgroup);
  int go[2];
  if (event < 0 || ::pipe2(go, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    ::execl(kTreeHelper, kTreeHelper, "allocate", static_cast<char*>(nullptr));
    ::_exit(2);
  }
  ::close(go[0]);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  double endAt = -1;
  double oomAt = -1;
  if (pidfd >= 0 && cgroup.move(child) && ::write(go[1], "g", 1) == 1) {
    oomAt = ReadableAt(event, 20000);
    endAt = ReadableAt(pidfd, 20000);
  }
  ::close(go[1]);
  if (pidfd >= 0) ::close(pidfd);
  ::close(event);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return oomAt < 0 || endAt < 0 ? -1 : endAt - oomAt;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Logger::instance()->setConsole(false);

  std::vector<double> checks;
  std::vector<double> forks;
  for (int i = 0; i < kCheckRounds; ++i) {
    forks.push_back(ForkExitWaitMs());
    checks.push_back(StartChecksMs());
  }
  const double checksMs = Median(checks);
  const double forkMs = Median(forks);
  std::printf(
      "checks at START, median of %d: %8.3f ms  x%.2f of a bare fork+exit+wait (%.3f ms)"
      "  (goal < %.0f ms)\n",
      kCheckRounds, checksMs, checksMs / forkMs, forkMs, kStartChecksGoalMs);

  testing_support::TestMemoryCgroup probe(kLimit);
  if (!probe.made()) {
    std::printf("out-of-memory line: no memory cgroup (%s), nothing measured\n",
                probe.skipReason().c_str());
    return 0;
  }
  std::vector<double> lines;
  std::vector<double> ends;
  for (int i = 0; i < runs; ++i) {
    const double reference = UntracedEndMs();
    const double line = LauncherLineMs();
    if (reference >= 0) ends.push_back(reference);
    if (line >= 0) lines.push_back(line);
  }
  if (lines.empty() || ends.empty()) {
    std::printf("out-of-memory line: no run completed (%zu, %zu)\n", lines.size(), ends.size());
    return 1;
  }
  const double lineMs = Median(lines);
  const double endMs = Median(ends);
  std::printf(
      "out-of-memory event to the helper's line, median of %zu: %8.1f ms  x%.2f of the "
      "event to an untraced process's end (%.1f ms)  (goal <= %.0f ms)\n",
      lines.size(), lineMs, lineMs / endMs, endMs, kLineGoalMs);
  return 0;
}
