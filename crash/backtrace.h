#ifndef CRASH_BACKTRACE_H_
#define CRASH_BACKTRACE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crash/crashlog.h"

// The call stack of one thread of a traced process, unwound with the call-frame information of
// its modules while the thread is held in a ptrace stop, and the build IDs of the process's
// ELF modules. Memory is read only through the tracer (the page-cached reader of the crash
// log, over the stopped thread); the thread is never resumed.

// Where a frame's address lies.
struct BacktraceFrame {
  uint64_t address = 0;       // the frame's instruction address, as printed
  bool inModule = false;      // the address lies in a mapped file that was reported as a module
  std::string module;         // the module's file name, without directories
  uint64_t moduleOffset = 0;  // address minus the module's load base
  std::string symbol;         // empty when the module has no symbol there
  uint64_t symbolOffset = 0;  // address minus the symbol's value
};

// Why the unwinding ended.
enum class BacktraceEnd {
  kComplete,    // the outermost frame was reached
  kFrameLimit,  // the frame limit was reached with more frames to come
  kFailed,      // a frame could not be unwound; the reason is in the text
  kTimeLimit,   // the time bound ran out
};

struct BacktraceOptions {
  int maxFrames = 256;
  // The bound on the whole addition (unwinding and build IDs), in milliseconds.
  int64_t boundMs = 250;
  // Milliseconds of a monotonic clock; the default reads CLOCK_MONOTONIC.
  std::function<int64_t()> clockMs;
};

// One mapped ELF module for the build-ID section.
struct BacktraceModule {
  std::string name;     // file name without directories
  std::string path;     // as the memory map names it
  std::string buildId;  // lower-case hex; empty when the module has none
};

// The two sections, as text. Both start with an empty line; every line ends with a newline.
//   "\nBacktrace:\n" "#0  00007FEA1033E26F libc.so.6+0xFC26F __poll+0x4F\n" ...
//   then, unless the unwinding was complete, one line that says why it stopped;
//   "\nBuild IDs:\n" "libc.so.6 93ac61ec... /usr/lib/x86_64-linux-gnu/libc.so.6\n" ...
// A frame's symbol is shown demangled.
std::string FormatBacktraceFrame(int number, const BacktraceFrame& frame);
std::string FormatBacktraceSection(const std::vector<BacktraceFrame>& frames, BacktraceEnd end,
                                   const std::string& reason, const BacktraceOptions& options);
std::string FormatBuildIdSection(const std::vector<BacktraceModule>& modules, bool timedOut,
                                 const BacktraceOptions& options);
// The C++ name that the "_Z" name |symbol| encodes (abi::__cxa_demangle); |symbol| itself when
// it is no such name or does not demangle.
std::string DemangledSymbol(const std::string& symbol);
// "No backtrace could be made: <reason>\n", after an empty line.
std::string FormatNoBacktrace(const std::string& reason);

// What one unwinding found.
struct BacktraceResult {
  bool made = false;   // false: not even the first frame could be made; see |reason|
  std::string reason;  // why the unwinding failed or could not start
  std::vector<BacktraceFrame> frames;
  BacktraceEnd end = BacktraceEnd::kComplete;
  std::vector<BacktraceModule> modules;  // in the order of the memory map
  bool modulesTimedOut = false;
};

// Unwinds thread |tid| of process |pid|. |tid| must be held in a ptrace stop by the calling
// thread (it may be the process's main thread, tid == pid, or any other of its threads). With
// |withModules|, also lists every mapped ELF module with its build ID.
BacktraceResult UnwindThread(pid_t pid, pid_t tid, bool withModules,
                             const BacktraceOptions& options = BacktraceOptions());

// Appends the backtrace of thread |tid| and the build IDs of |pid|'s modules to |buffer|, after
// the crash log that WriteCrashlog wrote there; or, when no backtrace could be made at all, one
// line that says so. Same calling rules as UnwindThread. Returns the buffer's length afterwards.
size_t AppendBacktrace(pid_t pid, pid_t tid, CrashlogBuffer* buffer,
                       const BacktraceOptions& options = BacktraceOptions());

// The first |count| frames of thread |tid| as module+offset words separated by spaces, such as
// "libc.so.6+0xFC26F libfoo.so+0x1C5D6 chromium+0x123" (an address in no module is
// "[anon]+0x<address>"); empty when no frame could be made. Same calling rules as UnwindThread.
std::string FirstFramesText(pid_t pid, pid_t tid, int count);

#endif  // CRASH_BACKTRACE_H_
