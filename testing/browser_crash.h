#ifndef TESTING_BROWSER_CRASH_H_
#define TESTING_BROWSER_CRASH_H_

// A real browser under the launcher's tracing (UnixProcess) with minidumps on, for the tests
// and the benchmark of its crash dumps: a fresh profile, the wait for its page content process,
// and crashes of that process and of the browser's own, each with what the launcher logged of
// its dump.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Logger;
class UnixProcess;

struct RealBrowser {
  const char* name;
  const char* path;
  const char* contentMark;  // a word of a page content process's command line
};

// Chromium and Firefox ESR as Debian installs them.
const std::vector<RealBrowser>& RealBrowsers();

// What the launcher logged of one dump: "Minidump of process P (N threads, B bytes) written
// in X ms: PATH".
struct DumpReport {
  pid_t pid = -1;
  size_t threads = 0;
  size_t bytes = 0;
  double ms = 0;
  std::string path;
  size_t threadsBefore = 0;  // the threads the process had just before its crash
};
bool ParseDumpLine(const std::string& line, DumpReport* report);

class TracedRealBrowser {
 public:
  // Minidumps go to |dumpDir|; the profile and the page live in |workDir|. |firefoxPrefs| is
  // copied into a Firefox profile as its user.js.
  TracedRealBrowser(const RealBrowser& browser, const std::string& workDir,
                    const std::string& dumpDir, const std::string& firefoxPrefs);
  ~TracedRealBrowser();
  TracedRealBrowser(const TracedRealBrowser&) = delete;
  TracedRealBrowser& operator=(const TracedRealBrowser&) = delete;

  // Starts the browser on a local page and waits for its content process; false with why.
  bool start(std::string* why);
  pid_t browserPid() const { return browser_; }
  pid_t contentPid() const { return content_; }

  // SIGSEGV to the content process; waits for its WARNING line and its dump.
  bool crashContent(DumpReport* report, std::string* warning, std::string* why);
  // SIGSEGV to the browser's own process; waits for the crash and its dump.
  bool crashBrowser(DumpReport* report, std::string* crashlog, std::string* why);
  // Asks for a dump of the running tree, as the launcher's SIGUSR1 does, and waits for the
  // dumps of the browser's own process and of the content process: what was logged of each
  // (by pid), and the INFO line of each ("Minidump of running process ...").
  bool dumpRunning(std::map<pid_t, DumpReport>* reports, std::map<pid_t, std::string>* lines,
                   std::string* why);
  bool isRunning() const;
  // Stops the browser (which ignores SIGTERM, for example because it inherited SIGTERM ignored)
  // and waits for what was logged of it: how long the stop took, the dump of the browser's
  // process and the WARNING line that tells it hung.
  bool stopHung(double* stopMs, DumpReport* report, std::string* warning, std::string* why);

 private:
  bool waitForDump(pid_t pid, DumpReport* report, std::string* warning);

  const RealBrowser info_;
  std::string workDir_;
  std::unique_ptr<Logger> logger_;
  std::vector<std::string> words_;
  std::vector<const char*> pointers_;
  std::unique_ptr<UnixProcess> process_;
  std::vector<std::string> lines_;
  pid_t browser_ = -1;
  pid_t content_ = -1;
};

#endif  // TESTING_BROWSER_CRASH_H_
