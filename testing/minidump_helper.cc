// Stand-in browser for the minidump tests, built with debug information. Five threads: the main
// thread and three waiters each wait in a function of their own, in a system call made right
// there (so each is the thread's innermost frame), while a worker faults in WorkerFaults by a
// store to address 0x10. The first waiter is named kFirstWaiterName, which is not ASCII; the
// worker's stack holds kStackMarker.
//
//   ruvex_minidump_helper crash                 the process itself faults
//   ruvex_minidump_helper crash-main            the same, but the main thread faults (in
//                                               MainThreadFaults) while the worker waits (in
//                                               WorkerWaits)
//   ruvex_minidump_helper helper-crash PIDFILE  a helper process faults; its handler puts the
//                                               default action back and raises the signal
//                                               again, as browsers' crash handlers do; the
//                                               parent writes the helper's pid to PIDFILE and
//                                               waits

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "testing/stand_in.h"

namespace {

std::atomic<int> g_waiting{0};
bool g_mainFaults = false;
constexpr uint64_t kStackMarker = 0x5a17ed5eedc0ffee;
// UTF-8 with a letter of two bytes and one of four.
const char kFirstWaiterName[] = "w\xc3\xa4rter-\xf0\x9f\x98\x80";
volatile uintptr_t g_target = 0x10;

// A pause(2) made in the function that uses it, so that function is the innermost frame.
#define PAUSE_HERE()                                                                  \
  do {                                                                                \
    long result;                                                                      \
    asm volatile("syscall" : "=a"(result) : "a"(SYS_pause) : "rcx", "r11", "memory"); \
  } while (false)

__attribute__((noinline)) void FirstWaiterWaits() {
  ::prctl(PR_SET_NAME, kFirstWaiterName);
  g_waiting.fetch_add(1);
  for (;;) PAUSE_HERE();
}

__attribute__((noinline)) void SecondWaiterWaits() {
  g_waiting.fetch_add(1);
  for (;;) PAUSE_HERE();
}

__attribute__((noinline)) void ThirdWaiterWaits() {
  g_waiting.fetch_add(1);
  for (;;) PAUSE_HERE();
}

__attribute__((noinline)) void MainThreadWaits() {
  g_waiting.fetch_add(1);
  for (;;) PAUSE_HERE();
}

__attribute__((noinline)) void WorkerWaits() {
  g_waiting.fetch_add(1);
  for (;;) PAUSE_HERE();
}

__attribute__((noinline)) void MainThreadFaults() {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the fault needs an address that is no object
  *reinterpret_cast<volatile int*>(g_target) = 1;  // the faulting line
}

__attribute__((noinline)) void WorkerFaults() {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the fault needs an address that is no object
  *reinterpret_cast<volatile int*>(g_target) = 1;  // the faulting line
}

void (*const kWaits[])() = {FirstWaiterWaits, SecondWaiterWaits, ThirdWaiterWaits};

void* Waiter(void* wait) {
  (*static_cast<void (*const*)()>(wait))();
  return nullptr;
}

void* Worker(void*) {
  // A word that is neither a pointer nor a small number, on the worker's stack.
  volatile uint64_t marker = kStackMarker;
  (void)marker;
  if (g_mainFaults) WorkerWaits();
  while (g_waiting.load() < 4) ::usleep(1000);
  ::usleep(50 * 1000);  // the others are in their system calls by now
  WorkerFaults();
  return nullptr;
}

// Raises the signal again at once, from inside the handler: the process dies here, in the
// handler's frame, and only the first fault shows where it went wrong.
void RaiseAgain(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signal);
}

[[noreturn]] void RunThreads() {
  pthread_t thread;
  for (auto& wait : kWaits) {
    ::pthread_create(&thread, nullptr, Waiter, const_cast<void (**)()>(&wait));
  }
  ::pthread_create(&thread, nullptr, Worker, nullptr);
  if (g_mainFaults) {
    while (g_waiting.load() < 4) ::usleep(1000);
    ::usleep(50 * 1000);
    MainThreadFaults();
  }
  MainThreadWaits();
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "crash") == 0) RunThreads();
  if (argc >= 2 && std::strcmp(argv[1], "crash-main") == 0) {
    g_mainFaults = true;
    RunThreads();
  }
  // Crashes as "crash" does once the file |argv[2]| exists: the test may first plant files under
  // the names of its dump, which carry its pid.
  if (argc >= 3 && std::strcmp(argv[1], "crash-when") == 0) {
    while (::access(argv[2], F_OK) != 0) ::usleep(1000);
    RunThreads();
  }
  if (argc >= 3 && std::strcmp(argv[1], "helper-crash") == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGSEGV, RaiseAgain);
      RunThreads();
    }
    if (child < 0 || !stand_in::WriteNumberFile(argv[2], child)) return 1;
    stand_in::SleepForever();
  }
  std::fprintf(stderr, "usage: %s crash | crash-main | crash-when FILE | helper-crash PIDFILE\n",
               argv[0]);
  return 2;
}
