#include "testing/minidump_tools.h"

#include <cstdlib>
#include <iterator>
#include <vector>

#include "gtest/gtest.h"
#include "testing/browser_crash.h"
#include "testing/regex.h"
#include "testing/subprocess.h"

std::string MinidumpToolsDir() {
  if (const char* dir = std::getenv("RUVEX_MINIDUMP_TOOLS")) return dir;
  std::string cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME")) {
    cache = std::string(home) + "/.cache";
  }
  return cache + "/ruvexlauncher/minidump-0.26.0/node_modules/minidump/bin/linux-x64";
}

std::string CrashedFrameModule(const std::string& out) {
  const std::string crashed = "(crashed)\n";
  const size_t start = out.find(crashed);
  if (start == std::string::npos) return "";
  // The crashed thread's frames, " <n>  <module> + <offset>" or " <n>  <module>!<function> ...",
  // or " <n>  0x<address>" for code outside every module; its registers between them, until the
  // empty line that ends the thread.
  const std::regex frame(R"(^ ?[0-9]+  ([^ !]+)(?:[ !].*)?$)");
  for (size_t at = start + crashed.size(); at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.empty()) break;
    std::smatch found;
    if (std::regex_match(line, found, frame) && found[1].str().rfind("0x", 0) != 0) {
      return found[1];
    }
    at = end + 1;
  }
  return "";
}

StackWalkResult StackWalk(const std::string& tools, const std::string& dump,
                          const std::string& symbols) {
  StackWalkResult walk;
  std::vector<std::string> argv = {tools + "/minidump_stackwalk", dump};
  if (!symbols.empty()) argv.push_back(symbols);
  Subprocess tool;
  if (!tool.start(argv) || !tool.waitForExit(120000)) {
    walk.errors = tool.error();
    return walk;
  }
  walk.code = tool.exitCode();
  walk.out = tool.stdoutText();
  const std::string err = tool.stderrText();
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    if (line.find(": ERROR: ") != std::string::npos) walk.errors += line + "\n";
    at = end + 1;
  }
  const std::regex thread("(^|\n)Thread [0-9]+( \\(crashed\\))?\n");
  walk.threads = static_cast<size_t>(std::distance(
      std::sregex_iterator(walk.out.begin(), walk.out.end(), thread), std::sregex_iterator()));
  walk.crashedFrameModule = CrashedFrameModule(walk.out);
  const std::regex module("\n0x[0-9a-f]+ - 0x[0-9a-f]+  ([^ ]+)  ");
  for (auto it = std::sregex_iterator(walk.out.begin(), walk.out.end(), module);
       it != std::sregex_iterator(); ++it) {
    walk.modules.insert((*it)[1]);
  }
  return walk;
}

void ExpectReadable(const std::string& tools, const DumpReport& report, const std::string& what) {
  SCOPED_TRACE(what + " " + report.path);
  const StackWalkResult walk = StackWalk(tools, report.path);
  EXPECT_EQ(walk.code, 0) << walk.errors;
  EXPECT_EQ(walk.errors, "");
  EXPECT_NE(walk.out.find("Crash reason:  SIGSEGV"), std::string::npos) << walk.out.substr(0, 2000);
  if (report.threads > 0) {
    EXPECT_EQ(walk.threads, report.threads);
  }
  // Every thread that the process had a moment before its crash is in the dump, but for one or
  // two that ended meanwhile; a browser may start more threads in that moment.
  EXPECT_GE(walk.threads + 2, report.threadsBefore) << walk.threads;
  EXPECT_FALSE(walk.crashedFrameModule.empty()) << walk.out.substr(0, 3000);
  EXPECT_EQ(walk.modules.count(walk.crashedFrameModule), 1u) << walk.crashedFrameModule;
  EXPECT_GE(walk.modules.size(), 20u);
}

void ExpectReadableRunningDump(const std::string& tools, const std::string& dump, size_t threads,
                               size_t threadsBefore) {
  SCOPED_TRACE(dump);
  const StackWalkResult walk = StackWalk(tools, dump);
  EXPECT_EQ(walk.code, 0) << walk.errors;
  EXPECT_EQ(walk.errors, "");
  EXPECT_NE(walk.out.find("Crash reason:  DUMP_REQUESTED"), std::string::npos)
      << walk.out.substr(0, 2000);
  if (threads > 0) {
    EXPECT_EQ(walk.threads, threads) << walk.out.substr(0, 3000);
  }
  EXPECT_GE(walk.threads + 2, threadsBefore) << walk.threads;
  EXPECT_GE(walk.threads, 1u);
  // Frame 0 of every thread lies in a module of the dump's list; a thread that ended while the
  // dump was made (its registers could not be read) may show no frame, as one or two may.
  const std::regex frame0("\nThread [0-9]+( \\(crashed\\))?\n 0  ([^ !\n]+)[ !]");
  size_t placed = 0;
  for (auto it = std::sregex_iterator(walk.out.begin(), walk.out.end(), frame0);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(walk.modules.count((*it)[2]), 1u) << (*it)[0];
    ++placed;
  }
  EXPECT_GE(placed + 2, walk.threads) << walk.out.substr(0, 3000);
  EXPECT_GE(walk.modules.size(), 2u);
}
