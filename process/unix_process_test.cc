#include "process/unix_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash/crash_dump.h"
#include "logging/logger.h"
#include "testing/browser_crash.h"
#include "testing/child_wait.h"
#include "testing/fd_capture.h"
#include "testing/minidump_tools.h"
#include "testing/process_tree.h"
#include "testing/process_under_test.h"

namespace {

const char kHelper[] = RUVEX_CRASH_HELPER;
using testing_support::DumpsTo;
using testing_support::Helper;
using testing_support::ReadNumber;
using testing_support::ScratchDir;
using testing_support::StateOf;
const char kTreeHelper[] = RUVEX_TREE_HELPER;

std::string Hex(uint64_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*lX", width, static_cast<unsigned long>(value));
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The characters that the rows of a memory dump show for the |count| bytes at |address|. Rows
// start wherever their window starts, so each row is found by the range it covers.
std::string DumpedCharacters(const std::string& dumps, uint64_t address, size_t count) {
  std::map<uint64_t, std::string> rows;  // full rows: address, 16 characters
  for (const std::string& line : Lines(dumps)) {
    if (line.size() < 14 + 4 * 13 + 1 + 16 || line.compare(12, 2, "  ") != 0) continue;
    rows[std::strtoull(line.substr(0, 12).c_str(), nullptr, 16)] = line.substr(line.size() - 16);
  }
  std::string shown;
  for (uint64_t at = address; shown.size() < count; ++at) {
    auto row = rows.upper_bound(at);
    if (row == rows.begin()) break;
    --row;
    if (at - row->first >= 16) break;
    shown += row->second[at - row->first];
  }
  return shown;
}

TEST(UnixProcessCreate, GivesNoneForWhatCannotBeExecuted) {
  ScratchDir dir;
  const std::string paths[] = {
      dir.file("missing"),
      dir.writeFile("no_x_bit", "#!/bin/sh\nexit 0\n", 0644),
  };
  for (const std::string& path : paths) {
    EXPECT_EQ(UnixProcess::create(path.c_str(), nullptr, 0), nullptr) << path;
  }
}

TEST(UnixProcess, FailedStartStaysUnableToStartAfterReset) {
  ScratchDir dir;
  const std::string path = dir.writeFile("no_x_bit", "#!/bin/sh\nexit 0\n", 0644);
  UnixProcess process(path.c_str(), nullptr, 0);
  EXPECT_TRUE(process.isUnableToStart());
  EXPECT_FALSE(process.start());
  process.reset();
  EXPECT_EQ(process.getState(), UnableToStart);
  EXPECT_FALSE(process.start());
  EXPECT_FALSE(process.stop());
  EXPECT_EQ(process.getPid(), -1);
}

TEST(UnixProcess, StopBeforeStartDoesNothing) {
  Helper helper({"sleep"}, kHelper);
  ASSERT_NE(helper.get(), nullptr);
  EXPECT_FALSE(helper->stop());
  EXPECT_EQ(helper->getState(), NotStarted);
  EXPECT_EQ(helper->getExitCode(), -1);
  EXPECT_EQ(helper->getPid(), -1);
}

TEST(UnixProcess, SecondStartIsRefusedAndStopEndsTheBrowser) {
  Helper helper({"sleep"}, kHelper);
  ASSERT_TRUE(helper->start());
  const pid_t pid = helper->getPid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(helper->start());
  EXPECT_TRUE(helper->isRunning());
  EXPECT_EQ(helper->getPid(), pid);

  EXPECT_TRUE(helper->stop());
  EXPECT_TRUE(helper->hasExited());
  EXPECT_EQ(helper->getExitCode(), SIGTERM);  // passed on to the browser, which died of it
  EXPECT_EQ(helper->getPid(), -1);
  EXPECT_TRUE(IsGone(pid));
  EXPECT_FALSE(helper->stop());
  EXPECT_FALSE(helper->start());  // finished: only after reset

  helper->reset();
  EXPECT_EQ(helper->getState(), NotStarted);
  EXPECT_EQ(helper->getExitCode(), -1);
  ASSERT_TRUE(helper->start());
  EXPECT_NE(helper->getPid(), pid);
  EXPECT_TRUE(helper->stop());
}

TEST(UnixProcess, BrowserIgnoringSigtermIsKilled) {
  ScratchDir dir;
  const std::string pidFile = dir.file("pid");
  Helper helper({"ignoreterm", pidFile}, kHelper);
  ASSERT_TRUE(helper->start());
  ASSERT_EQ(ReadPidFile(pidFile), helper->getPid());  // SIGTERM is ignored from here on
  EXPECT_TRUE(helper->stop());
  EXPECT_TRUE(helper->hasExited());
  EXPECT_EQ(helper->getExitCode(), SIGKILL);
}

TEST(UnixProcess, BrowserEndingByItselfIsExitedWithItsStatus) {
  struct Case {
    std::vector<std::string> words;
    int32_t exitCode;
  };
  const Case cases[] = {
      {{"exit", "3"}, 3},
      {{"int3"}, 0},   // the breakpoint trap is swallowed: it runs on and exits
      {{"usr1"}, 23},  // SIGUSR1 reaches its handler
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    Helper helper(c.words, kHelper);
    ASSERT_TRUE(helper->start());
    ASSERT_TRUE(helper.waitForEnd());
    EXPECT_EQ(helper->getState(), Exited);
    EXPECT_EQ(helper->getExitCode(), c.exitCode);
    EXPECT_EQ(helper->getCrashlog(), nullptr);
    EXPECT_FALSE(helper->stop());  // joins the finished monitor
  }
}

TEST(UnixProcess, OutsideSignalEndsTheBrowser) {
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    Helper helper({"sleep"}, kHelper);
    ASSERT_TRUE(helper->start());
    ::kill(helper->getPid(), signal);
    ASSERT_TRUE(helper.waitForEnd());
    EXPECT_TRUE(helper->hasExited());
    EXPECT_EQ(helper->getExitCode(), signal);
    EXPECT_FALSE(helper->stop());
  }
}

TEST(UnixProcess, ExecvFailureIsExitedWith42AndExplained) {
  ScratchDir dir;
  const std::string path = dir.writeFile("not_a_program", "no magic here\n", 0755);
  auto process = UnixProcess::create(path.c_str(), nullptr, 0);
  ASSERT_NE(process, nullptr);
  FdCapture capture(STDERR_FILENO);
  const bool started = process->start();
  const std::string text = capture.finish();
  EXPECT_FALSE(started);
  EXPECT_EQ(process->getState(), Exited);
  EXPECT_EQ(process->getExitCode(), 42);
  EXPECT_EQ(text, "Error starting Ruvex: " + std::string(std::strerror(ENOEXEC)) + " (" +
                      std::to_string(ENOEXEC) + ")!\n");
  process->reset();
  EXPECT_EQ(process->getState(), NotStarted);
}

TEST(UnixProcess, CrashSignalsAreCrashedOrFrozenWithALogAndLeaveNoZombie) {
  struct Case {
    const char* mode;
    int signal;
    ProcessState state;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, Crashed}, {"abort", SIGABRT, Frozen}, {"ill", SIGILL, Crashed},
      {"fpe", SIGFPE, Crashed},   {"bus", SIGBUS, Crashed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Helper helper({c.mode}, kHelper);
    ASSERT_TRUE(helper->start());
    const pid_t pid = helper->getPid();
    ASSERT_TRUE(helper.waitForEnd());
    EXPECT_EQ(helper->getState(), c.state);
    EXPECT_EQ(helper->getExitCode(), -1);
    const CrashlogBuffer* log = helper->getCrashlog();
    ASSERT_NE(log, nullptr);
    const std::string text(reinterpret_cast<const char*>(log->data()), log->length());
    EXPECT_EQ(text.rfind("linux x86_64\n", 0), 0u);
    EXPECT_NE(text.find(" got signal " + std::to_string(c.signal) + " at address "),
              std::string::npos);
    // Killed and reaped by the monitor, without waiting for the next start or stop.
    EXPECT_TRUE(WaitFor([pid] { return IsGone(pid); }));
    EXPECT_FALSE(helper->stop());
    EXPECT_EQ(helper->getState(), c.state);  // stop leaves the crash report in place
    EXPECT_NE(helper->getCrashlog(), nullptr);
  }
}

// The crash log of a real SIGSEGV, with the registers the helper loaded before the fault.
TEST(UnixProcess, SegvCrashlogShowsRegistersStackLibrariesAndMemory) {
  Helper helper({"segv"}, kHelper);
  ASSERT_TRUE(helper->start());
  ASSERT_TRUE(helper.waitForEnd());
  ASSERT_TRUE(helper->hasCrashed());
  const CrashlogBuffer* log = helper->getCrashlog();
  ASSERT_NE(log, nullptr);
  const std::string text(reinterpret_cast<const char*>(log->data()), log->length());
  const std::vector<std::string> lines = Lines(text);
  ASSERT_GT(lines.size(), 30u) << text;

  char realHelper[PATH_MAX];
  ASSERT_NE(::realpath(kHelper, realHelper), nullptr);
  EXPECT_EQ(lines[0], "linux x86_64");
  const std::string header = std::string(realHelper) + " got signal 11 at address ";
  ASSERT_EQ(lines[1].rfind(header, 0), 0u) << lines[1];
  const uint64_t rip = std::strtoull(lines[1].c_str() + header.size(), nullptr, 16);

  const std::string expectedRegisters[] = {"RAX=0000000000000000", "RBX=1111222233334444",
                                           "R12=5555666677778888", "R14=9999AAAABBBBCCCC",
                                           "R15=0123456789ABCDEF", "RIP=" + Hex(rip, 16)};
  for (const std::string& expected : expectedRegisters) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  auto registerValue = [&text](const char* name) {
    size_t at = text.find(std::string(name) + "=");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 4, nullptr, 16);
  };
  const uint64_t r13 = registerValue("R13");
  const uint64_t rsp = registerValue("RSP");
  const uint64_t rbp = registerValue("RBP");
  ASSERT_NE(r13, 0u);

