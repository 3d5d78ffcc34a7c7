// Times how soon the launcher reports a real crash of a sandboxed browser's content process:
// from the Return that loads the crash page in the address bar (chrome://crash or
// about:crashcontent, typed with xdotool) to the WARNING line "Browser helper process ...
// crashed: ..." in a status answer, polled every 10 ms. The reference, measured in the same run
// on the same private Xvfb, is the same browser without the launcher: from the same Return to
// the end of the crashed content process, seen from outside. Runs of the two kinds alternate;
// the figures are medians. Also prints the launcher's CPU share over the 2 s after the crash.
// The browser runs as an ordinary user with its sandbox on (RUVEX_SANDBOX_USER under root).
//
// Usage: helper_crash_report_bench [runs] [chromium|firefox-esr]

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/time_util.h"
#include "bench/bench_figures.h"
#include "generated/launcher.pb.h"
#include "testing/browser_args.h"
#include "testing/process_tree.h"
#include "testing/sandbox_user.h"
#include "testing/subprocess.h"
#include "testing/test_driver.h"
#include "testing/xvfb_server.h"

namespace {

const char kLauncher[] = RUVEX_LAUNCHER_PATH;
const char kFirefoxPrefs[] = RUVEX_FIREFOX_PREFS_PATH;
constexpr double kGoalMs = 1000;
constexpr int64_t kWaitMs = 10000;
constexpr int kQuietMs = 2000;
const char kTitle[] = "ruvex crash bench";
const char kPage[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ruvex crash bench</title></head>
<body style="background: rgb(40, 170, 110)"><h1>ruvex crash bench</h1></body></html>
)html";

struct Setup {
  std::string browser;  // /usr/bin/chromium or /usr/bin/firefox-esr
  bool chromium = true;
  std::string display;
  SandboxUser user;
  std::string dir;  // reachable by the user: the launcher's copy and the page
  std::string launcher;
};

const char* CrashUrl(const Setup& setup) {
  return setup.chromium ? "chrome://crash" : "about:crashcontent";
}

// A fresh home with a profile for the user, below |setup.dir|.
std::string FreshHome(const Setup& setup, int run, std::vector<std::string>* args) {
  std::string home = setup.dir + "/home-" + std::to_string(run);
  const std::string profile = home + "/profile";
  mkdir(home.c_str(), 0700);
  mkdir(profile.c_str(), 0700);
  const std::string page = "file://" + setup.dir + "/page.html";
  if (setup.chromium) {
    // No --no-sandbox: the browser runs as the ordinary user with its sandbox on.
    *args = BrowserArguments("chromium", profile, 1280, 1024);
    args->push_back(page);
  } else {
    WriteFileText(profile + "/user.js", ReadFileText(kFirefoxPrefs));
    if (chown((profile + "/user.js").c_str(), setup.user.uid, setup.user.gid) != 0)
      std::perror("chown");
    *args = BrowserArguments("firefox-esr", profile, 1280, 1024);
    args->push_back(page);
  }
  if (chown(profile.c_str(), setup.user.uid, setup.user.gid) != 0) std::perror("chown");
  if (chown(home.c_str(), setup.user.uid, setup.user.gid) != 0) std::perror("chown");
  return home;
}

// Waits until a window titled with the page's title exists: the page has loaded.
bool WaitForPage(const Setup& setup) {
  const int64_t deadline = MonotonicMs() + 60000;
  while (MonotonicMs() < deadline) {
    Subprocess search;
    if (search.start({"/usr/bin/xdotool", "search", "--name", kTitle},
                     {"DISPLAY=" + setup.display}) &&
        search.waitForExit(10000) && search.exitCode() == 0) {
      SleepMs(1000);  // let it paint and settle
      return true;
    }
    SleepMs(200);
  }
  return false;
}

std::vector<pid_t> ContentProcesses(const Setup& setup, pid_t browser) {
  const std::string mark = setup.chromium ? " --type=renderer " : " -isForBrowser ";
  std::vector<pid_t> found;
  for (const ProcInfo& process : DescendantsOf(browser)) {
    const std::string line = CommandLineOf(process.pid);
    if (line.find(mark) != std::string::npos &&
        line.find("--top-chrome-webui") == std::string::npos) {
      found.push_back(process.pid);
    }
  }
  return found;
}

bool HasEnded(pid_t pid) {
  ProcInfo info;
  return !ReadProcInfo(pid, &info) || info.state == 'Z';
}

void EndTree(pid_t root, Subprocess* program) {
  std::vector<ProcInfo> tree = DescendantsOf(root);
  program->killAndReap();
  for (const ProcInfo& process : tree) kill(process.pid, SIGKILL);
  SleepMs(300);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Untraced: from the Return to the end of the first content process that ends; -1 if none does
// within kWaitMs.
double UntracedRun(const Setup& setup, int run) {
  std::vector<std::string> args;
  const std::string home = FreshHome(setup, run, &args);
  std::vector<std::string> argv = {setup.browser};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess browser;
  if (!browser.start(setup.user.argv(argv), {"HOME=" + home, "DISPLAY=" + setup.display,
                                             "XAUTHORITY", "XDG_RUNTIME_DIR"}) ||
      !WaitForPage(setup)) {
    std::fprintf(stderr, "untraced run %d: the page did not show\n", run);
    EndTree(browser.pid(), &browser);
    return -1;
  }
  std::string error;
  if (!TypeIntoAddressBar(setup.display, CrashUrl(setup), &error)) {
    std::fprintf(stderr, "untraced run %d: %s\n", run, error.c_str());
    EndTree(browser.pid(), &browser);
    return -1;
  }
  // The content processes as the Return finds them; typing may have replaced a spare one.
  const std::vector<pid_t> content = ContentProcesses(setup, browser.pid());
  if (!PressKey(setup.display, "Return", &error)) {
    std::fprintf(stderr, "untraced run %d: %s\n", run, error.c_str());
    EndTree(browser.pid(), &browser);
    return -1;
  }
  // The crash may also land in a content process that the Return starts (a page of another
  // kind loads in a process of its own): every content process seen from now on is watched.
  const int64_t from = MonotonicMs();
  std::vector<pid_t> watched = content;
  double took = -1;
  while (took < 0 && MonotonicMs() - from < kWaitMs) {
    for (pid_t pid : ContentProcesses(setup, browser.pid())) {
      if (std::find(watched.begin(), watched.end(), pid) == watched.end()) watched.push_back(pid);
    }
    for (pid_t pid : watched) {
      if (HasEnded(pid)) took = static_cast<double>(MonotonicMs() - from);
    }
    SleepMs(10);
  }
  EndTree(browser.pid(), &browser);
  return took;
}

struct TracedResult {
  double reportMs = -1;  // -1: no WARNING line within kWaitMs
  double cpuShare = -1;
};

LauncherStatusResponse Status(TestDriver* driver) {
  LauncherStatusResponse status;
  driver->call(TestDriver::STATUS, LauncherStatusRequest(), &status, 30000);
  return status;
}

bool HasHelperReport(const LauncherStatusResponse& status) {
  for (const std::string& line : status.logmessages()) {
    if (line.rfind("[WARNING] Browser helper process ", 0) == 0) return true;
  }
  return false;
}

// Under the launcher: from the Return to the WARNING line in a status answer.
TracedResult TracedRun(const Setup& setup, int run) {
  TracedResult result;
  std::vector<std::string> args;
  const std::string home = FreshHome(setup, run, &args);
  TestDriver driver;
  Subprocess launcher;
  if (!driver.listen()) return result;
  std::vector<std::string> argv = {setup.launcher,
                                   "-display",
                                   setup.display,
                                   "-host",
                                   "127.0.0.1",
                                   "-port",
                                   std::to_string(driver.port()),
                                   "-bin",
                                   setup.browser};
  argv.insert(argv.end(), args.begin(), args.end());
  LauncherHandshakeResponse handshake;
  LauncherStatusResponse started;
  if (!launcher.start(setup.user.argv(argv), {"HOME=" + home, "XAUTHORITY", "XDG_RUNTIME_DIR"}) ||
      !driver.accept(20000) ||
      !driver.call(TestDriver::HANDSHAKE, LauncherHandshakeRequest(), &handshake) ||
      !driver.call(TestDriver::START, LauncherStartRequest(), &started, 60000) ||
      !WaitForPage(setup)) {
    std::fprintf(stderr, "traced run %d: the launcher did not show the page: %s\n", run,
                 driver.error().c_str());
    EndTree(launcher.pid(), &launcher);
    return result;
  }
  std::string error;
  if (!TypeIntoAddressBar(setup.display, CrashUrl(setup), &error) ||
      !PressKey(setup.display, "Return", &error)) {
    std::fprintf(stderr, "traced run %d: %s\n", run, error.c_str());
    EndTree(launcher.pid(), &launcher);
    return result;
  }
  const int64_t from = MonotonicMs();
  while (MonotonicMs() - from < kWaitMs) {
    if (HasHelperReport(Status(&driver))) {
      result.reportMs = static_cast<double>(MonotonicMs() - from);
      break;
    }
    SleepMs(10);
  }
  const long before = CpuTicks(launcher.pid());
  const int64_t quietFrom = MonotonicMs();
  SleepMs(kQuietMs);
  const long after = CpuTicks(launcher.pid());
  result.cpuShare = static_cast<double>(after - before) /
                    static_cast<double>(sysconf(_SC_CLK_TCK)) /
                    (static_cast<double>(MonotonicMs() - quietFrom) / 1000.0);
  LauncherStatusResponse stopped;
  driver.call(TestDriver::STOP, LauncherStopRequest(), &stopped, 30000);
  driver.send(TestDriver::QUIT, nullptr);
  launcher.waitForExit(10000);
  EndTree(launcher.pid(), &launcher);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Setup setup;
  setup.browser = std::string("/usr/bin/") + (argc > 2 ? argv[2] : "chromium");
  setup.chromium = setup.browser == "/usr/bin/chromium";
  if (access(setup.browser.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is not installed\n", setup.browser.c_str());
    return 1;
  }
  std::string why;
  if (!setup.user.find(&why) || !setup.user.mayMakeNamespaces(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::unique_ptr<XvfbServer> xvfb = XvfbServer::StartOrExplain("1280x1024x24", &why);
  if (!xvfb) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  setup.display = xvfb->displayName();
  TempDir dir;
  setup.dir = dir.path();
  setup.launcher = setup.dir + "/ruvexlauncher";
  if (!dir.ok() || chmod(setup.dir.c_str(), 0755) != 0 ||
      !CopyExecutable(kLauncher, setup.launcher) ||
      !WriteFileText(setup.dir + "/page.html", kPage) ||
      chmod((setup.dir + "/page.html").c_str(), 0644) != 0) {
    std::fprintf(stderr, "cannot lay out %s\n", setup.dir.c_str());
    return 1;
  }

  std::vector<double> untraced;
  std::vector<double> reports;
  std::vector<double> shares;
  int unreported = 0;
  for (int run = 0; run < runs; ++run) {
    const double reference = UntracedRun(setup, 2 * run);
    const TracedResult traced = TracedRun(setup, 2 * run + 1);
    std::printf("run %d: untraced end %.0f ms, launcher report %.0f ms, launcher CPU %.1f %%\n",
                run + 1, reference, traced.reportMs, 100 * traced.cpuShare);
    if (reference >= 0) untraced.push_back(reference);
    if (traced.reportMs >= 0) {
      reports.push_back(traced.reportMs);
    } else {
      ++unreported;
    }
    if (traced.cpuShare >= 0) shares.push_back(traced.cpuShare);
  }
  const double report = Median(reports);
  const double reference = Median(untraced);
  std::printf("%s, %d runs of each kind, sandboxed, as uid %u\n", setup.browser.c_str(), runs,
              static_cast<unsigned>(setup.user.uid));
  std::printf("  content process ends untraced:   median %.0f ms after the Return\n", reference);
  if (reports.empty()) {
    std::printf("  WARNING line under the launcher: none within %lld ms in any run\n",
                static_cast<long long>(kWaitMs));
  } else {
    std::printf(
        "  WARNING line under the launcher: median %.0f ms after the Return (%.2fx the "
        "untraced end; %d of %d runs without one within %lld ms); goal <= %.0f ms: %s\n",
        report, reference > 0 ? report / reference : 0.0, unreported, runs,
        static_cast<long long>(kWaitMs), kGoalMs, report <= kGoalMs ? "met" : "missed");
  }
  std::printf("  launcher CPU over the %d ms after:  median %.1f %% of a core\n", kQuietMs,
              100 * Median(shares));
  return 0;
}
