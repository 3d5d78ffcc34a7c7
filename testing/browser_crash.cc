/*
 * Runs a real Chromium or Firefox through UnixProcess, crashes it, asks it for dumps or stops it,
 * and gathers the evidence from log messages. The constructor prepares the profile, page and
 * arguments; start() must then succeed before the crash, dump and stop methods, because it finds
 * the two pids, browser_ and content_, that they work on. Messages taken from logger_ pass through
 * ParseDumpLine() into the reports and are also kept in lines_ for the failure texts. The dump
 * directory is set in the shared MinidumpStore, which the destructor configures again.
 */
#include "testing/browser_crash.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "base/dump_request.h"
#include "base/read_file.h"
#include "base/time_util.h"
#include "crash/crash_dump.h"
#include "logging/logger.h"
#include "process/unix_process.h"
#include "testing/browser_args.h"
#include "testing/process_tree.h"

namespace {

// Every process with its parent, from /proc.
std::map<pid_t, pid_t> ParentsOfAll() {
  std::map<pid_t, pid_t> parents;
  for (const ProcInfo& process : ListProcesses()) parents[process.pid] = process.ppid;
  return parents;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// A page that keeps its renderer busy drawing.
const char kPage[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ruvex crash</title></head>
<body style="background: rgb(20, 160, 90)"><h1>ruvex crash</h1>
<script>setInterval(function () { document.title = String(Date.now()); }, 100);</script>
</body></html>
)html";

// Climbs from |pid| through its parents: with 30 under 20 and 20 under 10, process 30 is below 10
// after two steps. A process is not below itself. The limit of 64 steps ends the walk even if the
// snapshot, read while processes come and go, should contain a loop.
bool Below(const std::map<pid_t, pid_t>& parents, pid_t pid, pid_t root) {
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    auto parent = parents.find(pid);
    if (parent == parents.end()) return false;
    if (parent->second == root) return true;
    pid = parent->second;
  }
  return false;
}

}  // namespace

// The list is static, so references to its entries stay valid until the program ends. The third
// value is the command-line word by which WaitForDescendant() knows a content process.
const std::vector<RealBrowser>& RealBrowsers() {
  static const std::vector<RealBrowser> browsers = {
      {"chromium", "/usr/bin/chromium", "--type=renderer"},
      {"firefox_esr", "/usr/bin/firefox-esr", "-isForBrowser"},
  };
  return browsers;
}

// "Minidump of process 42 (7 threads, 9000 bytes) written in 12.5 ms: /d/a" gives pid 42, 7
// threads, 9000 bytes, 12.5 ms and the path "/d/a"; text before the phrase is ignored. |report| is
// untouched on failure, and threadsBefore is never set here.
bool ParseDumpLine(const std::string& line, DumpReport* report) {
  const size_t at = line.find("Minidump of process ");
  if (at == std::string::npos) return false;
  long pid = 0;
  unsigned long threads = 0, bytes = 0;
  double ms = 0;
  // sscanf() does not count %n in its result, so four conversions alone do not prove that "ms:"
  // followed the time; pathAt staying at -1 shows that it did not.
  int pathAt = -1;
  if (std::sscanf(line.c_str() + at,
                  "Minidump of process %ld (%lu threads, %lu bytes) written in %lf ms: %n", &pid,
                  &threads, &bytes, &ms, &pathAt) != 4 ||
      pathAt < 0) {
    return false;
  }
  report->pid = static_cast<pid_t>(pid);
  report->threads = threads;
  report->bytes = bytes;
  report->ms = ms;
  report->path = line.substr(at + static_cast<size_t>(pathAt));
  return true;
}

