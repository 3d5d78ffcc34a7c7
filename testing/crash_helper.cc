// Stand-in browser for the process tests: ends in the way that argv[1] names.
//
//   segv                 loads known values into RBX, R12, R14, R15, points R13 at a marked
//                        buffer, then loads from address 0
//   abort | ill | fpe | bus
//                        abort(), ud2, idiv by zero, a read of a mapped file beyond its end
//   int3                 breakpoint instruction, then exit 0
//   usr1                 raises SIGUSR1; the handler writes a mark, the helper then exits 23
//   ignoreterm [PIDFILE] ignores SIGTERM, then writes its own pid to PIDFILE and sleeps
//   exit N               exits with status N
//   sleep [PIDFILE]      sleeps until killed, after writing its own pid to PIDFILE
//   spawn PIDFILE [MODE ...]
//                        forks a grandchild that sleeps, writes its pid to PIDFILE, then goes
//                        on as MODE (default: sleep)

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/stand_in.h"

namespace {

// The exit status of usr1 when its handler ran.
constexpr int kUsr1HandledStatus = 23;
// The exit status of a crash mode that did not crash.
constexpr int kNoCrashStatus = 77;

// 16-byte rows of a memory dump each show the marker in full.
alignas(64) char g_markedBuffer[4096];
volatile sig_atomic_t g_usr1Handled = 0;

using stand_in::SleepForever;

__attribute__((noinline)) void CrashSegv() {
  for (size_t i = 0; i < sizeof g_markedBuffer; ++i) {
    g_markedBuffer[i] = "MARKER-BUFFER-OK"[i % 16];
  }
  char* marked = g_markedBuffer;
  asm volatile(
      "movabs $0x1111222233334444, %%rbx\n\t"
      "movabs $0x5555666677778888, %%r12\n\t"
      "mov %0, %%r13\n\t"
      "movabs $0x9999aaaabbbbcccc, %%r14\n\t"
      "movabs $0x0123456789abcdef, %%r15\n\t"
      "xor %%eax, %%eax\n\t"
      "mov (%%rax), %%rax\n\t"
      :
      : "r"(marked)
      : "rax", "rbx", "r12", "r13", "r14", "r15", "memory");
}

__attribute__((noinline)) void CrashIll() { asm volatile("ud2"); }

__attribute__((noinline)) void CrashFpe() {
  asm volatile(
      "xor %%ecx, %%ecx\n\t"
      "mov $1, %%eax\n\t"
      "cltd\n\t"
      "idiv %%ecx\n\t"
      :
      :
      : "rax", "rcx", "rdx");
}

// A shared mapping of an empty file: touching its first page raises SIGBUS.
__attribute__((noinline)) void CrashBus() {
  int fd = ::memfd_create("crash_helper_bus", MFD_CLOEXEC);
  if (fd < 0) std::_Exit(2);
  void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) std::_Exit(2);
  volatile char c = *static_cast<volatile char*>(page);
  (void)c;
}

void OnUsr1(int) {
  static const char kMark[] = "crash_helper: SIGUSR1 handled\n";
  ssize_t ignored = ::write(STDERR_FILENO, kMark, sizeof kMark - 1);
  (void)ignored;
  g_usr1Handled = 1;
}

// The modes that end in a signal of the helper's own making. Returns false for any other mode;
// otherwise sets |status| to the exit status for when the signal did not end the helper.
bool RunSignalMode(const char* mode, int* status) {
  *status = kNoCrashStatus;
  if (std::strcmp(mode, "segv") == 0) {
    CrashSegv();
  } else if (std::strcmp(mode, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(mode, "ill") == 0) {
    CrashIll();
  } else if (std::strcmp(mode, "fpe") == 0) {
    CrashFpe();
  } else if (std::strcmp(mode, "bus") == 0) {
    CrashBus();
  } else if (std::strcmp(mode, "int3") == 0) {
    asm volatile("int3");
    *status = 0;
  } else if (std::strcmp(mode, "usr1") == 0) {
    std::signal(SIGUSR1, OnUsr1);
    std::raise(SIGUSR1);
    *status = g_usr1Handled ? kUsr1HandledStatus : 1;
  } else {
    return false;
  }
  return true;
}

int RunMode(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODE [ARGS]\n", argv[0]);
    return 2;
  }
  const char* mode = argv[1];
  int status = 0;
  if (RunSignalMode(mode, &status)) {
    return status;
  } else if (std::strcmp(mode, "ignoreterm") == 0) {
    std::signal(SIGTERM, SIG_IGN);
    if (argc >= 3 && !stand_in::WriteNumberFile(argv[2], ::getpid())) return 2;
    SleepForever();
  } else if (std::strcmp(mode, "exit") == 0 && argc >= 3) {
    return std::atoi(argv[2]);
  } else if (std::strcmp(mode, "sleep") == 0) {
    if (argc >= 3 && !stand_in::WriteNumberFile(argv[2], ::getpid())) return 2;
    SleepForever();
  } else if (std::strcmp(mode, "spawn") == 0 && argc >= 3) {
    pid_t grandchild = ::fork();
    if (grandchild < 0) return 2;
    if (grandchild == 0) SleepForever();
    if (!stand_in::WriteNumberFile(argv[2], grandchild)) return 2;
    if (argc == 3) SleepForever();
    argv[2] = argv[0];
    return RunMode(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], mode);
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return RunMode(argc, argv); }
