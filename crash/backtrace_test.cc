/*
 * Checks the backtrace code on hand-made data and on real faults. The format tests pass fixed
 * frames and modules to the Format functions and compare whole strings. The traced tests use
 * TracedHelper to run a helper program until one of its threads is held at SIGSEGV, then unwind
 * that thread from the same test thread, since ptrace obeys only the tracer. Expected values come
 * from the thread's registers and from nm and readelf rather than from the code being tested. A
 * last test uses a child that is not traced, to reach the failure paths.
 */
#include "crash/backtrace.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "crash/crashlog.h"
#include "gtest/gtest.h"

namespace {

// The macro must expand to a string literal. The path is compared with the one in the memory map,
// so it has to be spelled as the kernel shows it: absolute and with no symbolic links.
const char kHelper[] = RUVEX_BACKTRACE_HELPER;

// Zero-padded to 16 digits, as in the address column of a frame line.
std::string Hex16(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%016lX", static_cast<unsigned long>(value));
  return text;
}

// Goes by the buffer's length and does not count on a terminator.
std::string Text(const CrashlogBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length());
}

// A final newline adds no empty last entry: "\nabc\n" gives "" and "abc". The checks on line
// counts and indexes below rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The standard output of a shell command.
std::string Run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // A command that could not be started looks like one that printed nothing; the lookups below
  // then report their value as missing.
  if (pipe == nullptr) return output;
  char chunk[4096];
  // Appends only the bytes that were read, as the last chunk is usually shorter than the buffer; a
  // read of 0 ends the loop.
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
  pclose(pipe);
  return output;
}

// The build ID that readelf reads from the file's notes; empty when it shows none.
std::string ReadelfBuildId(const std::string& path) {
  // The C locale keeps the label untranslated, which the search for |key| depends on.
  const std::string notes = Run("LC_ALL=C readelf -n '" + path + "' 2>/dev/null");
  const std::string key = "Build ID: ";
  size_t at = notes.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // The ID ends at the first space or line end. If there is none, npos minus |at| is still larger
  // than what is left, and substr takes the rest.
  return notes.substr(at, notes.find_first_of("\r\n ", at) - at);
}

// The value of a symbol in the file's symbol table, as nm prints it; 0 when it is missing.
uint64_t SymbolValue(const std::string& path, const std::string& symbol) {
  // Undefined symbols are left out because their lines have no value column, which would shift the
  // fields read below.
  const std::string table = Run("nm --defined-only '" + path + "' 2>/dev/null");
  for (const std::string& line : Lines(table)) {
    std::istringstream fields(line);
    std::string value, type, name;
    // A line such as "0000000000001139 T main" gives 0x1139 for "main". The name must match in
    // full, and the first match wins.
    if (fields >> value >> type >> name && name == symbol) return std::stoull(value, nullptr, 16);
  }
  return 0;
}

// The backtrace helper run under this thread's tracing in one of its modes, held in the
// signal stop of its fault. New threads are traced too, so a fault on any thread stops it.
class TracedHelper {
 public:
  // Every early return leaves faulted_ at -1, which the tests assert against before they go on.
  // The constructing thread becomes the tracer, so the unwinding has to be called from that thread
  // too.
  explicit TracedHelper(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kHelper);
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      argv.reserve(arguments.size() + 1);
      // execv wants writable char pointers. They point into |arguments|, which is not changed
      // again before the call.
      for (std::string& argument : arguments) argv.push_back(&argument[0]);
      argv.push_back(nullptr);
      // Makes the child traced by its parent, so that the execv below stops it with SIGTRAP before
      // the helper runs any code of its own.
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      execv(kHelper, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
      // from the test process, which would otherwise run and be written a second time.
      _exit(42);
    }
    int status = 0;
    // This is the stop at exec. The options are set during it, so they are in force before the
    // helper can start a thread.
    if (pid_ < 0 || waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) return;
    // TRACECLONE attaches new threads automatically, and EXITKILL ends the helper if the tracing
    // process dies before the destructor runs.
    const long options = PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace's data argument carries an integer
    ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void*>(options));
    ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
    for (;;) {
      // Waits for any child, and __WALL includes threads made by clone, whose stops are reported
      // under their own thread ID.
      const pid_t stopped = waitpid(-1, &status, __WALL);
      if (stopped < 0) return;
      // The end of a secondary thread is skipped; only the end of the main thread means that no
      // fault will come.
      if (!WIFSTOPPED(status)) {
        if (stopped == pid_) return;  // the helper ended without a fault
        continue;
      }
      const int signal = WSTOPSIG(status);
      // The signal is not passed on, so the thread stays held at the faulting instruction with its
      // registers as they were.
      if (signal == SIGSEGV) {
        faulted_ = stopped;
        return;
      }
      // Clone events and the first stop of a new thread: not for the helper.
      const long passed = signal == SIGTRAP || signal == SIGSTOP ? 0 : signal;
      // NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace's data argument carries an integer
      ptrace(PTRACE_CONT, stopped, nullptr, reinterpret_cast<void*>(passed));
    }
  }
  ~TracedHelper() {
    // After a failed fork pid_ is -1, and kill(-1, SIGKILL) would hit every process this user may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    // Reaps every remaining child and thread until waitpid fails, so the next helper's wait for
    // any child sees no leftovers. For the same reason two helpers must not be alive at once.
    while (waitpid(-1, &status, __WALL) > 0) {
    }
  }
  TracedHelper(const TracedHelper&) = delete;
  TracedHelper& operator=(const TracedHelper&) = delete;

  pid_t pid() const { return pid_; }
  // The thread held in its SIGSEGV stop, or -1.
  pid_t faulted() const { return faulted_; }
  // All zero if the request fails, for instance when no thread faulted.
  user_regs_struct registers() const {
    user_regs_struct regs{};
    ptrace(PTRACE_GETREGS, faulted_, nullptr, &regs);
    return regs;
  }

 private:
  pid_t pid_ = -1;
  pid_t faulted_ = -1;
};