  const size_t stackAt = text.find("\nStack dump:\n");
  const size_t librariesAt = text.find("\nUsed Libraries:\n\n");
  const size_t memoryAt = text.find("\nMemory dumps:");
  ASSERT_NE(stackAt, std::string::npos);
  ASSERT_NE(librariesAt, std::string::npos);
  ASSERT_NE(memoryAt, std::string::npos);
  ASSERT_LT(stackAt, librariesAt);
  ASSERT_LT(librariesAt, memoryAt);

  // Stack rows: address, then two marked words; the saved frame pointer at RBP carries '>'.
  const uint64_t stackStart = rsp & ~uint64_t{3};
  ASSERT_GE(rbp, stackStart);
  const uint64_t offset = rbp - stackStart;
  const std::string rbpRow = Hex(stackStart + offset / 16 * 16, 12) + " ";
  const size_t markColumn = offset % 16 == 0 ? 13 : 31;
  const std::string stack = text.substr(stackAt, librariesAt - stackAt);
  EXPECT_EQ(stack.find("\n" + Hex(stackStart, 12) + " "), 12u) << "first row at RSP";
  const size_t rowAt = stack.find("\n" + rbpRow);
  ASSERT_NE(rowAt, std::string::npos);
  EXPECT_EQ(stack[rowAt + 1 + markColumn], '>') << stack.substr(rowAt, 80);

