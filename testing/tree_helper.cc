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
//   ns-init-crash FILE STATUS [reraise] [threads]
//                               forks a helper that is init (pid 1) of a new pid namespace
//                               (and, when not root, of a new user namespace); the helper loads
//                               from address 0 with the default action, or with a handler that
//                               resets the action, raises the signal again and returns, as
//                               browsers' crash handlers do; with "threads" it starts two
//                               threads that sleep before it faults. The browser writes the
//                               helper's pid to FILE, then how it ended to STATUS (its signal, or
//                               1000 + its exit status; -1 when no namespace could be made) and
//                               sleeps
//   wrapper FILE                a wrapper that forks the browser and waits: the child writes its
//                               pid to FILE and loads from address 0; the wrapper exits with
//                               128 + its signal, as a shell does
//   reraise-segv DONE           a worker thread faults as thread-segv does, under a handler
//                               that writes 1 to DONE, resets the action and raises SIGSEGV
//   fork-storm FILE             writes its pid to FILE and keeps 8 workers, each forking and
//                               reaping children that exit at once; a worker that dies is
//                               replaced
//   exit-storm FILE             writes its pid to FILE and keeps 4 helpers, each of which
//                               creates threads on one thread while its main thread calls
//                               exit() within a few milliseconds
//   double-fork FILE            writes its pid to FILE, then forks helpers that fork a
//                               grandchild and exit, all the time; the grandchildren exit at once
//   helper-allocate FILE GO     forks a helper that writes its pid to FILE, waits until GO
//                               exists and then allocates memory until it is killed; the browser
//                               reaps its helpers only every 500 ms, as a browser that asks for
//                               their end later does
//   cgexec PROCS MODE [ARGS]    writes its own pid to the cgroup file PROCS (cgroup.procs), then
//                               runs this helper again as MODE ARGS, as a wrapper that moves
//                               itself into a cgroup before it runs the browser does
//   allocate                    allocates memory until it is killed
//   bus-error DIR               in a mount namespace of its own, mounts a 2 MiB tmpfs on DIR,
//                               fills it, maps a new file there and writes to it: SIGBUS. Exits
//                               with 3 when no tmpfs can be mounted
//   helper-bus-error FILE DIR   forks a helper that writes its pid to FILE and then does what
//                               bus-error does; the browser reaps it and sleeps on
//   hang FILE HELPER TICKS [SIGNALS]
//                               ignores SIGTERM, as a hung browser does; forks a helper that
//                               writes its pid to HELPER and sleeps; starts a thread named
//                               "hang-ticker" that writes 1, 2, 3, ... to TICKS, one every 10 ms
//                               (and to SIGNALS how many SIGRTMIN it has handled), and one named
//                               "hang-sleeper" that sleeps; then writes its pid to FILE and sleeps

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/stand_in.h"

namespace {

const char* g_self = nullptr;
const char* g_file = nullptr;
const char* g_ticks = nullptr;
const char* g_signalsFile = nullptr;
// Counted with an atomic add: the signal is the process's, so two threads can run the handler
// at the same moment, and an increment of a plain variable loses one of them.
std::atomic<long> g_rtSignals{0};
static_assert(std::atomic<long>::is_always_lock_free, "the handler's count must not take a lock");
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

void* Sleeper(void*) { SleepForever(); }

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

[[noreturn]] void WithLazilyReapedHelper(void (*body)(int, char**), int argc, char** argv) {
  const pid_t helper = ::fork();
  if (helper < 0) std::_Exit(2);
  if (helper == 0) {
    body(argc, argv);
    std::_Exit(0);
  }
  for (;;) {
    ::usleep(500 * 1000);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

// Touches every page it allocates, so that each counts against the memory limit.
[[noreturn]] void AllocateForever() {
  constexpr size_t kChunk = 1 << 20;
  for (;;) {
    auto* chunk = static_cast<char*>(std::malloc(kChunk));
    if (chunk == nullptr) {
      ::usleep(1000);
      continue;
    }
    std::memset(chunk, 0x5A, kChunk);
  }
}

void AllocatingHelper(int, char** argv) {
  if (!stand_in::WriteNumberFile(argv[2], ::getpid())) std::_Exit(2);
  while (::access(argv[3], F_OK) != 0) ::usleep(1000);
  AllocateForever();
}

[[noreturn]] void Cgexec(char** argv) {
  // Written in place: a cgroup file cannot be replaced by a rename.
  const int procs = ::open(argv[2], O_WRONLY | O_CLOEXEC);
  const std::string pid = std::to_string(::getpid());
  if (procs < 0 || ::write(procs, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    std::_Exit(2);
  }
  ::close(procs);
  argv[2] = const_cast<char*>(g_self);
  ::execv(g_self, argv + 2);
  std::_Exit(2);
}

// A tmpfs of 2 MiB on |dir| in a mount namespace of its own, filled up; then a page of a new
// file there is written through a shared mapping, for which the tmpfs has no room.
[[noreturn]] void BusError(const char* dir) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir, "tmpfs", 0, "size=2m") != 0) {
    std::_Exit(3);
  }
  const std::string fill = std::string(dir) + "/fill";
  const int out = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  char block[4096];
  std::memset(block, 1, sizeof block);
  while (out >= 0 && ::write(out, block, sizeof block) > 0) {
  }
  const std::string mapped = std::string(dir) + "/shared-memory";
  const int fd = ::open(mapped.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 1 << 20) != 0) std::_Exit(4);
  void* page = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) std::_Exit(5);
  static_cast<volatile char*>(page)[8192] = 1;
  std::_Exit(6);
}

