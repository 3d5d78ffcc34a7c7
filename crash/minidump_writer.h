#ifndef CRASH_MINIDUMP_WRITER_H_
#define CRASH_MINIDUMP_WRITER_H_

#include <sys/types.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// A minidump of a Linux x86-64 process, in the layout that crash servers and the common
// minidump readers take: header and stream directory, thread list with each thread's AMD64
// context and stack, exception, module list with ELF build IDs as CodeView records, memory
// list, system info, thread names, and the Linux streams that carry /proc texts of the process.

// One thread as the dump shows it.
struct MinidumpThread {
  pid_t tid = 0;
  bool haveRegisters = false;    // false: the context stays all zero
  bool haveFpRegisters = false;  // false: the floating-point registers stay zero
  user_regs_struct regs{};
  user_fpregs_struct fpregs{};  // FXSAVE layout
  std::string name;             // its comm
};

// The fault the dump tells of.
struct MinidumpFault {
  pid_t tid = 0;  // the faulting thread; its registers are those of its entry in the threads
  int signal = 0;
  int code = 0;          // si_code
  uint64_t address = 0;  // si_addr
};

// Most bytes of one dump: its offsets are 32-bit.
constexpr uint64_t kMinidumpMaxBytes = (uint64_t{1} << 32) - 1;

// Everything a dump holds but the process's memory.
struct MinidumpInputs {
  pid_t pid = 0;
  std::vector<MinidumpThread> threads;  // the faulting thread may stand anywhere
  MinidumpFault fault;
  time_t time = 0;
  std::string maps;       // /proc/<pid>/maps
  std::string status;     // /proc/<pid>/status
  std::string cmdline;    // /proc/<pid>/cmdline
  std::string auxv;       // /proc/<pid>/auxv
  std::string cpuinfo;    // /proc/cpuinfo
  std::string osRelease;  // /etc/os-release
  std::string kernel;     // uname: "Linux 6.1.0-18-amd64 #1 SMP ... x86_64"
  std::string kernelRelease;
  int cpuCount = 1;
  uint64_t maxBytes = kMinidumpMaxBytes;  // the most bytes the dump may have
  // Where the process keeps its environment (env_start and env_end of /proc/<pid>/stat): every
  // copied byte in [environmentStart, environmentEnd) is written as zero.
  uint64_t environmentStart = 0;
  uint64_t environmentEnd = 0;
  // Keep only pointers and small numbers in the stacks (see kMinidumpSanitizedWord).
  bool sanitizeStacks = false;
};

// The process's memory (ProcMemory, or a fake one), read for the stacks, the code around the fault
// and the ELF headers.
class MinidumpMemory {
 public:
  virtual ~MinidumpMemory() = default;
  // Copies up to |size| bytes from |address| into |out|; returns how many could be read from
  // the start of the range.
  virtual size_t read(uint64_t address, void* out, size_t size) = 0;
};

// Most stack bytes kept per thread, and the red zone below the stack pointer kept with them.
constexpr uint64_t kMinidumpMaxStack = uint64_t{256} * 1024;
constexpr uint64_t kMinidumpRedZone = 128;
// What a sanitised stack shows in place of a word that is neither a pointer into code or a
// stack nor a number within kMinidumpSmallNumber of zero.
constexpr uint64_t kMinidumpSanitizedWord = 0x0defaced0defaced;
constexpr int64_t kMinidumpSmallNumber = 4096;
// Bytes of code kept around the faulting instruction.
constexpr uint64_t kMinidumpCodeAround = 256;

// One ELF module of the memory map as the module list shows it.
struct MinidumpModule {
  uint64_t base = 0;  // start of its mapping at file offset 0
  uint64_t end = 0;   // end of its last mapping
  std::string path;
  std::vector<uint8_t> buildId;  // the GNU build ID, or an identifier made from its code
};

// The ELF modules of |maps|: every file mapped from offset 0 whose first bytes in |memory| are
// an ELF header, spanning every later mapping of the same file, and the vDSO as
// "linux-gate.so". Each has its GNU build ID or, without one, the fold of the first 4096 bytes
// of its .text section, as the symbol tools compute it (from the file's section headers, or
// from the process's memory when the file is gone). The process controls all it reads there:
// every read lies within the module's mappings and within a fixed cap.
std::vector<MinidumpModule> MinidumpModules(std::string_view maps, MinidumpMemory& memory);

// The whole dump, at most inputs.maxBytes long: the streams without memory first, then the
// stacks and the code around the fault while they fit (the faulting thread's stack first; a
// block cut at the end that is left, one that does not fit left out). Empty when even the
// streams without memory do not fit. Every copied byte of the environment is zero; with
// inputs.sanitizeStacks the stacks keep only pointers and small numbers.
std::string BuildMinidump(const MinidumpInputs& inputs, MinidumpMemory& memory);

// |text| as UTF-8 decoded and encoded as UTF-16; each byte that starts no valid sequence (an
// overlong form, a surrogate, beyond U+10FFFF, cut off) becomes U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);

// |comm| with only letters, digits, '-' and '_' kept; "process" when nothing is left.
std::string SanitizedComm(std::string_view comm);
// "<UTC YYYYMMDDTHHMMSSZ>-<pid>-<comm>.dmp".
std::string MinidumpFileName(time_t time, pid_t pid, std::string_view comm);

#endif  // CRASH_MINIDUMP_WRITER_H_