namespace {

// The first process below |root| whose command line holds |mark| as a word; -1 when none
// shows within |timeoutMs|.
pid_t WaitForDescendant(pid_t root, const std::string& mark, int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  do {
    // Parents are read afresh in each round, as the content process may appear late. The map is
    // ordered, so the lowest matching pid wins.
    const std::map<pid_t, pid_t> parents = ParentsOfAll();
    for (const auto& process : parents) {
      if (!Below(parents, process.first, root)) continue;
      std::string line = ReadWholeFile("/proc/" + std::to_string(process.first) + "/cmdline");
      std::replace(line.begin(), line.end(), '\0', ' ');
      // The arguments in cmdline end in NUL bytes, turned into blanks above. The added blanks let
      // the mark match as the first or last word, but not as part of a longer one.
      if ((" " + line + " ").find(" " + mark + " ") != std::string::npos) return process.first;
    }
    SleepMs(100);
  } while (MonotonicMs() < deadline);
  return -1;
}

size_t ThreadCountOf(pid_t pid) {
  size_t count = 0;
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

}  // namespace

TracedRealBrowser::TracedRealBrowser(const RealBrowser& browser, const std::string& workDir,
                                     const std::string& dumpDir, const std::string& firefoxPrefs)
    : info_(browser), workDir_(workDir), logger_(std::make_unique<Logger>(FINE, false)) {
  MinidumpStore::instance().configure(dumpDir);
  const std::string profile = workDir + "/profile";
  mkdir(profile.c_str(), 0700);
  WriteText(workDir + "/page.html", kPage);
  const bool chromium = std::string(browser.name) == "chromium";
  if (!chromium) WriteText(profile + "/user.js", ReadWholeFile(firefoxPrefs));
  words_ = BrowserArgumentsForPage(chromium ? "chromium" : "firefox-esr", profile, 1280, 1024,
                                   "file://" + workDir + "/page.html");
  // Pointers are taken only once words_ is complete: a growing vector moves its strings, which
  // would leave earlier c_str() pointers dangling. For the same reason words_ must not change
  // afterwards.
  for (const std::string& word : words_) pointers_.push_back(word.c_str());
}

TracedRealBrowser::~TracedRealBrowser() {
  // process_ is null if start() was never called. The stop comes first, so that it still runs with
  // this object's dump directory configured.
  if (process_) process_->stop();
  MinidumpStore::instance().configure("");
}

bool TracedRealBrowser::start(std::string* why) {
  process_ = std::make_unique<UnixProcess>(info_.path, pointers_.data(),
                                           static_cast<int32_t>(pointers_.size()));
  if (!process_->start()) {
    *why = "the browser did not start";
    return false;
  }
  browser_ = process_->getPid();
  content_ = WaitForDescendant(browser_, info_.contentMark, 60000);
  // After this failure content_ stays at -1, so crashContent() must not follow: kill() takes -1 to
  // mean every process that the caller may signal.
  if (content_ < 0) {
    *why =
        std::string("no process with ") + info_.contentMark + " came up; the browser " +
        (process_->isRunning() ? "runs" : "ended with " + std::to_string(process_->getExitCode()));
    return false;
  }
  // The page is loaded and the content process's threads are up.
  const int64_t settled = MonotonicMs() + 20000;
  while (ThreadCountOf(content_) < 10 && MonotonicMs() < settled) SleepMs(100);
  // Reached also when fewer than 10 threads showed up within 20 seconds; that wait only gives the
  // browser time and is no condition for success.
  SleepMs(2000);
  return true;
}

bool TracedRealBrowser::waitForDump(pid_t pid, DumpReport* report, std::string* warning) {
  const int64_t deadline = MonotonicMs() + 60000;
  bool dumped = false;
  // Without a |warning| to fill, this half counts as done from the start and the dump alone ends
  // the wait.
  bool warned = warning == nullptr;
  while (!(dumped && warned) && MonotonicMs() < deadline) {
    for (const std::string& line : logger_->takeMessages()) {
      lines_.push_back(line);
      DumpReport parsed;
      if (ParseDumpLine(line, &parsed) && parsed.pid == pid) {
        // The assignment below replaces the whole report, so the count that the caller stored
        // before the crash is carried over.
        parsed.threadsBefore = report->threadsBefore;
        *report = parsed;
        dumped = true;
      }
      if (warning != nullptr &&
          line.find("Browser helper process " + std::to_string(pid) + " ") != std::string::npos) {
        *warning = line;
        warned = true;
      }
    }
    SleepMs(20);
  }
  return dumped && warned;
}

bool TracedRealBrowser::crashContent(DumpReport* report, std::string* warning, std::string* why) {
  // Counted before the signal, since the threads vanish from /proc with the process.
  report->threadsBefore = ThreadCountOf(content_);
  kill(content_, SIGSEGV);
  if (!waitForDump(content_, report, warning)) {
    ProcInfo now;
    *why =
        "no dump and WARNING line for the content process " + std::to_string(content_) + " (now: " +
        (ReadProcInfo(content_, &now) ? std::string("state ") + now.state : std::string("gone")) +
        ")";
    for (const std::string& line : lines_) *why += "\n" + line;
    return false;
  }
  return true;
}

bool TracedRealBrowser::crashBrowser(DumpReport* report, std::string* crashlog, std::string* why) {
  report->threadsBefore = ThreadCountOf(browser_);
  kill(browser_, SIGSEGV);
  if (!waitForDump(browser_, report, nullptr)) {
    *why = "no dump of the browser's process";
    for (const std::string& line : lines_) *why += "\n" + line;
    return false;
  }
  const int64_t deadline = MonotonicMs() + 60000;
  while (process_->isRunning() && MonotonicMs() < deadline) SleepMs(20);
  // The log is fetched once the process has ended or 60 seconds are over. If there is none,
  // |crashlog| keeps its old content and the result is still true.
  const CrashlogBuffer* log = process_->getCrashlog();
  if (log != nullptr) crashlog->assign(reinterpret_cast<const char*>(log->data()), log->length());
  return true;
}

// Both maps should come in empty, since done() also counts entries that were there before. Dumps
// of other processes are stored too, but only the browser and its content process end the wait.
bool TracedRealBrowser::dumpRunning(std::map<pid_t, DumpReport>* reports,
                                    std::map<pid_t, std::string>* lines, std::string* why) {
  RequestDump();
  const std::string head = "Minidump of running process ";
  auto done = [&] {
    return reports->count(browser_) != 0 && reports->count(content_) != 0 &&
           lines->count(browser_) != 0 && lines->count(content_) != 0;
  };
  const int64_t deadline = MonotonicMs() + 60000;
  while (!done() && MonotonicMs() < deadline) {
    for (const std::string& line : logger_->takeMessages()) {
      lines_.push_back(line);
      DumpReport parsed;
      if (ParseDumpLine(line, &parsed)) (*reports)[parsed.pid] = parsed;
      // This is a separate line from the one that ParseDumpLine() accepts, because "running"
      // breaks up its phrase. strtol() reads the pid up to the first character that is not a
      // digit.
      const size_t at = line.find(head);
      if (at != std::string::npos) {
        (*lines)[static_cast<pid_t>(std::strtol(line.c_str() + at + head.size(), nullptr, 10))] =
            line;
      }
    }
    SleepMs(20);
  }
  if (!done()) {
    *why = "no dumps of the running browser " + std::to_string(browser_) +
           " and its content process " + std::to_string(content_);
    for (const std::string& line : lines_) *why += "\n" + line;
  }
  return done();
}

bool TracedRealBrowser::isRunning() const { return process_ && process_->isRunning(); }

bool TracedRealBrowser::stopHung(double* stopMs, DumpReport* report, std::string* warning,
                                 std::string* why) {
  report->threadsBefore = ThreadCountOf(browser_);
  const double started = MonotonicMsFine();
  // The messages are taken just once, after stop() has returned, so the dump and the warning must
  // have been logged by then.
  process_->stop();
  *stopMs = MonotonicMsFine() - started;
  bool dumped = false;
  for (const std::string& line : logger_->takeMessages()) {
    lines_.push_back(line);
    DumpReport parsed;
    if (ParseDumpLine(line, &parsed) && parsed.pid == browser_) {
      parsed.threadsBefore = report->threadsBefore;
      *report = parsed;
      dumped = true;
    }
    if (line.find("The browser's process " + std::to_string(browser_) + " did not end within") !=
        std::string::npos) {
      *warning = line;
    }
  }
  // |warning| must come in empty, or old text would pass for a line found here.
  if (!dumped || warning->empty()) {
    *why = "no dump and WARNING line for the hung browser " + std::to_string(browser_) +
           " (the stop took " + std::to_string(*stopMs) + " ms)";
    for (const std::string& line : lines_) *why += "\n" + line;
    return false;
  }
  return true;
}