// The pointer leads into |result| and is valid only as long as that lives and its modules stay
// unchanged. With equal names the first one is returned.
const BacktraceModule* FindModule(const BacktraceResult& result, const std::string& name) {
  for (const BacktraceModule& module : result.modules) {
    if (module.name == name) return &module;
  }
  return nullptr;
}

std::vector<std::string> Symbols(const BacktraceResult& result) {
  std::vector<std::string> symbols;
  for (const BacktraceFrame& frame : result.frames) symbols.push_back(frame.symbol);
  return symbols;
}

TEST(BacktraceFormat, FrameLinesShowAddressModuleOffsetAndSymbol) {
  struct Case {
    int number;
    BacktraceFrame frame;
    const char* line;
  };
  // The second case has a module but no symbol, so the line ends after the module offset; the
  // third has no module, so the full address is shown as the offset. Number 255 needs three digits
  // and pushes its address one column to the right.
  const Case cases[] = {
      {0,
       {0x7FEA1033E26F, true, "libc.so.6", 0xFC26F, "__poll", 0x4F},
       "#0  00007FEA1033E26F libc.so.6+0xFC26F __poll+0x4F\n"},
      {1,
       {0x7FEA119AF91E, true, "libglib-2.0.so.0", 0x5491E, "", 0},
       "#1  00007FEA119AF91E libglib-2.0.so.0+0x5491E\n"},
      {12, {0x3A5C00001234, false, "", 0, "", 0}, "#12 00003A5C00001234 [anon]+0x3A5C00001234\n"},
      {255,
       {0x55, true, "chromium", 0x0, "main", 0x0},
       "#255 0000000000000055 chromium+0x0 main+0x0\n"},
      // C++ names are shown demangled; a plain C name, or one that does not demangle, as it is.
      {2,
       {0x1000, true, "libxul.so", 0x10, "_ZN7mozilla3dom9WorkerRun4MainEPKci", 0x8},
       "#2  0000000000001000 libxul.so+0x10 mozilla::dom::WorkerRun::Main(char const*, int)+0x8\n"},
      {3, {0x1000, true, "a.so", 0x10, "f", 0x2}, "#3  0000000000001000 a.so+0x10 f+0x2\n"},
      {4,
       {0x1000, true, "a.so", 0x10, "_Z-not-a-name", 0x2},
       "#4  0000000000001000 a.so+0x10 _Z-not-a-name+0x2\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatBacktraceFrame(c.number, c.frame), c.line);
  }
}

TEST(BacktraceFormat, SectionsEndWithTheLineThatSaysWhy) {
  BacktraceOptions options;
  // Values other than the defaults of 256 and 250, so the expected lines show that the numbers
  // come from the options.
  options.maxFrames = 7;
  options.boundMs = 40;
  const std::vector<BacktraceFrame> frames = {{0x1000, true, "a.so", 0x10, "f", 0x2},
                                              {0x2000, false, "", 0, "", 0}};
  const std::string head =
      "\nBacktrace:\n#0  0000000000001000 a.so+0x10 f+0x2\n"
      "#1  0000000000002000 [anon]+0x2000\n";
  struct Case {
    BacktraceEnd end;
    const char* reason;
    std::string text;
  };
  const Case cases[] = {
      {BacktraceEnd::kComplete, "", head},
      {BacktraceEnd::kFrameLimit, "", head + "Backtrace stopped: limit of 7 frames reached\n"},
      {BacktraceEnd::kFailed, "no matching address range",
       head + "Backtrace stopped: unwinding failed after frame #1: no matching address range\n"},
      {BacktraceEnd::kTimeLimit, "", head + "Backtrace stopped: time limit of 40 ms reached\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatBacktraceSection(frames, c.end, c.reason, options), c.text);
  }

  // The second module has no build ID, so its line must show a dash.
  const std::vector<BacktraceModule> modules = {
      {"ruvex_backtrace_helper", "/build/process/ruvex_backtrace_helper", "0a1b2c"},
      {"font.so", "/usr/lib/font.so", ""}};
  const std::string ids =
      "\nBuild IDs:\nruvex_backtrace_helper 0a1b2c "
      "/build/process/ruvex_backtrace_helper\nfont.so - /usr/lib/font.so\n";
  EXPECT_EQ(FormatBuildIdSection(modules, false, options), ids);
  // A cut list keeps the entries it has; the line about the time limit comes after them.
  EXPECT_EQ(FormatBuildIdSection(modules, true, options),
            ids + "Build IDs stopped: time limit of 40 ms reached\n");
  EXPECT_EQ(FormatNoBacktrace("no ELF module in the memory map"),
            "\nNo backtrace could be made: no ELF module in the memory map\n");
}

TEST(BacktraceTraced, FaultInAKnownFunctionUnwindsToMainAndLibcStartUp) {
  TracedHelper helper({"fault"});
  ASSERT_GT(helper.faulted(), 0);
  const user_regs_struct regs = helper.registers();
  const BacktraceResult result = UnwindThread(helper.pid(), helper.faulted(), true);
  ASSERT_TRUE(result.made) << result.reason;
  EXPECT_EQ(result.end, BacktraceEnd::kComplete) << result.reason;
  // Three frames in the helper, at least one in libc, and _start.
  ASSERT_GE(result.frames.size(), 5u);

  const BacktraceFrame& top = result.frames[0];
  EXPECT_EQ(top.address, regs.rip);
  EXPECT_EQ(top.module, BaseName(kHelper));
  EXPECT_EQ(top.symbol, "BacktraceHelperFault");
  // The offsets agree with the file: the symbol's value plus the offset into it.
  const uint64_t faultValue = SymbolValue(kHelper, "BacktraceHelperFault");
  ASSERT_NE(faultValue, 0u);
  // Both sides leave out the load bias: moduleOffset subtracts it, and nm's values never had it. A
  // symbol at 0x1139 with the fault 4 bytes in gives 0x113D on both sides.
  EXPECT_EQ(top.moduleOffset, faultValue + top.symbolOffset);
  EXPECT_EQ(result.frames[1].symbol, "BacktraceHelperOuter");
  EXPECT_EQ(result.frames[2].symbol, "main");
  EXPECT_EQ(result.frames[2].module, BaseName(kHelper));
  // A caller's frame is its return address; the symbol is looked up just before it.
  EXPECT_EQ(result.frames[2].moduleOffset,
            SymbolValue(kHelper, "main") + result.frames[2].symbolOffset);
  // A return address follows a call within main, so it cannot be main's first byte.
  EXPECT_GT(result.frames[2].symbolOffset, 0u);
  // libc's start-up calls main; the helper's _start is outermost.
  EXPECT_EQ(result.frames[3].module, "libc.so.6");
  bool startMain = false;
  // Searches by prefix from frame 3 on, since libc may have more than one start-up function
  // between main and _start.
  for (size_t i = 3; i < result.frames.size(); ++i) {
    startMain = startMain || result.frames[i].symbol.find("__libc_start") == 0;
  }
  EXPECT_TRUE(startMain);
  EXPECT_EQ(result.frames.back().symbol, "_start");

  // Build IDs, in the order of the maps, as readelf reads them from the files.
  const BacktraceModule* own = FindModule(result, BaseName(kHelper));
  const BacktraceModule* libc = FindModule(result, "libc.so.6");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ(own->path, kHelper);
  EXPECT_EQ(own->buildId, ReadelfBuildId(own->path));
  EXPECT_EQ(libc->buildId, ReadelfBuildId(libc->path));
  // Twenty bytes at two digits each. The comparison above would also hold for two empty strings;
  // this one rules that out.
  EXPECT_EQ(libc->buildId.size(), 40u);
  EXPECT_EQ(result.modules.front().name, BaseName(kHelper)) << "the executable is mapped first";
}

TEST(BacktraceTraced, CallerIsLookedUpBeforeItsReturnAddressButShownAtIt) {
  // The return address into BacktraceHelperCallsLast is the first byte of the next function.
  TracedHelper helper({"calllast"});
  ASSERT_GT(helper.faulted(), 0);
  const BacktraceResult result = UnwindThread(helper.pid(), helper.faulted(), false);
  ASSERT_TRUE(result.made) << result.reason;
  ASSERT_GE(result.frames.size(), 3u);
  EXPECT_EQ(result.frames[0].symbol, "BacktraceHelperFault");
  const BacktraceFrame& caller = result.frames[1];
  EXPECT_EQ(caller.symbol, "BacktraceHelperCallsLast");
  const uint64_t after = SymbolValue(kHelper, "BacktraceHelperAfterCall");
  const uint64_t callsLast = SymbolValue(kHelper, "BacktraceHelperCallsLast");
  ASSERT_NE(after, 0u);
  // The address shown is the start of the following function, while the symbol is still the
  // caller's. If the caller began at 0x1200 and the next function at 0x1220, the frame would read
  // BacktraceHelperCallsLast+0x20.
  EXPECT_EQ(caller.moduleOffset, after);
  EXPECT_EQ(caller.symbolOffset, after - callsLast);
  EXPECT_EQ(result.frames[2].symbol, "main");
}

TEST(BacktraceTraced, CrashLogKeepsItsTextAndGainsBothSections) {
  TracedHelper helper({"fault"});
  ASSERT_GT(helper.faulted(), 0);
  const user_regs_struct regs = helper.registers();
  CrashlogBuffer buffer;
  // Comes first because AppendBacktrace adds behind what the buffer already holds; |before| is the
  // text that must stay as it is.
  ASSERT_GT(WriteCrashlog(helper.faulted(), &buffer, SIGSEGV), 0u);
  const std::string before = Text(buffer);
  const size_t length = AppendBacktrace(helper.pid(), helper.faulted(), &buffer);
  EXPECT_EQ(length, buffer.length());
  const std::string log = Text(buffer);
  ASSERT_EQ(log.compare(0, before.size(), before), 0) << "the crash log's own text is unchanged";
  const std::string added = log.substr(before.size());
  const std::vector<std::string> lines = Lines(added);
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Backtrace:");
  // The 21 characters are "#0", two spaces, 16 digits and one space.
  EXPECT_EQ(lines[2].substr(0, 21), "#0  " + Hex16(regs.rip) + " ");
  EXPECT_NE(lines[2].find(" BacktraceHelperFault+0x"), std::string::npos) << lines[2];
  // The first newline ends the last frame line and the second is the section's own empty line. The
  // pattern is 13 characters long, so ids + 13 is where the first module's line starts.
  const size_t ids = added.find("\n\nBuild IDs:\n");
  ASSERT_NE(ids, std::string::npos);
  const std::string own = BaseName(kHelper) + " " + ReadelfBuildId(kHelper) + " " + kHelper + "\n";
  EXPECT_EQ(added.compare(ids + 13, own.size(), own), 0) << added.substr(ids);
  EXPECT_EQ(added.find("Backtrace stopped"), std::string::npos);
}

TEST(BacktraceTraced, DeepRecursionStopsAtTheFrameLimit) {
  // A depth of 1000 is far above the default limit of 256, so every frame after the first is still
  // inside the recursion.
  TracedHelper helper({"recurse", "1000"});
  ASSERT_GT(helper.faulted(), 0);
  const BacktraceResult result = UnwindThread(helper.pid(), helper.faulted(), false);
  ASSERT_TRUE(result.made) << result.reason;
  EXPECT_EQ(result.end, BacktraceEnd::kFrameLimit);
  ASSERT_EQ(result.frames.size(), 256u);
  EXPECT_EQ(result.frames[0].symbol, "BacktraceHelperFault");
  for (size_t i = 1; i < result.frames.size(); ++i) {
    ASSERT_EQ(result.frames[i].symbol, "BacktraceHelperRecurse") << i;
  }
  CrashlogBuffer buffer;
  AppendBacktrace(helper.pid(), helper.faulted(), &buffer);
  const std::string text = Text(buffer);
  // Numbers start at 0, so 256 frames end at #255.
  EXPECT_NE(text.find("\n#255 "), std::string::npos);
  EXPECT_EQ(text.find("\n#256 "), std::string::npos);
  // Unlike the time limit, the frame limit does not keep the build IDs out.
  EXPECT_NE(text.find("\nBacktrace stopped: limit of 256 frames reached\n\nBuild IDs:\n"),
            std::string::npos);
}

TEST(BacktraceTraced, SmashedStackGivesAShortBacktraceWithItsStopLine) {
  TracedHelper helper({"smash"});
  ASSERT_GT(helper.faulted(), 0);
  CrashlogBuffer buffer;
  ASSERT_GT(WriteCrashlog(helper.faulted(), &buffer, SIGSEGV), 0u);
  const std::string before = Text(buffer);
  AppendBacktrace(helper.pid(), helper.faulted(), &buffer);
  const std::string log = Text(buffer);
  ASSERT_EQ(log.compare(0, before.size(), before), 0);
  // The crash log's own sections still show the garbage on the stack.
  EXPECT_NE(before.find("4141414141414141"), std::string::npos);

  // The thread is still held, so it can be unwound again, this time for the structured result
  // instead of the text.
  const BacktraceResult result = UnwindThread(helper.pid(), helper.faulted(), true);
  ASSERT_TRUE(result.made) << result.reason;
  EXPECT_EQ(result.end, BacktraceEnd::kFailed);
  EXPECT_FALSE(result.reason.empty());
  ASSERT_GE(result.frames.size(), 1u);
  EXPECT_LE(result.frames.size(), 3u);
  EXPECT_EQ(result.frames[0].symbol, "BacktraceHelperSmash");
  // How far the unwinding gets is left open. If the overwritten return address does become frame
  // 1, it must be shown as outside every module and not be given to the nearest one.
  if (result.frames.size() > 1) {
    EXPECT_EQ(result.frames[1].address, 0x4141414141414141u);
    EXPECT_FALSE(result.frames[1].inModule) << FormatBacktraceFrame(1, result.frames[1]);
  }
  const std::string added = log.substr(before.size());
  EXPECT_NE(added.find("\nBacktrace stopped: unwinding failed after frame #"), std::string::npos)
      << added;
  EXPECT_NE(added.find("\n\nBuild IDs:\n"), std::string::npos);
}

TEST(BacktraceTraced, UnwindsAThreadOtherThanTheMainThread) {
  TracedHelper helper({"thread"});
  ASSERT_GT(helper.faulted(), 0);
  // A fault on the main thread would have equal IDs and would not exercise a separate thread at
  // all.
  ASSERT_NE(helper.faulted(), helper.pid());
  const BacktraceResult result = UnwindThread(helper.pid(), helper.faulted(), true);
  ASSERT_TRUE(result.made) << result.reason;
  const std::vector<std::string> symbols = Symbols(result);
  ASSERT_GE(symbols.size(), 4u);
  EXPECT_EQ(symbols[0], "BacktraceHelperFault");
  EXPECT_EQ(symbols[1], "BacktraceHelperThreadFault");
  EXPECT_EQ(symbols[2], "BacktraceHelperThread");
  EXPECT_EQ(result.frames[3].module, "libc.so.6");
  // This stack begins in libc's thread start-up, so "main" would mean that the wrong thread was
  // unwound.
  for (const std::string& symbol : symbols) EXPECT_NE(symbol, "main");
  EXPECT_NE(FindModule(result, "libc.so.6"), nullptr);
}

TEST(BacktraceTraced, FirstFramesAreModuleAndOffsetWords) {
  TracedHelper helper({"fault"});
  ASSERT_GT(helper.faulted(), 0);
  const std::string name = BaseName(kHelper);
  const BacktraceResult result = UnwindThread(helper.pid(), helper.faulted(), false);
  ASSERT_GE(result.frames.size(), 3u);
  char expected[256];
  // Built from a separate unwinding of the same held thread, whose registers and stack do not
  // change in between.
  std::snprintf(expected, sizeof expected, "%s+0x%lX %s+0x%lX %s+0x%lX", name.c_str(),
                static_cast<unsigned long>(result.frames[0].moduleOffset), name.c_str(),
                static_cast<unsigned long>(result.frames[1].moduleOffset), name.c_str(),
                static_cast<unsigned long>(result.frames[2].moduleOffset));
  EXPECT_EQ(FirstFramesText(helper.pid(), helper.faulted(), 3), expected);
  const std::string one = FirstFramesText(helper.pid(), helper.faulted(), 1);
  // One frame must give the start of the three-frame text, with no separator after it.
  EXPECT_EQ(one, std::string(expected).substr(0, one.size()));
  EXPECT_EQ(one.find(' '), std::string::npos);
  // The count becomes maxFrames, and 0 stops the unwinding at the first frame, before it is kept.
  EXPECT_EQ(FirstFramesText(helper.pid(), helper.faulted(), 0), "");
}

TEST(BacktraceTraced, TimeBoundCutsTheAdditionWithALine) {
  TracedHelper helper({"recurse", "1000"});
  ASSERT_GT(helper.faulted(), 0);
  struct Case {
    int64_t boundMs;
    const char* line;
  };
  // The fake clock advances by 1 ms at every look: a bound of 0 ends before the first frame,
  // the larger one somewhere in the unwinding.
  const Case cases[] = {
      {0, "\nBacktrace:\nBacktrace stopped: time limit of 0 ms reached\n"},
      {200, "\nBacktrace stopped: time limit of 200 ms reached\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boundMs);
    int64_t now = 1000;
    BacktraceOptions options;
    options.boundMs = c.boundMs;
    // The constructor's look returns 1000, which puts the deadline at 1000 + boundMs; the next
    // look returns 1001. With a bound of 0 that is already too late, so the process is not even
    // opened.
    options.clockMs = [&now] { return now++; };
    CrashlogBuffer buffer;
    AppendBacktrace(helper.pid(), helper.faulted(), &buffer, options);
    const std::string text = Text(buffer);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(text.find("Build IDs:"), std::string::npos) << "nothing follows the time line";
    // Each frame costs at least one look at the clock, so 200 ms are used up before 256 frames are
    // made.
    EXPECT_EQ(text.find("limit of 256 frames"), std::string::npos);
    // With 200, the look that returns 1200 sees the deadline and leaves |now| at 1201. The result
    // is latched, so no look follows. With 0, the two looks leave it at 1002, exactly the limit.
    EXPECT_LE(now, 1000 + c.boundMs + 2) << "no clock look after the deadline was seen";
  }
  // With a real clock and the default bound, the same thread unwinds to the frame limit.
  const BacktraceResult result = UnwindThread(helper.pid(), helper.faulted(), true);
  EXPECT_EQ(result.end, BacktraceEnd::kFrameLimit);
  // The unwinding stopped at the frame limit with time to spare, so the module list was made as
  // well, and in full.
  EXPECT_FALSE(result.modulesTimedOut);
}

TEST(BacktraceTraced, WithoutATraceableThreadOneLineSaysNoBacktraceCouldBeMade) {
  // A child that is not traced: its map can be read, its registers cannot.
  pid_t untraced = fork();
  ASSERT_GE(untraced, 0);
  if (untraced == 0) {
    // Keeps the child alive and idle until the SIGKILL below.
    pause();
    _exit(0);
  }
  CrashlogBuffer buffer;
  ASSERT_GT(WriteCrashlog(untraced, &buffer, SIGSEGV), 0u);
  const std::string before = Text(buffer);
  AppendBacktrace(untraced, untraced, &buffer);
  // Ended and reaped before the text is checked, so a failed check there leaves no child behind.
  kill(untraced, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(untraced, &status, 0), untraced);
  const std::string log = Text(buffer);
  ASSERT_EQ(log.compare(0, before.size(), before), 0);
  const std::vector<std::string> added = Lines(log.substr(before.size()));
  // The empty line and the message; more lines would mean that a section was added as well.
  ASSERT_EQ(added.size(), 2u) << log.substr(before.size());
  EXPECT_EQ(added[0], "");
  EXPECT_EQ(added[1].rfind("No backtrace could be made: ", 0), 0u) << added[1];
  EXPECT_GT(added[1].size(), std::strlen("No backtrace could be made: "));

  // The reaped child is gone: not even its memory map can be read.
  const BacktraceResult gone = UnwindThread(untraced, untraced, true);
  // Here open() already fails while reporting the modules, whereas the living child got as far as
  // unwind() and failed at its registers.
  EXPECT_FALSE(gone.made);
  EXPECT_FALSE(gone.reason.empty());
  EXPECT_TRUE(gone.frames.empty());
  EXPECT_EQ(FirstFramesText(untraced, untraced, 3), "");
}

}  // namespace
