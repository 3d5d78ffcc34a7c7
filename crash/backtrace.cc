/*
 * Unwinds the stack of one ptrace-stopped thread with libdwfl and turns the frames and the
 * modules' build IDs into text. UnwindThread drives one Unwinding object in a fixed order: open()
 * reports the modules and attaches the callbacks, unwind() lets libdw pull registers and memory
 * through them and push frames into the result, and listModules() comes last, if time is left. One
 * deadline, fixed at construction, is shared by these steps. The Format functions take plain data
 * and touch no process; AppendBacktrace joins the two halves.
 */
#include "crash/backtrace.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/time_util.h"
#include "crash/memory_reader.h"

namespace {

// DWARF register numbers of x86-64: RAX, RDX, RCX, RBX, RSI, RDI, RBP, RSP, R8..R15, then the
// return-address column, which holds RIP.
constexpr int kDwarfRegisters = 17;

// Upper-case hex without prefix or padding: 0xFC26F gives "FC26F" and 0 gives "0". A 64-bit value
// needs at most 16 digits and the terminator, so the buffer cannot cut it short.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%lX", static_cast<unsigned long>(value));
  return text;
}

// The vDSO is reported as "[vdso: <pid>]"; the pid says nothing in a crash log.
std::string ModulePath(const char* reported) {
  // Building a std::string from a null pointer is undefined, so a missing name becomes an empty
  // path here.
  if (reported == nullptr) return std::string();
  if (std::strncmp(reported, "[vdso", 5) == 0) return "[vdso]";
  return reported;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The argument -1 asks for the most recent libdwfl error. The fallback text keeps a failure's
// reason from ever being empty.
std::string DwflError() {
  const char* message = dwfl_errmsg(-1);
  return message != nullptr && *message != '\0' ? message : "unknown error";
}

// Separate debug files are not looked for: the unwinding needs only the call-frame information
// of the mapped files, and a search could reach out to the network while the thread is held.
int NoDebuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                char**) {
  // No file descriptor: libdwfl then goes on with the module's main ELF file alone.
  return -1;
}

// libdwfl keeps a pointer to this table, so it has to outlive every session.
const Dwfl_Callbacks kProcessCallbacks = {
    dwfl_linux_proc_find_elf,
    NoDebuginfo,
    nullptr,
    nullptr,
};

// The state of one unwinding, shared with libdw's callbacks.
class Unwinding {
 public:
  Unwinding(pid_t pid, pid_t tid, const BacktraceOptions& options)
      : pid_(pid), tid_(tid), options_(options), memory_(tid) {
    // The time spent reading the memory map in open() counts against the bound too, since the
    // deadline is set before it. With boundMs 0 the deadline is the start itself, and the first
    // check is already past it.
    clock_ = options_.clockMs ? options_.clockMs : std::function<int64_t()>(MonotonicMs);
    deadline_ = clock_() + options_.boundMs;
  }
  // dwfl_ is still null when open() was not reached or dwfl_begin failed. Names from libdwfl have
  // been copied into strings by now, so the result outlives the session.
  ~Unwinding() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }
  // A copy would end the same session twice, and libdw's callbacks hold the address of this very
  // object.
  Unwinding(const Unwinding&) = delete;
  Unwinding& operator=(const Unwinding&) = delete;

  // Latches: once the deadline has been seen the clock is not asked again, so every later step
  // agrees that the time ran out.
  bool pastDeadline() {
    if (!timedOut_ && clock_() >= deadline_) timedOut_ = true;
    return timedOut_;
  }

  // Reports the modules of the memory map and attaches the thread callbacks.
  bool open(std::string* reason);
  // Both this and listModules() need an open() that returned true.
  void unwind(BacktraceResult* result);
  void listModules(BacktraceResult* result);

 private:
  // libdw calls these through plain function pointers, so they are static and get the object back
  // from an untyped argument: |arg| is the pointer given to dwfl_attach_state or
  // dwfl_getthread_frames, |threadArg| the one that NextThread or GetThread stored.
  static pid_t NextThread(Dwfl*, void* arg, void** threadArg);
  static bool GetThread(Dwfl*, pid_t tid, void* arg, void** threadArg);
  static bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg);
  static bool SetInitialRegisters(Dwfl_Thread* thread, void* threadArg);
  static int OnFrame(Dwfl_Frame* state, void* arg);

  BacktraceFrame describe(uint64_t address, bool activation);

  const pid_t pid_;
  const pid_t tid_;
  // Held by reference, so the caller's options must outlive this object.
  const BacktraceOptions& options_;
  std::function<int64_t()> clock_;
  int64_t deadline_ = 0;
  bool timedOut_ = false;
  PageCacheMemoryReader memory_;
  Dwfl* dwfl_ = nullptr;
  bool threadGiven_ = false;
  // Set only while unwind() runs; OnFrame appends through it.
  BacktraceResult* result_ = nullptr;
  // Tells the stop at the frame limit from OnFrame's other aborts, which return the same code.
  bool limitHit_ = false;
};

