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
  bool haveRegisters = false;  // false: the context stays all zero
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
};

// The process's memory, read for the stacks, the code around the fault and the ELF headers.
class MinidumpMemory {
 public:
  virtual ~MinidumpMemory() = default;
  // Copies up to |size| bytes from |address| into |out|; returns how many could be read from
  // the start of the range.
  virtual size_t read(uint64_t address, void* out, size_t size) = 0;
};

// Reads /proc/<pid>/mem. The calling thread must be the tracer of |pid|, held in a stop.
class ProcMemory final : public MinidumpMemory {
 public:
  explicit ProcMemory(pid_t pid);
  ~ProcMemory() override;
  ProcMemory(const ProcMemory&) = delete;
  ProcMemory& operator=(const ProcMemory&) = delete;
  size_t read(uint64_t address, void* out, size_t size) override;

 private:
  int fd_;
};

// Most stack bytes kept per thread, and the red zone below the stack pointer kept with them.
constexpr uint64_t kMinidumpMaxStack = uint64_t{256} * 1024;
constexpr uint64_t kMinidumpRedZone = 128;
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
// an ELF header, spanning every later mapping of the same file.
std::vector<MinidumpModule> MinidumpModules(std::string_view maps, MinidumpMemory& memory);

// The whole dump.
std::string BuildMinidump(const MinidumpInputs& inputs, MinidumpMemory& memory);

// Reads the inputs for |threads| of |pid|, each held in a ptrace stop by the calling thread.
// The fault is left for the caller to fill in.
void ReadMinidumpInputs(pid_t pid, const std::vector<pid_t>& threads, MinidumpInputs* inputs);

// |comm| with only letters, digits, '-' and '_' kept; "process" when nothing is left.
std::string SanitizedComm(std::string_view comm);
// "<UTC YYYYMMDDTHHMMSSZ>-<pid>-<comm>.dmp".
std::string MinidumpFileName(time_t time, pid_t pid, std::string_view comm);

#endif  // CRASH_MINIDUMP_WRITER_H_
