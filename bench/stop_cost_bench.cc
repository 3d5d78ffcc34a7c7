// What the supervision's signal stops cost a real browser: its start until its page shows and a
// stay on a heavy page (workers, iframes, layout and animation), untraced, traced with crash
// stops read only when the signal will end the process, and traced with every crash-signal stop
// of a helper read (cmdline, maps, first frames), as the monitor once did. The three kinds
// alternate in one run, on one private Xvfb, each round begun by another kind. Printed: the start
// times and their ratios against the untraced start, the stops per second of each kind and how long
// the monitor held a thread at each, the stops of a start on the browser's main thread, and the
// launcher's CPU time as a share of the browser's on the heavy page.
//
// What a stop costs beyond the time the monitor holds it (the thread's stop until the monitor
// wakes in waitpid, and the resumed thread until it runs again) is measured first, on a stand-in
// that is this program itself: one thread that makes threads one after the other, with a clock
// reading on both sides of each clone and one at the new thread's first instruction, untraced
// against traced. Its cost per stop, times the stops of a start on the browser's main thread,
// tells where the traced start's time goes.
//
// Usage: stop_cost_bench [runs] [browser] [seconds on the heavy page]

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/read_file.h"
#include "base/time_util.h"
#include "bench/bench_figures.h"
#include "logging/logger.h"
#include "process/browser_monitor.h"
#include "process/unix_process.h"
#include "screenshot/rgb_image.h"
#include "screenshot/x11_capture.h"
#include "testing/browser_args.h"
#include "testing/grab_connection.h"
#include "testing/process_tree.h"
#include "testing/xvfb_server.h"

extern char** environ;

namespace {

constexpr double kStartGoal = 1.02;
// The monitor's hold of a clone event as a share of what the clone costs its parent under the
// trace: the rest is the kernel's stop and wake-ups, which no monitor can spare it.
constexpr double kCloneHoldGoal = 0.25;
constexpr uint8_t kColour[3] = {20, 160, 90};
constexpr double kTimeLimitMs = 60000;
constexpr int kKinds = static_cast<int>(StopKind::kCount);
const char* const kKindNames[kKinds] = {"first",  "clone",   "exec",  "group",
                                        "signal", "handled", "crash", "other"};

// The bench's own X server, which is never one of the browser's processes.
pid_t g_xvfbPid = -1;

enum class Mode { kUntraced, kTraced, kReadEvery };
const char* const kModeNames[3] = {"untraced", "traced", "traced, every crash stop read"};

// The parent of |pid| from /proc/<pid>/stat; 0 when it cannot be read.
pid_t ParentOf(pid_t pid) {
  ProcInfo info;
  return ReadProcInfo(pid, &info) ? info.ppid : 0;
}

// Whether |pid| runs below this process. The bench is a child subreaper, so the browser's
// helpers that detach (a crash reporter) stay below it too.
bool BelowThisProcess(pid_t pid) {
  const pid_t self = getpid();
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    pid = ParentOf(pid);
    if (pid == self) return true;
  }
  return false;
}

// Whether |exe| is the browser's: in the folder of its real executable, or, when the browser is
// given as a script that starts the real one elsewhere (/usr/bin/chromium starts
// /usr/lib/chromium/chromium), of the same name.
bool IsBrowserExecutable(const std::string& exe, const std::string& folder,
                         const std::string& name) {
  if (exe.rfind(folder, 0) == 0) return true;
  const size_t slash = exe.rfind('/');
  return slash != std::string::npos && exe.compare(slash + 1, std::string::npos, name) == 0;
}

// The browser's processes: those below this process whose executable is the browser's, but for
// the bench's own X server. Nothing else is ever counted or killed, even when the browser is
// given as a link or a script in a folder of every program.
std::vector<pid_t> BrowserProcesses(const std::string& browser) {
  char real[PATH_MAX];
  const std::string path = realpath(browser.c_str(), real) != nullptr ? real : browser;
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  const std::string name = path.substr(path.rfind('/') + 1);
  std::vector<pid_t> found;
  for (const ProcInfo& process : ListProcesses()) {
    if (process.pid != g_xvfbPid && IsBrowserExecutable(ExeOf(process.pid), folder, name) &&
        BelowThisProcess(process.pid)) {
      found.push_back(process.pid);
    }
  }
  return found;
}