// Presents the process as having a single thread: the first call gives tid_, the next returns 0,
// which ends the iteration. The process's other threads need not be held, so they are not offered.
pid_t Unwinding::NextThread(Dwfl*, void* arg, void** threadArg) {
  Unwinding* self = static_cast<Unwinding*>(arg);
  if (self->threadGiven_) return 0;
  self->threadGiven_ = true;
  *threadArg = self;
  return self->tid_;
}

// Refuses any other thread, because SetInitialRegisters would read tid_'s registers whichever
// thread was asked for.
bool Unwinding::GetThread(Dwfl*, pid_t tid, void* arg, void** threadArg) {
  Unwinding* self = static_cast<Unwinding*>(arg);
  if (tid != self->tid_) return false;
  *threadArg = self;
  return true;
}

bool Unwinding::MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
  Unwinding* self = static_cast<Unwinding*>(arg);
  // The time is checked at every word, as one frame may need several reads. The refused read makes
  // libdw's step fail, but timedOut_ lets unwind() report the time limit instead of that failure.
  if (self->pastDeadline()) return false;
  uint64_t word;
  if (!self->memory_.readWord(address, &word)) return false;
  *result = word;
  return true;
}

bool Unwinding::SetInitialRegisters(Dwfl_Thread* thread, void* threadArg) {
  Unwinding* self = static_cast<Unwinding*>(threadArg);
  user_regs_struct regs{};
  // Fails unless the calling thread traces tid_ and holds it stopped; the unwinding then ends
  // before frame 0.
  if (ptrace(PTRACE_GETREGS, self->tid_, nullptr, &regs) != 0) return false;
  // The order is the DWARF numbering, not alphabetical: rdx is number 1 and rcx 2, rsi 4 and rdi
  // 5, rip 16. A swapped pair would give wrong values to the call-frame rules that use those
  // registers.
  const Dwarf_Word values[kDwarfRegisters] = {
      regs.rax, regs.rdx, regs.rcx, regs.rbx, regs.rsi, regs.rdi, regs.rbp, regs.rsp, regs.r8,
      regs.r9,  regs.r10, regs.r11, regs.r12, regs.r13, regs.r14, regs.r15, regs.rip};
  if (!dwfl_thread_state_registers(thread, 0, kDwarfRegisters, values)) return false;
  dwfl_thread_state_register_pc(thread, regs.rip);
  return true;
}

// Runs once per frame, from the innermost outwards. An abort ends the walk, and unwind() learns
// the cause from the flags.
int Unwinding::OnFrame(Dwfl_Frame* state, void* arg) {
  Unwinding* self = static_cast<Unwinding*>(arg);
  if (self->pastDeadline()) return DWARF_CB_ABORT;
  Dwarf_Addr pc;
  bool activation = false;
  if (!dwfl_frame_pc(state, &pc, &activation)) return DWARF_CB_ABORT;
  std::vector<BacktraceFrame>& frames = self->result_->frames;
  // Checked before adding, so a stack of exactly maxFrames frames still counts as complete: with
  // 256, only a 257th call sets the flag. With 0 the first call stops and no frame is kept.
  if (static_cast<int>(frames.size()) >= self->options_.maxFrames) {
    self->limitHit_ = true;
    return DWARF_CB_ABORT;
  }
  // Frame 0 and frames interrupted by a signal stand at the instruction itself; a caller's
  // address is the return address, which may already lie past the end of the calling function.
  frames.push_back(self->describe(pc, activation || frames.empty()));
  return DWARF_CB_OK;
}

