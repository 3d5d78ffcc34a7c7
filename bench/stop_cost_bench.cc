// What the supervision's signal stops cost a real browser: its start until its page shows and a
// stay on a heavy page (workers, iframes, layout and animation), untraced, traced with crash
// stops read only when the signal will end the process, and traced with every crash-signal stop
// of a helper read (cmdline, maps, first frames), as the monitor once did. The three kinds
// alternate in one run, on one private Xvfb, each round begun by another kind. Printed: the start
// times and their ratios against the untraced start, the stops per second of each kind and how long
// the monitor held a thread at each, and the launcher's CPU time as a share of the browser's on the
// heavy page.
//
// Usage: stop_cost_bench [runs] [browser] [seconds on the heavy page]

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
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
#include "testing/process_tree.h"
#include "testing/xvfb_server.h"

extern char** environ;

namespace {

constexpr double kStartGoal = 1.02;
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

// The browser's processes: those below this process whose executable lies in the folder of the
// browser's real executable, but for the bench's own X server. Nothing else is ever counted or
// killed, even when the browser is given as a link or a script in a folder of every program.
std::vector<pid_t> BrowserProcesses(const std::string& browser) {
  char real[PATH_MAX];
  const std::string path = realpath(browser.c_str(), real) != nullptr ? real : browser;
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  std::vector<pid_t> found;
  for (const ProcInfo& process : ListProcesses()) {
    if (process.pid != g_xvfbPid && ExeOf(process.pid).rfind(folder, 0) == 0 &&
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
};

// Waits until the page shows, then stays |staySeconds| on it; fills |figures|.
void WatchPage(const std::string& browser, double start, double staySeconds, X11Capture* capture,
               const std::function<bool()>& running, RunFigures* figures) {
  while (MonotonicMsFine() - start < kTimeLimitMs && running()) {
    RgbImage* picture = capture->grab();
    if (picture != nullptr && ShareOfColour(*picture, kColour) > 0.3) {
      figures->startMs = MonotonicMsFine() - start;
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
        &figures);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  } else {
    BrowserMonitor::SetReadEveryCrashStopForBenchmark(mode == Mode::kReadEvery);
    UnixProcess process(browser.c_str(), arguments.data(), static_cast<int32_t>(arguments.size()));
    if (process.start()) {
      WatchPage(
          browser, start, staySeconds, capture, [&process] { return process.isRunning(); },
          &figures);
    }
    process.stop();
    const StopFigures& stops = process.stopFiguresForBenchmark();
    for (int kind = 0; kind < kKinds; ++kind) {
      figures.count[kind] = stops.count[kind].load();
      figures.heldNs[kind] = stops.heldNs[kind].load();
    }
  }
  figures.seconds = (MonotonicMsFine() - start) / 1000;
  EndBrowserProcesses(browser);
  std::system(("rm -rf '" + profile + "'").c_str());
  return figures;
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
  std::printf("  stops, %s (%.0f s in all):\n", name, seconds);
  for (int kind = 0; kind < kKinds; ++kind) {
    if (count[kind] == 0) continue;
    std::printf("    %-7s %9.1f /s   held %8.1f us each\n", kKindNames[kind],
                static_cast<double>(count[kind]) / seconds,
                static_cast<double>(held[kind]) / static_cast<double>(count[kind]) / 1000);
  }
}

double CpuShare(const std::vector<RunFigures>& runs) {
  double launcher = 0, browser = 0;
  for (const RunFigures& run : runs) {
    launcher += run.launcherCpu;
    browser += run.browserCpu;
  }
  return browser > 0 ? launcher / browser : 0;
}

}  // namespace

int main(int argc, char** argv) {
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
  X11Capture capture(xvfb->displayName().c_str());
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet >= 0) dup2(quiet, STDERR_FILENO);

  std::vector<RunFigures> figures[3];
  int number = 0;
  for (int run = -1; run < runs; ++run) {  // run -1 warms the file cache, untimed
    // The kind that goes first changes from round to round: the first start after a browser
    // has ended pays for its last writes.
    for (int step = 0; step < 3; ++step) {
      const int mode = (step + run + 3) % 3;
      RunFigures one = RunOnce(browser, dir, number++, static_cast<Mode>(mode), stay, &capture,
                               RUVEX_FIREFOX_PREFS_PATH);
      if (one.startMs < 0) {
        std::printf("stop_cost_bench: the page never showed (%s)\n", kModeNames[mode]);
        std::system(("rm -rf '" + dir + "'").c_str());
        return 1;
      }
      if (run >= 0) figures[mode].push_back(one);
    }
  }
  std::system(("rm -rf '" + dir + "'").c_str());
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
    std::printf("\n");
  }
  PrintStops(kModeNames[1], figures[1]);
  PrintStops(kModeNames[2], figures[2]);
  std::printf(
      "  launcher CPU / browser CPU on the heavy page: traced %.3f %%, every crash stop "
      "read %.3f %%\n",
      100 * CpuShare(figures[1]), 100 * CpuShare(figures[2]));
  return 0;
}