// CPU seconds (user + system) of the browser's processes that run now.
double BrowserCpuSeconds(const std::string& browser) {
  double total = 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (pid_t pid : BrowserProcesses(browser)) {
    ProcInfo info;
    if (ReadProcInfo(pid, &info)) total += static_cast<double>(info.utime + info.stime) / tick;
  }
  return total;
}

double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void EndBrowserProcesses(const std::string& browser) {
  for (int round = 0; round < 50; ++round) {
    const std::vector<pid_t> left = BrowserProcesses(browser);
    if (left.empty()) return;
    for (pid_t pid : left) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    usleep(20 * 1000);
  }
}

std::vector<std::string> BrowserWords(const std::string& browser, const std::string& profile,
                                      const std::string& page, const std::string& prefs) {
  if (browser.find("firefox") != std::string::npos) {
    mkdir(profile.c_str(), 0700);
    std::ifstream in(prefs);
    std::ofstream(profile + "/user.js")
        << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return BrowserArgumentsForPage("firefox-esr", profile, 1280, 1024, page);
  }
  return BrowserArgumentsForPage("chromium", profile, 1280, 1024, page);
}

struct RunFigures {
  double startMs = -1;
  double launcherCpu = 0;
  double browserCpu = 0;
  double seconds = 0;  // from the start to the stop
  uint64_t count[kKinds] = {};
  uint64_t heldNs[kKinds] = {};
  // Until the page showed: the stops of every thread, and those of the browser's main thread.
  uint64_t startCount[kKinds] = {};
  uint64_t startMainCount[kKinds] = {};
  uint64_t startMainHeldNs[kKinds] = {};
  size_t tasksShown = 0;      // traced threads when the page showed
  uint64_t settledCount = 0;  // the monitor's bookkeeping after the resume
  uint64_t settledNs = 0;
};

// Waits until the page shows (then calls |shown|), then stays |staySeconds| on it; fills
// |figures|.
void WatchPage(const std::string& browser, double start, double staySeconds, X11Capture* capture,
               const std::function<bool()>& running, const std::function<void()>& shown,
               RunFigures* figures) {
  while (MonotonicMsFine() - start < kTimeLimitMs && running()) {
    RgbImage* picture = capture->grab();
    if (picture != nullptr && ShareOfColour(*picture, kColour) > 0.3) {
      figures->startMs = MonotonicMsFine() - start;
      shown();
      break;
    }
    usleep(10 * 1000);
  }
  if (figures->startMs < 0) return;
  const double ownBefore = OwnCpuSeconds();
  const double browserBefore = BrowserCpuSeconds(browser);
  usleep(static_cast<useconds_t>(staySeconds * 1e6));
  figures->launcherCpu = OwnCpuSeconds() - ownBefore;
  figures->browserCpu = BrowserCpuSeconds(browser) - browserBefore;
}

RunFigures RunOnce(const std::string& browser, const std::string& dir, int run, Mode mode,
                   double staySeconds, X11Capture* capture, const std::string& prefs) {
  RunFigures figures;
  const std::string profile = dir + "/profile-" + std::to_string(run);
  const std::vector<std::string> words =
      BrowserWords(browser, profile, "file://" + dir + "/page.html", prefs);
  std::vector<const char*> arguments;
  arguments.reserve(words.size());
  for (const std::string& word : words) arguments.push_back(word.c_str());
  const double start = MonotonicMsFine();
  if (mode == Mode::kUntraced) {
    std::vector<char*> argv = {const_cast<char*>(browser.c_str())};
    argv.reserve(arguments.size() + 2);
    for (const char* word : arguments) argv.push_back(const_cast<char*>(word));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, browser.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      return figures;
    }
    WatchPage(
        browser, start, staySeconds, capture, [pid] { return waitpid(pid, nullptr, WNOHANG) == 0; },
        [] {}, &figures);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  } else {
    BrowserMonitor::SetReadEveryCrashStopForBenchmark(mode == Mode::kReadEvery);
    UnixProcess process(browser.c_str(), arguments.data(), static_cast<int32_t>(arguments.size()));
    if (process.start()) {
      const StopFigures& stops = process.stopFiguresForBenchmark();
      auto shown = [&stops, &figures, &process] {
        figures.tasksShown = process.tracedTaskCount();
        for (int kind = 0; kind < kKinds; ++kind) {
          figures.startCount[kind] = stops.count[kind].load();
          figures.startMainCount[kind] = stops.mainCount[kind].load();
          figures.startMainHeldNs[kind] = stops.mainHeldNs[kind].load();
        }
      };
      WatchPage(
          browser, start, staySeconds, capture, [&process] { return process.isRunning(); }, shown,
          &figures);
    }
    process.stop();
    const StopFigures& stops = process.stopFiguresForBenchmark();
    for (int kind = 0; kind < kKinds; ++kind) {
      figures.count[kind] = stops.count[kind].load();
      figures.heldNs[kind] = stops.heldNs[kind].load();
    }
    figures.settledCount = stops.settledCount.load();
    figures.settledNs = stops.settledNs.load();
  }
  figures.seconds = (MonotonicMsFine() - start) / 1000;
  EndBrowserProcesses(browser);
  RemoveTree(profile);
  return figures;
}