  const std::string libraries = text.substr(librariesAt, memoryAt - librariesAt);
  EXPECT_NE(libraries.find(std::string(" ") + realHelper + "\n"), std::string::npos) << libraries;
  EXPECT_NE(libraries.find("/libc.so"), std::string::npos) << libraries;

  const std::string memory = text.substr(memoryAt);
  // R13 points at the marked buffer, which shows in the character columns of its window.
  EXPECT_EQ(DumpedCharacters(memory, r13, 16), "MARKER-BUFFER-OK");
  // RIP lies in code: a 32-byte window, two rows around it.
  EXPECT_NE(memory.find("\n" + Hex(rip - 16, 12) + "  "), std::string::npos);
  EXPECT_NE(memory.find("\n" + Hex(rip, 12) + "  "), std::string::npos);
  EXPECT_EQ(memory.find("\n" + Hex(rip - 32, 12) + "  "), std::string::npos);
}

// The crash log that the monitor keeps ends with the backtrace of the faulting thread, unwound
// while it was held in its signal stop, and the build IDs of its modules.
TEST(UnixProcess, CrashlogEndsWithTheBacktraceAndBuildIds) {
  Helper helper({"segv"}, kHelper);
  ASSERT_TRUE(helper->start());
  ASSERT_TRUE(helper.waitForEnd());
  ASSERT_TRUE(helper->hasCrashed());
  const CrashlogBuffer* log = helper->getCrashlog();
  ASSERT_NE(log, nullptr);
  const std::string text(reinterpret_cast<const char*>(log->data()), log->length());
  const size_t ripAt = text.find("RIP=");
  ASSERT_NE(ripAt, std::string::npos);
  const std::string rip = text.substr(ripAt + 4, 16);
  const size_t memoryAt = text.find("\nMemory dumps:");
  const size_t backtraceAt = text.find("\n\nBacktrace:\n#0  " + rip + " ");
  const size_t idsAt = text.find("\n\nBuild IDs:\n");
  ASSERT_NE(backtraceAt, std::string::npos) << text.substr(memoryAt, 4000);
  ASSERT_NE(idsAt, std::string::npos);
  EXPECT_LT(memoryAt, backtraceAt);
  EXPECT_LT(backtraceAt, idsAt);
  const std::string backtrace = text.substr(backtraceAt, idsAt - backtraceAt);
  const std::string top = backtrace.substr(0, backtrace.find('\n', 15));
  EXPECT_NE(top.find("CrashSegv"), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find(" main+0x"), std::string::npos) << backtrace;
  EXPECT_NE(backtrace.find(" libc.so.6+0x"), std::string::npos) << backtrace;
  EXPECT_EQ(backtrace.find("Backtrace stopped"), std::string::npos) << backtrace;
  char realHelper[PATH_MAX];
  ASSERT_NE(::realpath(kHelper, realHelper), nullptr);
  const std::string ids = text.substr(idsAt);
  const std::string name = std::string(realHelper).substr(std::string(realHelper).rfind('/') + 1);
  EXPECT_EQ(ids.find("\n" + name + " "), 12u) << ids;
  EXPECT_NE(ids.find(std::string(" ") + realHelper + "\n"), std::string::npos) << ids;
}

