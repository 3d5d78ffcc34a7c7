// Times the minidumps of real browsers under the launcher's tracing, from the crash stop to the
// rename of the dump (as the launcher logs it): a page content process (Chromium's renderer,
// Firefox's content process) and the browser's own process, each crashed with SIGSEGV, with
// their threads and the dump's size. Each figure is also given as a ratio against its budget:
// 250 ms for a content process, 500 ms for the browser's process. Every run starts the browser
// afresh on a private Xvfb; the figures are medians.
//
// Usage: minidump_bench [runs]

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

constexpr double kContentBudgetMs = 250;
constexpr double kBrowserBudgetMs = 500;

struct Figures {
  std::vector<double> ms;
  std::vector<double> threads;
  std::vector<double> bytes;
  void add(const DumpReport& report) {
    ms.push_back(report.ms);
    threads.push_back(static_cast<double>(report.threads));
    bytes.push_back(static_cast<double>(report.bytes));
  }
};

void Print(const char* browser, const char* what, const Figures& figures, double budget) {
  if (figures.ms.empty()) return;
  const double ms = Median(figures.ms);
  std::printf(
      "%-12s %-16s %3zu runs  %7.1f ms (max %7.1f)  %5.0f threads  %6.2f MiB  "
      "%.3f of the %.0f ms budget\n",
      browser, what, figures.ms.size(), ms, *std::max_element(figures.ms.begin(), figures.ms.end()),
      Median(figures.threads), Median(figures.bytes) / (1024.0 * 1024.0), ms / budget, budget);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::unique_ptr<XvfbServer> xvfb = StartBrowserDisplay("minidump_bench");
  if (xvfb == nullptr) return 0;
  int failures = 0;
  for (const RealBrowser& browser : RealBrowsers()) {
    if (access(browser.path, X_OK) != 0) {
      std::printf("%-12s not installed\n", browser.name);
      continue;
    }
    Figures content, main;
    for (int run = 0; run < runs; ++run) {
      {
        const BrowserHome home;
        if (!home.made()) return 1;
        TracedRealBrowser traced(browser, home.path(), home.dumps(), RUVEX_FIREFOX_PREFS_PATH);
        std::string why, warning, log;
        DumpReport report;
        if (!traced.start(&why) || !traced.crashContent(&report, &warning, &why)) {
          std::printf("%-12s run %d: %s\n", browser.name, run, why.c_str());
          ++failures;
          continue;
        }
        content.add(report);
        if (!traced.crashBrowser(&report, &log, &why)) {
          std::printf("%-12s run %d: %s\n", browser.name, run, why.c_str());
          ++failures;
          continue;
        }
        main.add(report);
      }
    }
    Print(browser.name, "content process", content, kContentBudgetMs);
    Print(browser.name, "browser process", main, kBrowserBudgetMs);
  }
  return failures == 0 ? 0 : 1;
}