// The stand-in: a thread that makes |threads| threads one after the other and joins each. For
// every clone: how long pthread_create took its caller, and how soon the new thread ran its first
// instruction after the call began. The medians (ns) go to |out| as "clone start".
std::atomic<int64_t> g_threadRanAt{0};

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void* NoteFirstInstruction(void*) {
  g_threadRanAt.store(NowNs(), std::memory_order_relaxed);
  return nullptr;
}

// The time a thread has waited to run once woken (schedstat's run delay, ns); -1 when the
// kernel does not keep it.
double RunDelayNs(const std::string& schedstat) {
  unsigned long long ran = 0, waited = 0;
  FILE* file = std::fopen(schedstat.c_str(), "r");
  if (file == nullptr) return -1;
  const bool read = std::fscanf(file, "%llu %llu", &ran, &waited) == 2;
  std::fclose(file);
  return read ? static_cast<double>(waited) : -1;
}

void* SleepForEver(void*) {
  for (;;) pause();
}

int RunCloneStandIn(const char* out, int threads, int idle) {
  // Idle threads first: a browser's tree holds hundreds of traced threads, and each wait of the
  // monitor looks through all of them.
  for (int i = 0; i < idle; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, SleepForEver, nullptr) != 0) return 1;
  }
  std::vector<double> clones;
  std::vector<double> starts;
  const double delayBefore = RunDelayNs("/proc/thread-self/schedstat");
  for (int i = 0; i < threads; ++i) {
    pthread_t thread;
    const int64_t before = NowNs();
    if (pthread_create(&thread, nullptr, NoteFirstInstruction, nullptr) != 0) return 1;
    const int64_t after = NowNs();
    pthread_join(thread, nullptr);
    clones.push_back(static_cast<double>(after - before));
    starts.push_back(static_cast<double>(g_threadRanAt.load(std::memory_order_relaxed) - before));
  }
  const double delay = (RunDelayNs("/proc/thread-self/schedstat") - delayBefore) / threads;
  FILE* file = std::fopen(out, "w");
  if (file == nullptr) return 1;
  std::fprintf(file, "%.0f %.0f %.0f\n", Median(clones), Median(starts), delay);
  std::fclose(file);
  // Waits for the bench to read its tracer's figures, then to end it.
  for (;;) pause();
}

struct CloneFigures {
  double cloneNs = 0;  // the parent's pthread_create
  double startNs = 0;  // the call's begin until the new thread's first instruction
  // The parent's wait to run once woken (its resume, and its join), per clone.
  double parentRunDelayNs = 0;
  double cloneHeldNs = 0;
  double firstHeldNs = 0;
  // The monitor's wait to run once woken, per stop: from the kernel's view, the stop until the
  // monitor runs, less the path of the wake-up itself.
  double monitorRunDelayNs = 0;
};