void BusErrorHelper(int, char** argv) {
  if (!stand_in::WriteNumberFile(argv[2], ::getpid())) std::_Exit(2);
  BusError(argv[3]);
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

void ResetAndRaise(int signal) {
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void* ReraiseSegvWorker(void*) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = [](int signal) {
    stand_in::WriteNumberFile(g_file, 1);
    ResetAndRaise(signal);
  };
  ::sigaction(SIGSEGV, &action, nullptr);
  return SegvWorker(nullptr);
}

// Enters a new pid namespace, whose init the next fork makes: as root a pid namespace alone,
// otherwise one inside a new user namespace.
bool UnsharePidNamespace() {
  if (::unshare(CLONE_NEWPID) == 0) return true;
  return ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0;
}

[[noreturn]] void NamespaceInitCrash(int argc, char** argv) {
  const char* status = argv[3];
  bool reraise = false;
  bool threads = false;
  for (int word = 4; word < argc; ++word) {
    reraise = reraise || std::strcmp(argv[word], "reraise") == 0;
    threads = threads || std::strcmp(argv[word], "threads") == 0;
  }
  if (!UnsharePidNamespace()) {
    stand_in::WriteNumberFile(status, -1);
    SleepForever();
  }
  const pid_t helper = ::fork();
  if (helper < 0) std::_Exit(2);
  if (helper == 0) {
    if (reraise) ::signal(SIGSEGV, ResetAndRaise);
    for (int made = 0; threads && made < 2; ++made) {
      pthread_t thread;
      if (::pthread_create(&thread, nullptr, Sleeper, nullptr) != 0) std::_Exit(2);
    }
    ::usleep(200 * 1000);
    LoadFromNull();
  }
  if (!stand_in::WriteNumberFile(argv[2], helper)) std::_Exit(2);
  int how = 0;
  while (::waitpid(helper, &how, 0) < 0) {
    if (errno != EINTR) std::_Exit(2);
  }
  stand_in::WriteNumberFile(status, WIFSIGNALED(how) ? WTERMSIG(how) : 1000 + WEXITSTATUS(how));
  SleepForever();
}

[[noreturn]] void Wrapper(char** argv) {
  const pid_t child = ::fork();
  if (child < 0) std::_Exit(2);
  if (child == 0) {
    if (!stand_in::WriteNumberFile(argv[2], ::getpid())) std::_Exit(2);
    ::usleep(200 * 1000);
    LoadFromNull();
  }
  int how = 0;
  while (::waitpid(child, &how, 0) < 0) {
    if (errno != EINTR) std::_Exit(2);
  }
  std::_Exit(WIFSIGNALED(how) ? 128 + WTERMSIG(how) : WEXITSTATUS(how));
}

// Reaps whatever has ended; returns how many.
int ReapEnded() {
  int reaped = 0;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) ++reaped;
  return reaped;
}

[[noreturn]] void ForkingWorker() {
  for (;;) {
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(0);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
}

void* MakeThreads(void*) {
  for (;;) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, Nothing, nullptr) == 0) ::pthread_detach(thread);
  }
}

[[noreturn]] void ExitingHelper(unsigned seed) {
  pthread_t maker;
  if (::pthread_create(&maker, nullptr, MakeThreads, nullptr) != 0) std::_Exit(2);
  ::usleep(static_cast<useconds_t>(seed % 20 * 1000));
  std::exit(0);
}

// Keeps |count| children made by |body| alive, replacing each that ends.
[[noreturn]] void KeepChildren(int count, void (*body)(unsigned)) {
  int alive = 0;
  for (unsigned made = 0;; ++made) {
    alive -= ReapEnded();
    if (alive >= count) {
      if (::waitpid(-1, nullptr, 0) > 0) --alive;
      continue;
    }
    const pid_t child = ::fork();
    if (child == 0) body(made);
    if (child > 0) ++alive;
  }
}

[[noreturn]] void DoubleFork() {
  for (;;) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::fork() == 0) std::_Exit(0);  // the grandchild, orphaned at once
      std::_Exit(0);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
    ReapEnded();
    ::usleep(1000);
  }
}

