// Stand-in browser with threads and helper processes, for the tests of tree supervision: does
// what argv[1] names. Files named on the command line receive "<number>\n", written to a
// temporary name and renamed, so that a reader sees all of it or nothing.
//
//   thread-segv                 a worker thread loads known values into RBX, R12, R14, R15 and
//                               its own thread id into R13, then loads from address 0
//   thread-abort                a worker thread calls abort()
//   thread-exec FILE            a worker thread runs this helper again as "sleep FILE"
//   threads N FILE              creates and joins N threads, 50 at a time, writes N to FILE,
//                               then sleeps
//   helper-crash FILE           forks a helper that writes its pid to FILE and then loads from
//                               address 0; the browser reaps it and sleeps on
//   helper-handled FILE DONE    forks a helper that writes its pid to FILE, faults three times
//                               under a SIGSEGV handler that recovers, writes 3 to DONE and
//                               sleeps
//   helper-sleep FILE           forks a helper that writes its pid to FILE and sleeps
//   session-grandchild FILE     forks a helper that forks a grandchild and exits; the
//                               grandchild moves into a session of its own, writes its pid to
//                               FILE and sleeps
//   ticker FILE                 writes 1, 2, 3, ... to FILE, one every 10 ms
//   read-terminal               reads standard input until it ends, then sleeps
//   sleep FILE                  writes its pid to FILE and sleeps

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/stand_in.h"

namespace {

const char* g_self = nullptr;
const char* g_file = nullptr;
sigjmp_buf g_recover;
volatile sig_atomic_t g_faults = 0;

using stand_in::SleepForever;

[[noreturn]] void LoadFromNull() {
  volatile int* null = nullptr;
  (void)*null;
  std::_Exit(77);
}

void* SegvWorker(void*) {
  const long tid = ::syscall(SYS_gettid);
  asm volatile(
      "movabs $0x1111222233334444, %%rbx\n\t"
      "movabs $0x5555666677778888, %%r12\n\t"
      "mov %0, %%r13\n\t"
      "movabs $0x9999aaaabbbbcccc, %%r14\n\t"
      "movabs $0x0123456789abcdef, %%r15\n\t"
      "xor %%eax, %%eax\n\t"
      "mov (%%rax), %%rax\n\t"
      :
      : "r"(tid)
      : "rax", "rbx", "r12", "r13", "r14", "r15", "memory");
  return nullptr;
}

void* AbortWorker(void*) { std::abort(); }

void* ExecWorker(void*) {
  char* const argv[] = {const_cast<char*>(g_self), const_cast<char*>("sleep"),
                        const_cast<char*>(g_file), nullptr};
  ::execv(g_self, argv);
  std::_Exit(2);
}

void* Nothing(void*) { return nullptr; }

// Runs |worker| on a new thread while the main thread waits; the worker ends the process.
[[noreturn]] void OnWorker(void* (*worker)(void*)) {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, worker, nullptr) != 0) std::_Exit(2);
  SleepForever();
}

void Recover(int) {
  ++g_faults;
  siglongjmp(g_recover, 1);
}

// Forks a helper that runs |body|; the browser reaps whatever ends and sleeps on.
[[noreturn]] void WithHelper(void (*body)(int, char**), int argc, char** argv) {
  const pid_t helper = ::fork();
  if (helper < 0) std::_Exit(2);
  if (helper == 0) {
    body(argc, argv);
    std::_Exit(0);
  }
  for (;;) {
    if (::waitpid(-1, nullptr, 0) < 0) SleepForever();
  }
}

void CrashingHelper(int, char** argv) {
  if (!stand_in::WriteNumberFile(argv[2], ::getpid())) std::_Exit(2);
  ::usleep(200 * 1000);
  LoadFromNull();
}

void HandlingHelper(int argc, char** argv) {
  if (argc < 4) std::_Exit(2);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = Recover;
  action.sa_flags = SA_NODEFER;
  ::sigaction(SIGSEGV, &action, nullptr);
  if (!stand_in::WriteNumberFile(argv[2], ::getpid())) std::_Exit(2);
  while (g_faults < 3) {
    if (sigsetjmp(g_recover, 1) == 0) {
      volatile int* null = nullptr;
      (void)*null;
    }
  }
  if (!stand_in::WriteNumberFile(argv[3], g_faults)) std::_Exit(2);
  SleepForever();
}

void SleepingHelper(int, char** argv) {
  if (!stand_in::WriteNumberFile(argv[2], ::getpid())) std::_Exit(2);
  SleepForever();
}

void SessionHelper(int, char** argv) {
  const pid_t grandchild = ::fork();
  if (grandchild < 0) std::_Exit(2);
  if (grandchild == 0) {
    ::setsid();
    if (!stand_in::WriteNumberFile(argv[2], ::getpid())) std::_Exit(2);
    SleepForever();
  }
  std::_Exit(0);  // the grandchild is orphaned
}

int Churn(long count, const char* file) {
  constexpr long kBatch = 50;
  for (long done = 0; done < count;) {
    pthread_t threads[kBatch];
    long made = 0;
    for (; made < kBatch && done + made < count; ++made) {
      if (::pthread_create(&threads[made], nullptr, Nothing, nullptr) != 0) return 2;
    }
    for (long i = 0; i < made; ++i) ::pthread_join(threads[i], nullptr);
    done += made;
  }
  if (!stand_in::WriteNumberFile(file, count)) return 2;
  SleepForever();
}

[[noreturn]] void Tick(const char* file) {
  for (long tick = 1;; ++tick) {
    stand_in::WriteNumberFile(file, tick);
    ::usleep(10 * 1000);
  }
}

[[noreturn]] void ReadTerminal() {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) SleepForever();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODE [ARGS]\n", argv[0]);
    return 2;
  }
  g_self = argv[0];
  g_file = argc >= 3 ? argv[2] : nullptr;
  const char* mode = argv[1];
  if (std::strcmp(mode, "thread-segv") == 0) OnWorker(SegvWorker);
  if (std::strcmp(mode, "thread-abort") == 0) OnWorker(AbortWorker);
  if (std::strcmp(mode, "thread-exec") == 0 && argc >= 3) OnWorker(ExecWorker);
  if (std::strcmp(mode, "threads") == 0 && argc >= 4) {
    return Churn(std::strtol(argv[2], nullptr, 10), argv[3]);
  }
  if (std::strcmp(mode, "helper-crash") == 0 && argc >= 3) WithHelper(CrashingHelper, argc, argv);
  if (std::strcmp(mode, "helper-handled") == 0 && argc >= 4) {
    WithHelper(HandlingHelper, argc, argv);
  }
  if (std::strcmp(mode, "helper-sleep") == 0 && argc >= 3) WithHelper(SleepingHelper, argc, argv);
  if (std::strcmp(mode, "session-grandchild") == 0 && argc >= 3) {
    WithHelper(SessionHelper, argc, argv);
  }
  if (std::strcmp(mode, "ticker") == 0 && argc >= 3) Tick(argv[2]);
  if (std::strcmp(mode, "read-terminal") == 0) ReadTerminal();
  if (std::strcmp(mode, "sleep") == 0 && argc >= 3) {
    if (!stand_in::WriteNumberFile(argv[2], ::getpid())) return 2;
    SleepForever();
  }
  std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], mode);
  return 2;
}