// Waits until the stand-in has written its figures; false when it ended first.
bool WaitForFigures(const std::string& path, const std::function<bool()>& running) {
  while (access(path.c_str(), F_OK) != 0) {
    if (!running()) return false;
    usleep(10 * 1000);
  }
  usleep(10 * 1000);  // written and closed: the file is a few bytes
  return true;
}

bool ReadCloneFigures(const std::string& path, CloneFigures* figures) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  const bool read = std::fscanf(file, "%lf %lf %lf", &figures->cloneNs, &figures->startNs,
                                &figures->parentRunDelayNs) == 3;
  std::fclose(file);
  std::remove(path.c_str());
  return read;
}

constexpr int kStandInThreads = 2000;
constexpr int kStandInRounds = 5;
// The stand-in alone, and among as many idle threads as a browser's tree traces at its start.
constexpr int kStandInIdle[] = {0, 300};

// One round of the stand-in, untraced or traced.
bool RunStandInOnce(const std::string& self, const std::string& out, int idle, bool traced,
                    CloneFigures* figures) {
  const std::string threads = std::to_string(kStandInThreads);
  const std::string idleThreads = std::to_string(idle);
  const char* words[] = {"--clone-stand-in", out.c_str(), threads.c_str(), idleThreads.c_str()};
  if (!traced) {
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(words[0]),
                    const_cast<char*>(words[1]),     const_cast<char*>(words[2]),
                    const_cast<char*>(words[3]),     nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    const bool written = WaitForFigures(out, [pid] { return waitpid(pid, nullptr, WNOHANG) == 0; });
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return written && ReadCloneFigures(out, figures);
  }
  UnixProcess process(self.c_str(), words, 4);
  if (!process.start()) return false;
  // The monitor is the stand-in's tracer: its thread id is the TracerPid.
  const std::string status = ReadWholeFile("/proc/" + std::to_string(process.getPid()) + "/status");
  const size_t tracer = status.find("TracerPid:");
  const std::string monitor =
      "/proc/self/task/" +
      std::to_string(tracer != std::string::npos ? std::atol(status.c_str() + tracer + 10) : 0) +
      "/schedstat";
  const double monitorBefore = RunDelayNs(monitor);
  const StopFigures& stops = process.stopFiguresForBenchmark();
  auto cloneStops = [&stops] {
    return stops.count[static_cast<int>(StopKind::kClone)].load() +
           stops.count[static_cast<int>(StopKind::kFirst)].load();
  };
  const uint64_t stopsBefore = cloneStops();
  const bool written = WaitForFigures(out, [&process] { return process.isRunning(); });
  const double monitorAfter = RunDelayNs(monitor);
  const uint64_t stopsAfter = cloneStops();
  process.stop();
  if (monitorBefore >= 0 && monitorAfter >= 0 && stopsAfter > stopsBefore) {
    figures->monitorRunDelayNs =
        (monitorAfter - monitorBefore) / static_cast<double>(stopsAfter - stopsBefore);
  }
  auto perStop = [&stops](StopKind kind) {
    const auto at = static_cast<size_t>(kind);
    const uint64_t count = stops.count[at].load();
    return count > 0 ? static_cast<double>(stops.heldNs[at].load()) / static_cast<double>(count)
                     : 0;
  };
  figures->cloneHeldNs = perStop(StopKind::kClone);
  figures->firstHeldNs = perStop(StopKind::kFirst);
  return written && ReadCloneFigures(out, figures);
}

// The stand-in's rounds, untraced and traced alternating; the medians of each.
bool MeasureCloneStops(const std::string& dir, int idle, CloneFigures* untraced,
                       CloneFigures* traced) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return false;
  self[length] = '\0';
  std::vector<double> values[9];
  for (int round = 0; round < kStandInRounds; ++round) {
    CloneFigures plain;
    CloneFigures under;
    if (!RunStandInOnce(self, dir + "/clones", idle, false, &plain) ||
        !RunStandInOnce(self, dir + "/clones", idle, true, &under)) {
      return false;
    }
    values[0].push_back(plain.cloneNs);
    values[1].push_back(plain.startNs);
    values[2].push_back(under.cloneNs);
    values[3].push_back(under.startNs);
    values[4].push_back(under.cloneHeldNs);
    values[5].push_back(under.firstHeldNs);
    values[6].push_back(plain.parentRunDelayNs);
    values[7].push_back(under.parentRunDelayNs);
    values[8].push_back(under.monitorRunDelayNs);
  }
  *untraced = CloneFigures{Median(values[0]), Median(values[1]), Median(values[6]), 0, 0, 0};
  *traced = CloneFigures{Median(values[2]), Median(values[3]), Median(values[7]),
                         Median(values[4]), Median(values[5]), Median(values[8])};
  return true;
}

