// Times the start of Chromium on a local page under the launcher's tracing, with the whole tree
// traced (every thread and helper process, as the launcher runs it) against the main thread
// only: from start() until a grab of the screen shows the page's colour. The two kinds of start
// alternate in one run, on one private Xvfb, so a machine that gets busier or quieter moves both
// alike; every figure is the median of the runs.
//
// Usage: browser_start_bench [runs] [browser]

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/time_util.h"
#include "bench/bench_figures.h"
#include "logging/logger.h"
#include "process/unix_process.h"
#include "screenshot/rgb_image.h"
#include "screenshot/x11_capture.h"
#include "testing/browser_args.h"
#include "testing/grab_connection.h"
#include "testing/process_tree.h"
#include "testing/xvfb_server.h"

namespace {

constexpr double kGoal = 1.10;
constexpr uint8_t kColour[3] = {20, 160, 90};
constexpr double kTimeLimitMs = 60000;

// With the main thread only traced, helpers that outlive the browser are not part of the
// traced tree and come to this process (a child subreaper): they are ended here, the Xvfb
// child left alone.
void EndLeftoverBrowserProcesses(const std::string& browser) {
  const std::string folder = browser.substr(0, browser.rfind('/') + 1);
  std::vector<pid_t> leftovers;
  for (const ProcInfo& process : ListProcesses()) {
    if (process.ppid == getpid() && ExeOf(process.pid).rfind(folder, 0) == 0) {
      leftovers.push_back(process.pid);
    }
  }
  for (pid_t pid : leftovers) kill(pid, SIGKILL);
  for (pid_t pid : leftovers) waitpid(pid, nullptr, 0);
}

// One start of the browser with a fresh profile: milliseconds until the page shows, or -1.
double TimeOneStart(const std::string& browser, const std::string& dir, int run, bool wholeTree,
                    X11Capture* capture) {
  const std::string profile = dir + "/profile-" + std::to_string(run);
  // The page fills the screen, so that its colour shows as soon as it is drawn.
  std::vector<std::string> words = BrowserArguments("chromium", profile, 1280, 1024);
  words.emplace_back("--start-fullscreen");
  if (geteuid() == 0) words.emplace_back("--no-sandbox");
  words.push_back("file://" + dir + "/page.html");
  std::vector<const char*> arguments;
  arguments.reserve(words.size() + 1);
  for (const std::string& word : words) arguments.push_back(word.c_str());

  UnixProcess::SetTraceWholeTreeForBenchmark(wholeTree);
  UnixProcess process(browser.c_str(), arguments.data(), static_cast<int32_t>(arguments.size()));
  const double start = MonotonicMsFine();
  if (!process.start()) return -1;
  double shown = -1;
  while (MonotonicMsFine() - start < kTimeLimitMs && process.isRunning()) {
    RgbImage* picture = capture->grab();
    if (picture != nullptr && ShareOfColour(*picture, kColour) > 0.3) {
      shown = MonotonicMsFine() - start;
      break;
    }
    usleep(10 * 1000);
  }
  process.stop();
  EndLeftoverBrowserProcesses(browser);
  RemoveTree(profile);
  return shown;
}

// Times |runs| starts of each kind, alternating, into |tree| and |mainOnly|; false (with the
// reason printed) when the page of one never showed. One untimed start of each kind first warms
// the file cache for both.
bool TimeStarts(const std::string& browser, const std::string& dir, int runs, X11Capture* capture,
                std::vector<double>* tree, std::vector<double>* mainOnly) {
  for (int run = -1; run < runs; ++run) {
    for (bool wholeTree : {true, false}) {
      const double ms =
          TimeOneStart(browser, dir, run * 2 + (wholeTree ? 0 : 1) + 2, wholeTree, capture);
      if (ms < 0) {
        std::printf("browser_start_bench: the page never showed (%s)\n",
                    wholeTree ? "whole tree" : "main thread only");
        return false;
      }
      if (run >= 0) (wholeTree ? tree : mainOnly)->push_back(ms);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string browser = argc > 2 ? argv[2] : "/usr/lib/chromium/chromium";
  if (access(browser.c_str(), X_OK) != 0) {
    std::printf("browser_start_bench: %s is not installed, nothing measured\n", browser.c_str());
    return 0;
  }
  Logger logger(WARNING, true);
  const std::unique_ptr<XvfbServer> xvfb = StartBrowserDisplay("browser_start_bench");
  if (xvfb == nullptr) return 0;
  const BrowserHome home;
  if (!home.made()) return 1;
  const std::string& dir = home.path();
  char page[256];
  std::snprintf(page, sizeof page,
                "<!DOCTYPE html><html><body style=\"margin:0;background:rgb(%d,%d,%d)\">"
                "</body></html>\n",
                kColour[0], kColour[1], kColour[2]);
  std::ofstream(dir + "/page.html") << page;
  std::unique_ptr<X11Capture> capture = OpenGrabOrExit(xvfb->displayName());
  // The browser shares standard error and fills it with its own complaints (no D-Bus here);
  // the figures go to standard output.
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet >= 0) dup2(quiet, STDERR_FILENO);

  std::vector<double> tree, mainOnly;
  if (!TimeStarts(browser, dir, runs, capture.get(), &tree, &mainOnly)) return 1;
  const double treeMs = Median(tree);
  const double mainMs = Median(mainOnly);
  const double ratio = mainMs > 0 ? treeMs / mainMs : 0;
  std::printf("browser start until the page shows, median of %d runs each (%s):\n", runs,
              browser.c_str());
  std::printf("  whole tree traced:     %8.1f ms\n", treeMs);
  std::printf("  main thread only:      %8.1f ms\n", mainMs);
  std::printf("  ratio:                 %8.3f (goal <= %.2f) %s\n", ratio, kGoal,
              ratio <= kGoal ? "ok" : "OVER");
  return 0;
}