// The browser's helpers, which it leaves as orphans, go with it: killed as part of its traced
// tree and reaped, however the browser ended.
TEST(UnixProcess, WhatIsLeftOfTheProcessGroupIsEndedAndReaped) {
  struct Case {
    std::vector<std::string> thenWords;  // the browser's own ending after the spawn
    ProcessState state;
  };
  const Case cases[] = {
      {{}, Exited},  // sleeps until stop
      {{"exit", "0"}, Exited},
      {{"segv"}, Crashed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thenWords.empty() ? "stop" : c.thenWords[0]);
    ScratchDir dir;
    std::vector<std::string> words = {"spawn", dir.file("pid")};
    words.insert(words.end(), c.thenWords.begin(), c.thenWords.end());
    Helper helper(words, kHelper);
    ASSERT_TRUE(helper->start());
    const pid_t browser = helper->getPid();
    const pid_t grandchild = ReadPidFile(words[1]);
    ASSERT_GT(grandchild, 0);
    if (c.thenWords.empty()) {
      // Browser and helper stay in the launcher's group, where a terminal's Ctrl-C reaches them.
      EXPECT_EQ(::getpgid(browser), ::getpgrp());
      EXPECT_EQ(::getpgid(grandchild), ::getpgrp());
    }
    helper->stop();  // joins the monitor, which has cleaned up by then
    EXPECT_EQ(helper->getState(), c.state);
    EXPECT_TRUE(IsGone(browser));
    EXPECT_TRUE(IsGone(grandchild));
  }
}

// -noquit: destroying the object leaves the browser running; the detached monitor still reaps
// it when it ends later.
TEST(UnixProcess, KeepRunningLeavesTheBrowserRunningAfterDestruction) {
  ScratchDir dir;
  const std::string pidFile = dir.file("pid");
  Helper helper({"sleep", pidFile}, kHelper);
  helper->setKeepRunning(true);
  ASSERT_TRUE(helper->start());
  const pid_t pid = helper->getPid();
  ASSERT_EQ(ReadPidFile(pidFile), pid);
  helper.destroy();

  EXPECT_EQ(::kill(pid, 0), 0);
  ProcInfo info;
  ASSERT_TRUE(ReadProcInfo(pid, &info));
  EXPECT_NE(info.state, 'Z');
  // Released from the trace, not merely left behind by a tracer that went on tracing.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string tracer;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) tracer = line.substr(line.find_first_not_of(" \t", 10));
  }
  EXPECT_EQ(tracer, "0");

  // This process forked it and, now that nothing traces it, reaps it.
  ::kill(pid, SIGKILL);
  int waitStatus = 0;
  EXPECT_EQ(::waitpid(pid, &waitStatus, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL);
}

// The tree helper with its mode words; the browser of every test below.
Helper TreeHelper(std::vector<std::string> words) { return Helper(std::move(words), kTreeHelper); }