constexpr int kIdleKinds = sizeof kStandInIdle / sizeof kStandInIdle[0];

bool MeasureEveryCloneStops(const std::string& dir, CloneFigures (&untraced)[kIdleKinds],
                            CloneFigures (&traced)[kIdleKinds]) {
  for (int kind = 0; kind < kIdleKinds; ++kind) {
    if (!MeasureCloneStops(dir, kStandInIdle[kind], &untraced[kind], &traced[kind])) return false;
  }
  return true;
}

void PrintCloneStops(int idle, const CloneFigures& untraced, const CloneFigures& traced) {
  const double parentCost = (traced.cloneNs - untraced.cloneNs) / 1000;
  const double childCost = (traced.startNs - untraced.startNs) / 1000;
  std::printf(
      "one clone of a stand-in thread among %d idle ones (%d threads, median of %d rounds of "
      "each):\n",
      idle, kStandInThreads, kStandInRounds);
  std::printf(
      "  pthread_create, untraced %7.1f us, traced %7.1f us: +%.1f us to the parent, of which "
      "held by the monitor %.1f us, the rest its stop until the monitor wakes and its resume "
      "until it runs %.1f us; held / added x%.3f (goal <= %.2f)\n",
      untraced.cloneNs / 1000, traced.cloneNs / 1000, parentCost, traced.cloneHeldNs / 1000,
      parentCost - traced.cloneHeldNs / 1000,
      parentCost > 0 ? traced.cloneHeldNs / 1000 / parentCost : 0, kCloneHoldGoal);
  std::printf(
      "  from the kernel's view (run delays): the parent waits to run once resumed +%.1f us per "
      "clone, the monitor waits to run once woken by a stop %.1f us per stop\n",
      (traced.parentRunDelayNs - untraced.parentRunDelayNs) / 1000,
      traced.monitorRunDelayNs / 1000);
  std::printf(
      "  the new thread's first instruction, untraced %7.1f us, traced %7.1f us after the call "
      "began: +%.1f us, of which its first stop held %.1f us\n",
      untraced.startNs / 1000, traced.startNs / 1000, childCost, traced.firstHeldNs / 1000);
}

// A page that keeps the browser busy: workers that compute, iframes, layout and animation, on
// the colour that tells that it shows.
std::string HeavyPage() {
  char page[4096];
  std::snprintf(
      page, sizeof page,
      "<!DOCTYPE html><html><head><style>"
      "body{margin:0;background:rgb(%d,%d,%d)}"
      ".b{width:40px;height:40px;display:inline-block;background:#fff3;"
      "animation:s 1s linear infinite}@keyframes s{to{transform:rotate(360deg)}}"
      "</style></head><body><div id=g></div><script>"
      "const code='onmessage=()=>{};let x=0;for(;;){for(let i=0;i<1e6;i++)x+=Math.sqrt(i);"
      "postMessage(x);}';"
      "const url=URL.createObjectURL(new Blob([code]));"
      "for(let i=0;i<4;i++)new Worker(url);"
      "for(let i=0;i<4;i++){const f=document.createElement('iframe');"
      "f.srcdoc='<body style=\"background:rgb(%d,%d,%d)\"><script>setInterval(()=>{"
      "document.body.textContent=Math.random()},16)<\\/script>';"
      "f.style='width:200px;height:100px;border:0';document.body.appendChild(f);}"
      "const g=document.getElementById('g');for(let i=0;i<300;i++){"
      "const d=document.createElement('div');d.className='b';g.appendChild(d);}"
      "setInterval(()=>{for(const d of g.children)d.style.width=(30+Math.random()*20)+'px';},50);"
      "</script></body></html>\n",
      kColour[0], kColour[1], kColour[2], kColour[0], kColour[1], kColour[2]);
  return page;
}

