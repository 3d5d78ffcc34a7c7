#ifndef TESTING_MINIDUMP_TOOLS_H_
#define TESTING_MINIDUMP_TOOLS_H_

// The stock minidump readers for the tests: where they are, what minidump_stackwalk shows of a
// dump, and the checks that a dump of a real crash reads whole.

#include <cstddef>
#include <set>
#include <string>

struct DumpReport;

// The directory that holds minidump_stackwalk, minidump_dump and dump_syms: RUVEX_MINIDUMP_TOOLS,
// or where scripts/test.sh installs them below the user's cache directory.
std::string MinidumpToolsDir();

// What minidump_stackwalk shows of a dump: its threads, the module of the crashed thread's
// innermost frame in a module (see CrashedFrameModule) and the modules it lists.
struct StackWalkResult {
  int code = -1;
  std::string out;
  std::string errors;  // its ERROR lines
  size_t threads = 0;
  std::string crashedFrameModule;
  std::set<std::string> modules;
};

// The module of the innermost frame of the crashed thread that lies in a module, in what
// minidump_stackwalk printed; empty when there is none. A signal sent from outside finds the
// thread wherever it runs, also in code that a JIT compiler wrote into memory of no module; the
// frames below it are then the first in a module.
std::string CrashedFrameModule(const std::string& out);

// Runs |tools|/minidump_stackwalk on |dump|, with the symbols in |symbols| when not empty.
StackWalkResult StackWalk(const std::string& tools, const std::string& dump,
                          const std::string& symbols = std::string());

// The dump of a real SIGSEGV reads without an error: the crash reason, a crashed thread whose
// innermost frame in a module lies in a listed module, and the threads the process had
// (report.threads, the count the launcher logged, exactly when it is known; report.threadsBefore,
// counted just before the crash, give or take the threads a browser starts or ends in that moment).
void ExpectReadable(const std::string& tools, const DumpReport& report, const std::string& what);

// The dump of a process that did not crash reads without an error: a dump on request whose
// every thread has a frame 0 in a listed module; |threads| threads when not 0, and when
// |threadsBefore| is not 0 about as many as the process had a moment before (give or take the
// threads it starts or ends meanwhile).
void ExpectReadableRunningDump(const std::string& tools, const std::string& dump, size_t threads,
                               size_t threadsBefore = 0);

#endif  // TESTING_MINIDUMP_TOOLS_H_
