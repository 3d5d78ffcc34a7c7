// Stand-in browser for the backtrace tests, built with symbols and without frame pointers, so
// that only the call-frame information can unwind it. Ends in the way that argv[1] names:
//
//   fault          main -> BacktraceHelperOuter -> BacktraceHelperFault, which loads from 0
//   recurse N      BacktraceHelperRecurse calls itself N times (default 1000), then faults
//   smash          BacktraceHelperSmash overwrites its return address and the 56 bytes above it
//                  with garbage, then faults
//   calllast       BacktraceHelperCallsLast ends with its call of BacktraceHelperFault, so that
//                  the return address is the first byte of BacktraceHelperAfterCall
//   thread         a second thread runs BacktraceHelperThreadFault, which faults, while the main
//                  thread waits for it

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

// The exit status of a mode that did not crash.
constexpr int kNoCrashStatus = 77;

volatile int g_sink = 0;

__attribute__((noinline)) void BacktraceHelperFault() {
  asm volatile(
      "xor %%eax, %%eax\n\t"
      "mov (%%rax), %%rax\n\t"
      :
      :
      : "rax", "memory");
}

__attribute__((noinline)) void BacktraceHelperOuter() {
  BacktraceHelperFault();
  g_sink = g_sink + 1;  // no tail call: this frame stays on the stack
}

__attribute__((noinline)) void BacktraceHelperRecurse(int depth) {
  if (depth <= 0) {
    BacktraceHelperFault();
  } else {
    BacktraceHelperRecurse(depth - 1);
  }
  g_sink = g_sink + 1;
}

// Written in assembly so that its call-frame information is known exactly: the return address
// sits at the stack pointer for the whole function.
void BacktraceHelperSmash();
asm(R"(
    .text
    .globl BacktraceHelperSmash
    .type BacktraceHelperSmash, @function
BacktraceHelperSmash:
    .cfi_startproc
    movabs $0x4141414141414141, %rax
    mov %rax, 0(%rsp)
    mov %rax, 8(%rsp)
    mov %rax, 16(%rsp)
    mov %rax, 24(%rsp)
    mov %rax, 32(%rsp)
    mov %rax, 40(%rsp)
    mov %rax, 48(%rsp)
    mov %rax, 56(%rsp)
    xor %eax, %eax
    mov (%rax), %rax
    ret
    .cfi_endproc
    .size BacktraceHelperSmash, .-BacktraceHelperSmash
)");

// Also assembly: the call is the function's last instruction, and the next function begins
// right after it.
void BacktraceHelperCallsLast();
asm(R"(
    .text
    .globl BacktraceHelperCallsLast
    .type BacktraceHelperCallsLast, @function
BacktraceHelperCallsLast:
    .cfi_startproc
    sub $8, %rsp
    .cfi_adjust_cfa_offset 8
    call BacktraceHelperFault
    .cfi_endproc
    .size BacktraceHelperCallsLast, .-BacktraceHelperCallsLast
    .globl BacktraceHelperAfterCall
    .type BacktraceHelperAfterCall, @function
BacktraceHelperAfterCall:
    .cfi_startproc
    ret
    .cfi_endproc
    .size BacktraceHelperAfterCall, .-BacktraceHelperAfterCall
)");

__attribute__((noinline)) void BacktraceHelperThreadFault() {
  BacktraceHelperFault();
  g_sink = g_sink + 1;
}

void* BacktraceHelperThread(void*) {
  BacktraceHelperThreadFault();
  return nullptr;
}

}  // extern "C"

int main(int argc, char** argv) {
  const char* mode = argc >= 2 ? argv[1] : "";
  if (std::strcmp(mode, "fault") == 0) {
    BacktraceHelperOuter();
  } else if (std::strcmp(mode, "recurse") == 0) {
    BacktraceHelperRecurse(argc >= 3 ? std::atoi(argv[2]) : 1000);
  } else if (std::strcmp(mode, "smash") == 0) {
    BacktraceHelperSmash();
  } else if (std::strcmp(mode, "calllast") == 0) {
    BacktraceHelperCallsLast();
  } else if (std::strcmp(mode, "thread") == 0) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, BacktraceHelperThread, nullptr) != 0) return 2;
    pthread_join(thread, nullptr);
  } else {
    std::fprintf(stderr, "usage: %s fault | recurse [N] | smash | calllast | thread\n", argv[0]);
    return 2;
  }
  return kNoCrashStatus;
}