void PrintStops(const char* name, const std::vector<RunFigures>& runs) {
  double seconds = 0;
  uint64_t count[kKinds] = {};
  uint64_t held[kKinds] = {};
  for (const RunFigures& run : runs) {
    seconds += run.seconds;
    for (int kind = 0; kind < kKinds; ++kind) {
      count[kind] += run.count[kind];
      held[kind] += run.heldNs[kind];
    }
  }
  uint64_t settled = 0, settledNs = 0;
  for (const RunFigures& run : runs) {
    settled += run.settledCount;
    settledNs += run.settledNs;
  }
  std::printf("  stops, %s (%.0f s in all):\n", name, seconds);
  if (settled > 0) {
    std::printf("    bookkeeping after the resume %9.1f /s   took %6.1f us each\n",
                static_cast<double>(settled) / seconds,
                static_cast<double>(settledNs) / static_cast<double>(settled) / 1000);
  }
  for (int kind = 0; kind < kKinds; ++kind) {
    if (count[kind] == 0) continue;
    std::printf("    %-7s %9.1f /s   held %8.1f us each\n", kKindNames[kind],
                static_cast<double>(count[kind]) / seconds,
                static_cast<double>(held[kind]) / static_cast<double>(count[kind]) / 1000);
  }
}

// The stops of one start until the page shows, on every thread and on the browser's main thread,
// and what the main thread's clone events cost it at the stand-in's price per clone.
void PrintStartStops(const std::vector<RunFigures>& runs, const CloneFigures& untraced,
                     const CloneFigures& traced, double gapMs) {
  if (runs.empty()) return;
  const auto starts = static_cast<double>(runs.size());
  std::printf(
      "  stops of one start until the page shows (mean of %zu), all threads / main thread "
      "(held there):\n",
      runs.size());
  for (int kind = 0; kind < kKinds; ++kind) {
    uint64_t all = 0, main = 0, mainHeld = 0;
    for (const RunFigures& run : runs) {
      all += run.startCount[kind];
      main += run.startMainCount[kind];
      mainHeld += run.startMainHeldNs[kind];
    }
    if (all == 0) continue;
    std::printf("    %-7s %7.1f / %6.1f (%6.2f ms)\n", kKindNames[kind],
                static_cast<double>(all) / starts, static_cast<double>(main) / starts,
                static_cast<double>(mainHeld) / starts / 1e6);
  }
  uint64_t mainClones = 0;
  size_t tasks = 0;
  for (const RunFigures& run : runs) {
    mainClones += run.startMainCount[static_cast<int>(StopKind::kClone)];
    tasks += run.tasksShown;
  }
  std::printf("  traced threads when the page shows: %.0f\n", static_cast<double>(tasks) / starts);
  const double perClone = (traced.cloneNs - untraced.cloneNs) / 1e6;
  std::printf(
      "  where the traced start's %.1f ms go: the main thread's %.1f clone events at the "
      "stand-in's %.3f ms each are %.1f ms; the rest is the other threads' stops on the path and "
      "noise\n",
      gapMs, static_cast<double>(mainClones) / starts, perClone,
      static_cast<double>(mainClones) / starts * perClone);
}

double CpuShare(const std::vector<RunFigures>& runs) {
  double launcher = 0, browser = 0;
  for (const RunFigures& run : runs) {
    launcher += run.launcherCpu;
    browser += run.browserCpu;
  }
  return browser > 0 ? launcher / browser : 0;
}

// The median of the rounds' ratios of |traced| to |untraced|: each round's starts follow each
// other within seconds, so that the load of a shared machine, which changes from minute to
// minute, weighs on both alike.
double PairedRatio(const std::vector<double>& traced, const std::vector<double>& untraced) {
  std::vector<double> ratios;
  for (size_t round = 0; round < traced.size() && round < untraced.size(); ++round) {
    if (untraced[round] > 0) ratios.push_back(traced[round] / untraced[round]);
  }
  return Median(ratios);
}