// Fills in what it can and returns early with the other fields at their defaults, so an address in
// no module still makes a frame.
BacktraceFrame Unwinding::describe(uint64_t address, bool activation) {
  BacktraceFrame frame;
  frame.address = address;
  // A return address of 0x1220 is looked up at 0x121F, inside the call instruction. The test for 0
  // keeps the subtraction from wrapping to the top of the address space.
  const uint64_t lookUp = activation || address == 0 ? address : address - 1;
  Dwfl_Module* module = dwfl_addrmodule(dwfl_, lookUp);
  if (module == nullptr) return frame;
  Dwarf_Addr low = 0;
  Dwarf_Addr high = 0;
  const char* name =
      dwfl_module_info(module, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr);
  // The lookup may answer with the nearest module for an address beyond every mapping.
  if (lookUp < low || lookUp >= high) return frame;
  frame.inModule = true;
  frame.module = BaseName(ModulePath(name));
  GElf_Addr bias = 0;
  // The load base is where the file's address 0 lies; without the file, the mapping's start.
  const uint64_t base = dwfl_module_getelf(module, &bias) != nullptr ? bias : low;
  // Counted from the shown address, not from lookUp: 0x7FEA1033E26F with base 0x7FEA10242000 gives
  // 0xFC26F.
  frame.moduleOffset = address - base;
  GElf_Off offset = 0;
  GElf_Sym symbol;
  const char* symbolName =
      dwfl_module_addrinfo(module, lookUp, &offset, &symbol, nullptr, nullptr, nullptr);
  if (symbolName != nullptr && *symbolName != '\0') {
    frame.symbol = symbolName;
    // |offset| was measured at lookUp, so the byte taken off there is added back. A call ending a
    // function of 0x20 bytes gives 0x1F + 1 = 0x20.
    frame.symbolOffset = offset + (address - lookUp);
  }
  return frame;
}

bool Unwinding::open(std::string* reason) {
  dwfl_ = dwfl_begin(&kProcessCallbacks);
  if (dwfl_ == nullptr) {
    *reason = DwflError();
    return false;
  }
  dwfl_report_begin(dwfl_);
  // A positive result is an errno value and a negative one a libdwfl error, so the text comes from
  // two sources. The report is ended in either case before the result is judged.
  const int reported = dwfl_linux_proc_report(dwfl_, pid_);
  if (dwfl_report_end(dwfl_, nullptr, nullptr) != 0 || reported != 0) {
    *reason = reported > 0 ? std::string("memory map: ") + std::strerror(reported) : DwflError();
    return false;
  }
  // Static because libdw keeps the pointer. The two null entries are the detach hooks: the ptrace
  // stop belongs to the caller, so there is nothing to undo.
  static const Dwfl_Thread_Callbacks kThreadCallbacks = {
      NextThread, GetThread, MemoryRead, SetInitialRegisters, nullptr, nullptr,
  };
  // Any module with an ELF file tells libdw the machine.
  struct Finder {
    static int Visit(Dwfl_Module* module, void**, const char*, Dwarf_Addr, void* arg) {
      GElf_Addr bias;
      Elf* found = dwfl_module_getelf(module, &bias);
      // Mappings without an ELF file are passed over. The abort below means success, which open()
      // tells by |elf| being set.
      if (found == nullptr) return DWARF_CB_OK;
      *static_cast<Elf**>(arg) = found;
      return DWARF_CB_ABORT;
    }
  };
  Elf* elf = nullptr;
  dwfl_getmodules(dwfl_, Finder::Visit, &elf, 0);
  if (elf == nullptr) {
    *reason = "no ELF module in the memory map";
    return false;
  }
  if (!dwfl_attach_state(dwfl_, elf, pid_, &kThreadCallbacks, this)) {
    *reason = DwflError();
    return false;
  }
  return true;
}

