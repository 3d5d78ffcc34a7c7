// Times the dump of a hung browser at a stop: the browser (Firefox ESR first, then Chromium,
// which is skipped when it catches SIGTERM itself) inherits SIGTERM ignored, so that it does not
// end within the 3 s grace after the stop's SIGTERM; the launcher then stops its main process
// thread by thread, reads its first frames and writes its minidump, and kills it. Figures: the
// minidump as the launcher logs it (from reading the stopped threads to the rename), and the whole
// stop less the 3 s grace (stopping the threads, the frames, the dump, the SIGKILL and the end of
// the tree), each also as a ratio against the 500 ms goal for the browser's main process. Every run
// starts the browser afresh on a private Xvfb; the figures are medians.
//
// Usage: hang_dump_bench [runs]

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "testing/browser_crash.h"
#include "testing/xvfb_server.h"

namespace {

constexpr double kGoalMs = 500;
constexpr double kGraceMs = 3000;

void Print(const char* browser, const char* what, const std::vector<double>& ms, size_t threads) {
  if (ms.empty()) return;
  const double median = Median(ms);
  std::printf(
      "%-12s %-28s %3zu runs  %7.1f ms (max %7.1f)  %4zu threads  %.3f of the %.0f ms goal\n",
      browser, what, ms.size(), median, *std::max_element(ms.begin(), ms.end()), threads,
      median / kGoalMs, kGoalMs);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::unique_ptr<XvfbServer> xvfb = StartBrowserDisplay("hang_dump_bench");
  if (xvfb == nullptr) return 0;
  std::vector<RealBrowser> browsers = RealBrowsers();
  std::reverse(browsers.begin(), browsers.end());  // Firefox first
  int failures = 0;
  for (const RealBrowser& browser : browsers) {
    if (access(browser.path, X_OK) != 0) {
      std::printf("%-12s not installed\n", browser.name);
      continue;
    }
    std::vector<double> dumpMs;
    std::vector<double> beyondGraceMs;
    std::vector<double> threads;
    for (int run = 0; run < runs; ++run) {
      {
        const BrowserHome home;
        if (!home.made()) return 1;
        TracedRealBrowser traced(browser, home.path(), home.dumps(), RUVEX_FIREFOX_PREFS_PATH);
        std::string why;
        // An ignored signal stays ignored across the fork and execv of the browser.
        struct sigaction ignore {};
        struct sigaction before {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGTERM, &ignore, &before);
        const bool started = traced.start(&why);
        sigaction(SIGTERM, &before, nullptr);
        double stopMs = 0;
        DumpReport report;
        std::string warning;
        const bool hung = started && traced.stopHung(&stopMs, &report, &warning, &why);
        if (started && !hung && stopMs < kGraceMs) {
          // Chromium installs a SIGTERM handler of its own: it cannot be made to hang this way.
          std::printf(
              "%-12s ends on SIGTERM (%.0f ms) although it inherited SIGTERM ignored: "
              "not measured\n",
              browser.name, stopMs);
          break;
        }
        if (!hung) {
          std::printf("%-12s run %d: %s\n", browser.name, run, why.substr(0, 2000).c_str());
          ++failures;
          continue;
        }
        dumpMs.push_back(report.ms);
        beyondGraceMs.push_back(stopMs - kGraceMs);
        threads.push_back(static_cast<double>(report.threads));
      }
    }
    const auto threadCount = static_cast<size_t>(Median(threads));
    Print(browser.name, "minidump of the main process", dumpMs, threadCount);
    Print(browser.name, "stop beyond the 3 s grace", beyondGraceMs, threadCount);
  }
  return failures == 0 ? 0 : 1;
}