// Everything the runs measured, with the ratios against the untraced start.
void PrintFigures(const std::string& browser, int runs, double stay,
                  const std::vector<RunFigures> (&figures)[3],
                  const CloneFigures (&cloneUntraced)[kIdleKinds],
                  const CloneFigures (&cloneTraced)[kIdleKinds]) {
  std::vector<double> starts[3];
  for (int mode = 0; mode < 3; ++mode) {
    for (const RunFigures& one : figures[mode]) starts[mode].push_back(one.startMs);
  }
  const double untraced = Median(starts[0]);
  std::printf("%s, %d runs of each kind, %.0f s on the heavy page (%s):\n", browser.c_str(), runs,
              stay, geteuid() == 0 ? "as root" : "as an ordinary user");
  for (int mode = 0; mode < 3; ++mode) {
    const double ms = Median(starts[mode]);
    std::printf("  start until the page shows, %-30s %8.1f ms  x%.3f", kModeNames[mode], ms,
                untraced > 0 ? ms / untraced : 0);
    if (mode == 1) std::printf(" (goal <= %.2f)", kStartGoal);
    if (mode > 0) std::printf(", of each round x%.3f", PairedRatio(starts[mode], starts[0]));
    std::printf("\n");
  }
  PrintStops(kModeNames[1], figures[1]);
  PrintStartStops(figures[1], cloneUntraced[kIdleKinds - 1], cloneTraced[kIdleKinds - 1],
                  Median(starts[1]) - untraced);
  PrintStops(kModeNames[2], figures[2]);
  std::printf(
      "  launcher CPU / browser CPU on the heavy page: traced %.3f %%, every crash stop "
      "read %.3f %%\n",
      100 * CpuShare(figures[1]), 100 * CpuShare(figures[2]));
  for (int kind = 0; kind < kIdleKinds; ++kind) {
    PrintCloneStops(kStandInIdle[kind], cloneUntraced[kind], cloneTraced[kind]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--clone-stand-in") == 0) {
    return RunCloneStandIn(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string browser = argc > 2 ? argv[2] : "/usr/lib/firefox-esr/firefox-esr";
  const double stay = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 10;
  if (access(browser.c_str(), X_OK) != 0) {
    std::printf("stop_cost_bench: %s is not installed, nothing measured\n", browser.c_str());
    return 0;
  }
  Logger logger(WARNING, true);
  std::string reason;
  std::unique_ptr<XvfbServer> xvfb = XvfbServer::StartOrExplain("1280x1024x24", &reason);
  if (xvfb == nullptr) {
    std::printf("stop_cost_bench: no Xvfb (%s), nothing measured\n", reason.c_str());
    return 0;
  }
  g_xvfbPid = xvfb->pid();
  setenv("DISPLAY", xvfb->displayName().c_str(), 1);
  char pattern[] = "/tmp/stop_cost_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  setenv("HOME", dir.c_str(), 1);
  std::ofstream(dir + "/page.html") << HeavyPage();
  std::unique_ptr<X11Capture> capture = OpenGrabOrExit(xvfb->displayName());
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet >= 0) dup2(quiet, STDERR_FILENO);
  CloneFigures cloneUntraced[kIdleKinds];
  CloneFigures cloneTraced[kIdleKinds];
  if (!MeasureEveryCloneStops(dir, cloneUntraced, cloneTraced)) {
    std::printf("stop_cost_bench: the stand-in did not run\n");
    RemoveTree(dir);
    return 1;
  }

  std::vector<RunFigures> figures[3];
  int number = 0;
  for (int run = -1; run < runs; ++run) {  // run -1 warms the file cache, untimed
    // The kind that goes first changes from round to round: the first start after a browser
    // has ended pays for its last writes.
    for (int step = 0; step < 3; ++step) {
      const int mode = (step + run + 3) % 3;
      RunFigures one = RunOnce(browser, dir, number++, static_cast<Mode>(mode), stay, capture.get(),
                               RUVEX_FIREFOX_PREFS_PATH);
      if (one.startMs < 0) {
        std::printf("stop_cost_bench: the page never showed (%s)\n", kModeNames[mode]);
        RemoveTree(dir);
        return 1;
      }
      if (run >= 0) figures[mode].push_back(one);
    }
  }
  RemoveTree(dir);
  PrintFigures(browser, runs, stay, figures, cloneUntraced, cloneTraced);
  return 0;
}