void Unwinding::unwind(BacktraceResult* result) {
  result_ = result;
  const int status = dwfl_getthread_frames(dwfl_, tid_, OnFrame, this);
  // The flags come before |status|, because a stop at either limit also gives a non-zero status
  // and would pass for a failure. With no flag and status 0, |end| keeps its default, kComplete.
  if (timedOut_) {
    result->end = BacktraceEnd::kTimeLimit;
  } else if (limitHit_) {
    result->end = BacktraceEnd::kFrameLimit;
  } else if (status != 0) {
    result->end = BacktraceEnd::kFailed;
    result->reason = DwflError();
  }
  // Out of time says so in the section; anything else before the first frame is a failure.
  result->made = !result->frames.empty() || timedOut_;
  // A maxFrames of 0 ends here as well: no frame, no timeout and no reason yet.
  if (!result->made && result->reason.empty()) result->reason = "no frame";
  result_ = nullptr;
}

// Sorting by start address gives the order of the memory map whatever order libdwfl visits in.
// Modules collected before a timeout are kept.
void Unwinding::listModules(BacktraceResult* result) {
  struct Entry {
    uint64_t low;
    BacktraceModule module;
  };
  struct Collector {
    Unwinding* self;
    std::vector<Entry> entries;
    // Set only when a visit was cut off; a deadline that passes after the last module leaves the
    // list whole.
    bool timedOut = false;
    static int Visit(Dwfl_Module* module, void**, const char* name, Dwarf_Addr low, void* arg) {
      Collector* collector = static_cast<Collector*>(arg);
      if (collector->self->pastDeadline()) {
        collector->timedOut = true;
        return DWARF_CB_ABORT;
      }
      GElf_Addr bias;
      if (dwfl_module_getelf(module, &bias) == nullptr) return DWARF_CB_OK;  // not an ELF file
      Entry entry;
      entry.low = low;
      entry.module.path = ModulePath(name);
      entry.module.name = BaseName(entry.module.path);
      const unsigned char* bits = nullptr;
      GElf_Addr vaddr;
      const int length = dwfl_module_build_id(module, &bits, &vaddr);
      // A length of 0 (no build ID) or below (an error) skips the loop and leaves buildId empty.
      for (int i = 0; i < length; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", bits[i]);
        entry.module.buildId += digits;
      }
      collector->entries.push_back(std::move(entry));
      return DWARF_CB_OK;
    }
  };
  Collector collector{this, {}};
  dwfl_getmodules(dwfl_, Collector::Visit, &collector, 0);
  std::stable_sort(collector.entries.begin(), collector.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.low < b.low; });
  for (Entry& entry : collector.entries) result->modules.push_back(std::move(entry.module));
  result->modulesTimedOut = collector.timedOut;
}

}  // namespace

std::string DemangledSymbol(const std::string& symbol) {
  // Only "_Z" names encode functions and objects; the demangler would read a plain C name such
  // as "f" as a type ("float").
  if (symbol.compare(0, 2, "_Z") != 0) return symbol;
  int status = 0;
  // Given no buffer, the demangler allocates one with malloc, so it is released with free, which
  // also accepts null.
  char* plain = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) {
    std::free(plain);
    return symbol;
  }
  std::string text(plain);
  std::free(plain);
  return text;
}

std::string FormatBacktraceFrame(int number, const BacktraceFrame& frame) {
  char head[48];
  // Two columns for the number keep the addresses aligned up to #99; from #100 on they shift by
  // one.
  std::snprintf(head, sizeof(head), "#%-2d %016lX ", number,
                static_cast<unsigned long>(frame.address));
  std::string line(head);
  if (!frame.inModule) {
    line += "[anon]+0x" + Hex(frame.address);
  } else {
    line += frame.module + "+0x" + Hex(frame.moduleOffset);
    if (!frame.symbol.empty()) {
      line += " " + DemangledSymbol(frame.symbol) + "+0x" + Hex(frame.symbolOffset);
    }
  }
  line += '\n';
  return line;
}