// The modes of a storm: the helper writes its pid first, then churns until it is killed.
[[noreturn]] void Storm(const char* mode, const char* file) {
  if (!stand_in::WriteNumberFile(file, ::getpid())) std::_Exit(2);
  if (std::strcmp(mode, "fork-storm") == 0) KeepChildren(8, [](unsigned) { ForkingWorker(); });
  if (std::strcmp(mode, "exit-storm") == 0) KeepChildren(4, ExitingHelper);
  DoubleFork();
}

[[noreturn]] void SleepWithPidFile(const char* file) {
  if (!stand_in::WriteNumberFile(file, ::getpid())) std::_Exit(2);
  SleepForever();
}

void* NamedTicker(void*) {
  ::pthread_setname_np(::pthread_self(), "hang-ticker");
  for (long tick = 1;; ++tick) {
    stand_in::WriteNumberFile(g_ticks, tick);
    if (g_signalsFile != nullptr) {
      stand_in::WriteNumberFile(g_signalsFile, g_rtSignals.load(std::memory_order_relaxed));
    }
    ::usleep(10 * 1000);
  }
}

void* NamedSleeper(void*) {
  ::pthread_setname_np(::pthread_self(), "hang-sleeper");
  SleepForever();
}

[[noreturn]] void Hang(int argc, char** argv) {
  ::signal(SIGTERM, SIG_IGN);
  const pid_t helper = ::fork();
  if (helper < 0) std::_Exit(2);
  if (helper == 0) SleepWithPidFile(argv[3]);
  g_ticks = argv[4];
  if (argc >= 6) {
    g_signalsFile = argv[5];
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = [](int) { g_rtSignals.fetch_add(1, std::memory_order_relaxed); };
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGRTMIN, &action, nullptr);
  }
  pthread_t ticker;
  pthread_t sleeper;
  if (::pthread_create(&ticker, nullptr, NamedTicker, nullptr) != 0 ||
      ::pthread_create(&sleeper, nullptr, NamedSleeper, nullptr) != 0) {
    std::_Exit(2);
  }
  SleepWithPidFile(argv[2]);
}

// One mode: its name, how many words it needs after it, and what it runs (none returns).
struct Mode {
  const char* name;
  int words;
  void (*run)(int argc, char** argv);
};

const Mode kModes[] = {
    {"thread-segv", 0, [](int, char**) { OnWorker(SegvWorker); }},
    {"thread-abort", 0, [](int, char**) { OnWorker(AbortWorker); }},
    {"thread-exec", 1, [](int, char**) { OnWorker(ExecWorker); }},
    {"threads", 2,
     [](int, char** argv) { std::_Exit(Churn(std::strtol(argv[2], nullptr, 10), argv[3])); }},
    {"helper-crash", 1, [](int argc, char** argv) { WithHelper(CrashingHelper, argc, argv); }},
    {"helper-handled", 2, [](int argc, char** argv) { WithHelper(HandlingHelper, argc, argv); }},
    {"helper-sleep", 1, [](int argc, char** argv) { WithHelper(SleepingHelper, argc, argv); }},
    {"session-grandchild", 1, [](int argc, char** argv) { WithHelper(SessionHelper, argc, argv); }},
    {"ticker", 1, [](int, char** argv) { Tick(argv[2]); }},
    {"read-terminal", 0, [](int, char**) { ReadTerminal(); }},
    {"sleep", 1, [](int, char** argv) { SleepWithPidFile(argv[2]); }},
    {"ns-init-crash", 2, [](int argc, char** argv) { NamespaceInitCrash(argc, argv); }},
    {"wrapper", 1, [](int, char** argv) { Wrapper(argv); }},
    {"reraise-segv", 1, [](int, char**) { OnWorker(ReraiseSegvWorker); }},
    {"fork-storm", 1, [](int, char** argv) { Storm(argv[1], argv[2]); }},
    {"exit-storm", 1, [](int, char** argv) { Storm(argv[1], argv[2]); }},
    {"double-fork", 1, [](int, char** argv) { Storm(argv[1], argv[2]); }},
    {"helper-allocate", 2,
     [](int argc, char** argv) { WithLazilyReapedHelper(AllocatingHelper, argc, argv); }},
    {"cgexec", 2, [](int, char** argv) { Cgexec(argv); }},
    {"allocate", 0, [](int, char**) { AllocateForever(); }},
    {"bus-error", 1, [](int, char** argv) { BusError(argv[2]); }},
    {"helper-bus-error", 2, [](int argc, char** argv) { WithHelper(BusErrorHelper, argc, argv); }},
    {"hang", 3, [](int argc, char** argv) { Hang(argc, argv); }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODE [ARGS]\n", argv[0]);
    return 2;
  }
  g_self = argv[0];
  g_file = argc >= 3 ? argv[2] : nullptr;
  for (const Mode& mode : kModes) {
    if (std::strcmp(argv[1], mode.name) == 0 && argc >= 2 + mode.words) mode.run(argc, argv);
  }
  std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], argv[1]);
  return 2;
}