size_t ThreadCount(pid_t pid) {
  size_t count = 0;
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

// The captured lines that report a crashed helper.
std::vector<std::string> HelperCrashLines(Logger& logger) {
  std::vector<std::string> lines;
  for (const std::string& line : logger.takeMessages()) {
    if (line.find("Browser helper process ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A fault on a worker thread stops that thread before it kills the browser: the crash log is
// that thread's, with the values it loaded, and the state tells the kind of crash.
TEST(UnixProcessTree, CrashOnAWorkerThreadIsReportedForThatThread) {
  struct Case {
    const char* mode;
    int signal;
    ProcessState state;
  };
  const Case cases[] = {{"thread-segv", SIGSEGV, Crashed}, {"thread-abort", SIGABRT, Frozen}};
  char realHelper[PATH_MAX];
  ASSERT_NE(::realpath(kTreeHelper, realHelper), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Helper helper = TreeHelper({c.mode});
    ASSERT_TRUE(helper->start());
    const pid_t pid = helper->getPid();
    ASSERT_TRUE(helper.waitForEnd());
    EXPECT_EQ(helper->getState(), c.state);
    const CrashlogBuffer* log = helper->getCrashlog();
    ASSERT_NE(log, nullptr);
    const std::string text(reinterpret_cast<const char*>(log->data()), log->length());
    EXPECT_EQ(text.rfind("linux x86_64\n" + std::string(realHelper) + " got signal " +
                             std::to_string(c.signal) + " at address ",
                         0),
              0u)
        << text.substr(0, 200);
    EXPECT_NE(text.find("\nStack dump:\n"), std::string::npos);
    if (c.signal == SIGSEGV) {
      for (const char* expected :
           {"RAX=0000000000000000", "RBX=1111222233334444", "R12=5555666677778888",
            "R14=9999AAAABBBBCCCC", "R15=0123456789ABCDEF"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
      }
      // R13 holds the faulting thread's own id, which is not the process id.
      const size_t at = text.find("R13=");
      ASSERT_NE(at, std::string::npos);
      const long tid = std::strtol(text.substr(at + 4, 16).c_str(), nullptr, 16);
      EXPECT_GT(tid, 0);
      EXPECT_NE(tid, pid);
    }
    EXPECT_TRUE(WaitFor([pid] { return IsGone(pid); }));
    EXPECT_FALSE(helper->stop());
  }
}

// Threads that come and go, and an execve from a worker thread, leave the browser running
// with only its remaining thread traced and nothing held in a stop.
TEST(UnixProcessTree, ThreadChurnAndExecFromAWorkerThreadRunOn) {
  struct Case {
    std::vector<std::string> words;  // "FILE" is replaced by the file the helper writes
    long written;                    // what it writes there once done; 0: its pid
  };
  const Case cases[] = {{{"threads", "1000", "FILE"}, 1000}, {{"thread-exec", "FILE"}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    ScratchDir dir;
    const std::string file = dir.file("out");
    std::vector<std::string> words = c.words;
    for (std::string& word : words) {
      if (word == "FILE") word = file;
    }
    Helper helper = TreeHelper(words);
    ASSERT_TRUE(helper->start());
    const pid_t pid = helper->getPid();
    ASSERT_TRUE(WaitFor([&] { return ReadNumber(file) == (c.written != 0 ? c.written : pid); }))
        << ReadNumber(file);
    EXPECT_TRUE(helper->isRunning());
    EXPECT_TRUE(WaitFor([&] { return helper->tracedTaskCount() == 1; }))
        << helper->tracedTaskCount();
    EXPECT_EQ(ThreadCount(pid), 1u);
    EXPECT_EQ(StateOf(pid), 'S');
    EXPECT_TRUE(helper->stop());
    EXPECT_EQ(helper->getExitCode(), SIGTERM);
    EXPECT_EQ(helper->tracedTaskCount(), 0u);
  }
}

// A helper process that dies of its crash is reported once, in a WARNING line with its pid and
// signal; the browser runs on.
TEST(UnixProcessTree, HelperThatCrashesGivesOneWarningLine) {
  Logger logger(INFO, false);
  ScratchDir dir;
  const std::string pidFile = dir.file("helper");
  Helper helper = TreeHelper({"helper-crash", pidFile});
  ASSERT_TRUE(helper->start());
  const pid_t helperPid = ReadPidFile(pidFile);
  ASSERT_GT(helperPid, 0);
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& line : HelperCrashLines(logger)) lines.push_back(line);
    return !lines.empty();
  }));
  EXPECT_TRUE(WaitFor([helperPid] { return IsGone(helperPid); }));
  EXPECT_TRUE(helper->isRunning());
  EXPECT_TRUE(helper->stop());
  for (const std::string& line : HelperCrashLines(logger)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "[WARNING] Browser helper process " + std::to_string(helperPid) +
                               " (" + kTreeHelper + ") crashed: signal 11 at ";
  EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" in ruvex_tree_helper+0x"), std::string::npos) << lines[0];
  // Its first frames, read at the crash stop: the faulting code in the helper first.
  EXPECT_NE(lines[0].find("; frames: ruvex_tree_helper+0x"), std::string::npos) << lines[0];
}

// Not crashes: a helper whose own handler deals with SIGSEGV and runs on (it must not be held
// in a stop either), and helpers ended by SIGKILL or SIGTERM.
TEST(UnixProcessTree, HelpersThatRunOnOrAreEndedGiveNoLine) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int killWith;  // 0: the helper runs on
  };
  const Case cases[] = {
      {"handles SIGSEGV three times", {"helper-handled", "PID", "DONE"}, 0},
      {"ended by SIGKILL", {"helper-sleep", "PID"}, SIGKILL},
      {"ended by SIGTERM", {"helper-sleep", "PID"}, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logger logger(INFO, false);
    ScratchDir dir;
    const std::string pidFile = dir.file("pid");
    const std::string doneFile = dir.file("done");
    std::vector<std::string> words = c.words;
    for (std::string& word : words) {
      if (word == "PID") word = pidFile;
      if (word == "DONE") word = doneFile;
    }
    Helper helper = TreeHelper(words);
    ASSERT_TRUE(helper->start());
    const pid_t helperPid = ReadPidFile(pidFile);
    ASSERT_GT(helperPid, 0);
    if (c.killWith == 0) {
      ASSERT_TRUE(WaitFor([&] { return ReadNumber(doneFile) == 3; }));
      EXPECT_TRUE(WaitFor([helperPid] { return StateOf(helperPid) == 'S'; })) << StateOf(helperPid);
    } else {
      ::kill(helperPid, c.killWith);
      EXPECT_TRUE(WaitFor([helperPid] { return IsGone(helperPid); }));
    }
    EXPECT_TRUE(helper->isRunning());
    EXPECT_TRUE(helper->stop());
    EXPECT_TRUE(IsGone(helperPid));
    EXPECT_EQ(HelperCrashLines(logger), std::vector<std::string>());
  }
}

// A grandchild that moved into a session of its own is out of reach of any group kill; it is
// still part of the traced tree and goes at the stop.
TEST(UnixProcessTree, GrandchildInASessionOfItsOwnIsEndedAtTheStop) {
  ScratchDir dir;
  const std::string pidFile = dir.file("grandchild");
  Helper helper = TreeHelper({"session-grandchild", pidFile});
  ASSERT_TRUE(helper->start());
  const pid_t grandchild = ReadPidFile(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getsid(grandchild), grandchild);
  EXPECT_TRUE(helper->stop());
  EXPECT_TRUE(IsGone(grandchild));
  EXPECT_EQ(helper->tracedTaskCount(), 0u);
}

// Whether |signal| stops an untraced process of this process group. The kernel discards
// SIGTSTP, SIGTTIN and SIGTTOU for an orphaned group, which a test runner may give its tests.
bool StopsAProcessOfThisGroup(int signal) {
  const pid_t probe = ::fork();
  if (probe == 0) {
    ::raise(signal);
    ::_exit(0);
  }
  int status = 0;
  if (probe < 0 || ::waitpid(probe, &status, WUNTRACED) != probe) return false;
  const bool stopped = WIFSTOPPED(status);
  if (stopped) {
    ::kill(probe, SIGCONT);
    ::waitpid(probe, &status, 0);
  }
  return stopped;
}

// Stop signals from outside do to the browser what they would do without the launcher: they
// stop it (a group stop) and SIGCONT lets it go on, or, where the kernel discards them, it runs
// on untouched.
TEST(UnixProcessTree, StopSignalsActAsWithoutTheLauncher) {
  for (int signal : {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(signal);
    const bool stops = StopsAProcessOfThisGroup(signal);
    ASSERT_TRUE(stops || signal != SIGSTOP);
    ScratchDir dir;
    const std::string ticks = dir.file("ticks");
    Helper helper = TreeHelper({"ticker", ticks});
    ASSERT_TRUE(helper->start());
    const pid_t pid = helper->getPid();
    ASSERT_EQ(::getpgid(pid), ::getpgrp());
    ASSERT_TRUE(WaitFor([&] { return ReadNumber(ticks) > 0; }));
    ::kill(pid, signal);
    if (stops) {
      ASSERT_TRUE(WaitFor([pid] { return StateOf(pid) == 't' || StateOf(pid) == 'T'; }))
          << StateOf(pid);
      EXPECT_TRUE(helper->isRunning());
      const long stoppedAt = ReadNumber(ticks);
      ::kill(pid, SIGCONT);
      EXPECT_TRUE(WaitFor([&] { return ReadNumber(ticks) > stoppedAt + 2; }));
    } else {
      const long signalledAt = ReadNumber(ticks);
      EXPECT_TRUE(WaitFor([&] { return ReadNumber(ticks) > signalledAt + 5; }));
    }
    EXPECT_TRUE(helper->isRunning());
    EXPECT_TRUE(helper->stop());
    EXPECT_EQ(helper->getExitCode(), SIGTERM);
  }
}

// A helper that is init of its own pid namespace and faults with the default action: the kernel
// drops a fatal signal that a tracer hands to such a process, so the monitor reports the crash
// and lets the helper go, and the helper dies of its fault as it would untraced. Its parent sees
// signal 11 (not 9), one WARNING line comes, and the browser runs on. The same holds when the
// helper's handler resets the action and raises the signal again, which the kernel drops too.
TEST(UnixProcessTree, CrashOfAPidNamespaceInitIsReportedOnceAndEndsIt) {
  for (const char* variant : {"", "reraise"}) {
    SCOPED_TRACE(variant);
    Logger logger(INFO, false);
    ScratchDir dir;
    const std::string pidFile = dir.file("helper");
    const std::string statusFile = dir.file("status");
    std::vector<std::string> words = {"ns-init-crash", pidFile, statusFile};
    if (variant[0] != '\0') words.emplace_back(variant);
    Helper helper = TreeHelper(words);
    ASSERT_TRUE(helper->start());
    ASSERT_TRUE(WaitFor([&] { return ReadNumber(statusFile) != -1 || ReadNumber(pidFile) > 0; }));
    if (ReadNumber(statusFile) == -1 && ReadNumber(pidFile) <= 0) {
      GTEST_SKIP() << "no pid namespace can be made here";
    }
    const pid_t helperPid = ReadPidFile(pidFile);
    ASSERT_GT(helperPid, 0);
    EXPECT_TRUE(WaitFor([&] { return ReadNumber(statusFile) > 0; }))
        << "the helper never died: its fault is dropped while it is traced";
    EXPECT_EQ(ReadNumber(statusFile), SIGSEGV);
    EXPECT_TRUE(helper->isRunning());
    EXPECT_TRUE(helper->stop());
    const std::vector<std::string> lines = HelperCrashLines(logger);
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
    EXPECT_EQ(lines[0].rfind("[WARNING] Browser helper process " + std::to_string(helperPid) +
                                 " (" + kTreeHelper + ") crashed: signal 11 at ",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find(" in ruvex_tree_helper+0x"), std::string::npos) << lines[0];
  }
}

// The names of the entries of |dir| but "." and "..".
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* entries = ::opendir(dir.c_str());
  if (entries == nullptr) return names;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(entries);
  return names;
}

// The crash of a pid-namespace init with two more threads, with minidumps on; |variant| is the
// helper's word for its handler ("" or "reraise").
void ExpectPidNamespaceInitDumped(const std::string& variant) {
  Logger logger(FINE, false);
  ScratchDir dir;
  ScratchDir dumps;
  DumpsTo on(dumps.path());
  const std::string pidFile = dir.file("helper");
  const std::string statusFile = dir.file("status");
  std::vector<std::string> words = {"ns-init-crash", pidFile, statusFile, "threads"};
  if (!variant.empty()) words.push_back(variant);
  Helper helper = TreeHelper(words);
  ASSERT_TRUE(helper->start());
  ASSERT_TRUE(WaitFor([&] { return ReadNumber(statusFile) != -1 || ReadNumber(pidFile) > 0; }));
  if (ReadNumber(statusFile) == -1 && ReadNumber(pidFile) <= 0) {
    GTEST_SKIP() << "no pid namespace can be made here";
  }
  const pid_t helperPid = ReadPidFile(pidFile);
  ASSERT_GT(helperPid, 0);
  EXPECT_TRUE(WaitFor([&] { return ReadNumber(statusFile) > 0; }))
      << "the helper never died: its fault is dropped while it is traced";
  EXPECT_EQ(ReadNumber(statusFile), SIGSEGV);
  EXPECT_TRUE(helper->isRunning());
  EXPECT_TRUE(helper->stop());

  // Every dump written, with those of the same name and size in the same second, which the
  // logger folds into one line and a repeat count.
  std::vector<std::string> warnings;
  std::vector<DumpReport> written;
  bool lastWasDump = false;
  for (const std::string& line : logger.takeMessages()) {
    DumpReport report;
    const bool dump = ParseDumpLine(line, &report);
    if (dump) written.push_back(report);
    const std::string repeated = "Last message repeated ";
    if (lastWasDump && line.rfind(repeated, 0) == 0) {
      const long times = std::strtol(line.c_str() + repeated.size(), nullptr, 10);
      for (long time = 0; time < times; ++time) written.push_back(written.back());
    }
    lastWasDump = dump;
    if (line.find("Browser helper process ") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u) << (warnings.empty() ? "" : warnings[0]);
  const std::vector<std::string> files = FilesIn(dumps.path());
  for (const std::string& name : files) (void)dumps.file(name);  // removed with the directory
  EXPECT_EQ(files.size(), 1u);
  ASSERT_EQ(written.size(), 1u);
  const DumpReport& dump = written[0];
  EXPECT_EQ(dump.pid, helperPid);
  EXPECT_EQ(dump.threads, 3u);
  EXPECT_EQ(dump.path.rfind(dumps.path() + "/", 0), 0u) << dump.path;
  const std::string& warning = warnings[0];
  EXPECT_EQ(
      warning.rfind("[WARNING] Browser helper process " + std::to_string(helperPid) + " (", 0), 0u)
      << warning;
  const std::string suffix = "; minidump " + dump.path;
  ASSERT_GE(warning.size(), suffix.size()) << warning;
  EXPECT_EQ(warning.substr(warning.size() - suffix.size()), suffix) << warning;
  struct stat info;
  ASSERT_EQ(::stat(dump.path.c_str(), &info), 0) << dump.path;
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<size_t>(info.st_size), dump.bytes);

  const std::string tools = MinidumpToolsDir();
  if (::access((tools + "/minidump_stackwalk").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "the minidump readers are not in " << tools << "; the dump is not read back";
  }
  const StackWalkResult walk = StackWalk(tools, dump.path);
  EXPECT_EQ(walk.code, 0) << walk.errors;
  EXPECT_EQ(walk.errors, "");
  EXPECT_NE(walk.out.find("Crash reason:  SIGSEGV"), std::string::npos) << walk.out.substr(0, 2000);
  EXPECT_EQ(walk.threads, 3u) << walk.out.substr(0, 3000);
  EXPECT_EQ(walk.crashedFrameModule, "ruvex_tree_helper") << walk.out.substr(0, 3000);
}

// With minidumps on, the crash of a pid-namespace init with two more threads is dumped before
// it is let go: the WARNING line ends with the dump's path, the dump (mode 0600) holds all three
// threads and reads as a SIGSEGV, and the helper still dies of its fault. One crash, one dump:
// also when its handler raises the signal again, which the kernel drops for such a process, so
// that the fault repeats and ends it.
TEST(UnixProcessTree, CrashOfAPidNamespaceInitIsDumpedOnceWithAllItsThreads) {
  for (const char* variant : {"", "reraise"}) {
    SCOPED_TRACE(variant);
    ExpectPidNamespaceInitDumped(variant);
    if (::testing::Test::IsSkipped()) return;
  }
}

// A crash handler in the browser's own process runs (it writes its mark), resets the action and
// raises the signal again: that second stop is the crash, and its log shows the registers of the
// fault, not those of the handler's raise.
TEST(UnixProcessTree, CrashHandlerOfTheBrowserRunsAndTheLogShowsTheFault) {
  ScratchDir dir;
  const std::string mark = dir.file("handled");
  Helper helper = TreeHelper({"reraise-segv", mark});
  ASSERT_TRUE(helper->start());
  ASSERT_TRUE(helper.waitForEnd());
  EXPECT_EQ(helper->getState(), Crashed);
  EXPECT_EQ(ReadNumber(mark), 1) << "the browser's handler did not run";
  const CrashlogBuffer* log = helper->getCrashlog();
  ASSERT_NE(log, nullptr);
  const std::string text(reinterpret_cast<const char*>(log->data()), log->length());
  EXPECT_NE(text.find(" got signal 11 at address "), std::string::npos) << text.substr(0, 200);
  for (const char* expected : {"RAX=0000000000000000", "RBX=1111222233334444",
                               "R12=5555666677778888", "R15=0123456789ABCDEF"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_FALSE(helper->stop());
}

// A wrapper that forks the browser and waits passes the browser's crash on as its exit status:
// one WARNING names the wrapper and says why the crash report is missing.
TEST(UnixProcessTree, WrapperThatForksTheBrowserIsNamedInAWarning) {
  Logger logger(INFO, false);
  ScratchDir dir;
  const std::string pidFile = dir.file("browser");
  Helper helper = TreeHelper({"wrapper", pidFile});
  ASSERT_TRUE(helper->start());
  const pid_t wrapper = helper->getPid();
  const pid_t child = ReadPidFile(pidFile);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(helper.waitForEnd());
  EXPECT_EQ(helper->getState(), Exited);
  EXPECT_EQ(helper->getExitCode(), 128 + SIGSEGV);
  std::vector<std::string> warnings;
  for (const std::string& line : logger.takeMessages()) {
    if (line.find("wrapper") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[WARNING] The browser's process " + std::to_string(wrapper) + " (" +
                                  kTreeHelper + ") exited with status 139 just after its child " +
                                  std::to_string(child) + " died of signal 11: ",
                              0),
            0u)
      << warnings[0];
  EXPECT_NE(warnings[0].find("needs the browser to be the launcher's child"), std::string::npos)
      << warnings[0];
  EXPECT_FALSE(helper->stop());
}

// A browser stopped from outside is continued by the stop, so that it ends by the SIGTERM
// instead of the SIGKILL that follows the grace period.
TEST(UnixProcessTree, StopEndsABrowserStoppedFromOutsideBySigterm) {
  ScratchDir dir;
  const std::string ticks = dir.file("ticks");
  Helper helper = TreeHelper({"ticker", ticks});
  ASSERT_TRUE(helper->start());
  const pid_t pid = helper->getPid();
  ASSERT_TRUE(WaitFor([&] { return ReadNumber(ticks) > 0; }));
  ::kill(pid, SIGSTOP);
  ASSERT_TRUE(WaitFor([pid] { return StateOf(pid) == 't' || StateOf(pid) == 'T'; }))
      << StateOf(pid);
  EXPECT_TRUE(helper->stop());
  EXPECT_EQ(helper->getExitCode(), SIGTERM);
  EXPECT_TRUE(IsGone(pid));
}

}  // namespace