std::string FormatBacktraceSection(const std::vector<BacktraceFrame>& frames, BacktraceEnd end,
                                   const std::string& reason, const BacktraceOptions& options) {
  std::string text = "\nBacktrace:\n";
  for (size_t i = 0; i < frames.size(); ++i) {
    text += FormatBacktraceFrame(static_cast<int>(i), frames[i]);
  }
  switch (end) {
    case BacktraceEnd::kComplete:
      break;
    case BacktraceEnd::kFrameLimit:
      text +=
          "Backtrace stopped: limit of " + std::to_string(options.maxFrames) + " frames reached\n";
      break;
    case BacktraceEnd::kFailed:
      // Frames count from 0, so two frames give "after frame #1". The cast to signed comes before
      // the subtraction, so an empty list would give -1 and not a huge number.
      text += "Backtrace stopped: unwinding failed after frame #" +
              std::to_string(static_cast<long>(frames.size()) - 1) + ": " + reason + "\n";
      break;
    case BacktraceEnd::kTimeLimit:
      text +=
          "Backtrace stopped: time limit of " + std::to_string(options.boundMs) + " ms reached\n";
      break;
  }
  return text;
}

std::string FormatBuildIdSection(const std::vector<BacktraceModule>& modules, bool timedOut,
                                 const BacktraceOptions& options) {
  std::string text = "\nBuild IDs:\n";
  for (const BacktraceModule& module : modules) {
    // The dash keeps the path in the third field.
    text += module.name + " " + (module.buildId.empty() ? "-" : module.buildId) + " " +
            module.path + "\n";
  }
  if (timedOut) {
    text += "Build IDs stopped: time limit of " + std::to_string(options.boundMs) + " ms reached\n";
  }
  return text;
}

std::string FormatNoBacktrace(const std::string& reason) {
  return "\nNo backtrace could be made: " + reason + "\n";
}

BacktraceResult UnwindThread(pid_t pid, pid_t tid, bool withModules,
                             const BacktraceOptions& options) {
  BacktraceResult result;
  Unwinding unwinding(pid, tid, options);
  if (!unwinding.pastDeadline()) {
    // A failed open() returns with made false and its reason, unless the time is gone as well:
    // then the time limit is reported instead.
    if (!unwinding.open(&result.reason) && !unwinding.pastDeadline()) return result;
  }
  if (unwinding.pastDeadline()) {  // before the first frame
    result.made = true;
    result.end = BacktraceEnd::kTimeLimit;
    return result;
  }
  unwinding.unwind(&result);
  // The listing may still run out of time itself; that sets modulesTimedOut and leaves |end| as
  // the unwinding set it.
  if (result.made && result.end != BacktraceEnd::kTimeLimit && withModules) {
    unwinding.listModules(&result);
  }
  return result;
}

size_t AppendBacktrace(pid_t pid, pid_t tid, CrashlogBuffer* buffer,
                       const BacktraceOptions& options) {
  BacktraceResult result = UnwindThread(pid, tid, true, options);
  std::string text;
  if (!result.made) {
    text = FormatNoBacktrace(result.reason);
  } else {
    text = FormatBacktraceSection(result.frames, result.end, result.reason, options);
    // Past the time bound nothing follows the line that says so.
    if (result.end != BacktraceEnd::kTimeLimit) {
      text += FormatBuildIdSection(result.modules, result.modulesTimedOut, options);
    }
  }
  buffer->append(text);
  return buffer->length();
}

// Works under the default time bound and does not look at why the unwinding ended: frames found
// before a failure or timeout are still given.
std::string FirstFramesText(pid_t pid, pid_t tid, int count) {
  BacktraceOptions options;
  options.maxFrames = count;
  BacktraceResult result = UnwindThread(pid, tid, false, options);
  std::string text;
  for (const BacktraceFrame& frame : result.frames) {
    if (!text.empty()) text += ' ';
    text += frame.inModule ? frame.module + "+0x" + Hex(frame.moduleOffset)
                           : "[anon]+0x" + Hex(frame.address);
  }
  return text;
}
