#include "process/signal_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace {

constexpr uint64_t Bit(int signal) { return uint64_t{1} << (signal - 1); }

TEST(SignalState, ParsesTheMasksOfAStatAndTheInnermostPidOfAStatus) {
  // Fields 31 to 34: pending, blocked (SIGCHLD), ignored (SIGPIPE), caught; the command holds a
  // blank and a parenthesis.
  const std::string stat =
      "23068 (Web (Content) S 23000 23000 23000 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 30 0 987654 "
      "1000 200 18446744073709551615 1 1 0 0 0 0 65536 4096 6442452204 0 0 0 17 3 0 0 0 0 0\n";
  SignalMasks masks;
  ASSERT_TRUE(ParseSignalMasks(stat, &masks));
  EXPECT_EQ(masks.blocked, Bit(SIGCHLD));
  EXPECT_EQ(masks.ignored, Bit(SIGPIPE));
  EXPECT_EQ(masks.caught, 6442452204ull);
  EXPECT_NE(masks.caught & Bit(SIGSEGV), 0u);
  EXPECT_FALSE(ParseSignalMasks("23068 (x) S 1 2 3", &masks));
  EXPECT_FALSE(ParseSignalMasks("no parenthesis", &masks));
  const std::string status = "Name:\tchromium\nTgid:\t23068\nNSpid:\t23068\t26\t1\nSigQ:\t0/63\n";
  EXPECT_EQ(InnermostPid(status), 1);
  EXPECT_EQ(InnermostPid("Name:\tx\nNSpid:\t4711\n"), 4711);
  EXPECT_EQ(InnermostPid("Name:\tx\n"), -1);
  // A line whose name only ends like the one looked for does not count.
  EXPECT_EQ(InnermostPid("XNSpid:\t1\n"), -1);
  EXPECT_EQ(TracerOfStatus("Name:\tx\nTracerPid:\t4242\nUid:\t0\n"), 4242);
  EXPECT_EQ(TracerOfStatus("Name:\tx\n"), -1);
}

// Which signal stops end the process: the rule that decides whether a stop is read as a crash.
TEST(SignalState, TellsWhetherASignalEndsTheProcess) {
  struct Case {
    const char* name;
    int signal;
    int siCode;
    SignalMasks masks;
    bool ends;
  };
  const Case cases[] = {
      {"fault, default action", SIGSEGV, SEGV_MAPERR, {}, true},
      {"fault, caught by a JIT", SIGSEGV, SEGV_MAPERR, {0, 0, Bit(SIGSEGV)}, false},
      {"fault, caught but blocked: forced to default",
       SIGSEGV,
       SEGV_MAPERR,
       {Bit(SIGSEGV), 0, Bit(SIGSEGV)},
       true},
      {"fault, ignored: forced to default", SIGBUS, BUS_ADRERR, {0, Bit(SIGBUS), 0}, true},
      {"raised again, default action", SIGSEGV, SI_TKILL, {}, true},
      {"sent, ignored", SIGSEGV, SI_USER, {0, Bit(SIGSEGV), 0}, false},
      {"seccomp trap, caught by the sandbox", SIGSYS, 1, {0, 0, Bit(SIGSYS)}, false},
      {"seccomp trap, default action", SIGSYS, 1, {}, true},
      {"abort, default action", SIGABRT, SI_TKILL, {}, true},
      {"abort, caught", SIGABRT, SI_TKILL, {0, 0, Bit(SIGABRT)}, false},
      {"child ended, default action ignores it", SIGCHLD, CLD_EXITED, {}, false},
      {"profiling tick, caught", SIGPROF, SI_KERNEL, {0, 0, Bit(SIGPROF)}, false},
      {"terminal stop", SIGTSTP, SI_USER, {}, false},
      {"real-time signal, default action", SIGRTMIN + 2, SI_QUEUE, {}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignalEndsProcess(c.signal, c.siCode, c.masks), c.ends) << c.name;
  }
}

// A signal sent from inside the receiver's pid namespace names its sender; one from an ancestor
// namespace names none, and the kernel's own signals have no sender.
TEST(SignalState, TellsASignalSentFromTheReceiversOwnPidNamespace) {
  struct Case {
    const char* name;
    int siCode;
    pid_t sender;
    bool inside;
  };
  const Case cases[] = {
      {"raised by the process itself (tgkill)", SI_TKILL, 1, true},
      {"kill from a process of the namespace", SI_USER, 7, true},
      {"sigqueue from a process of the namespace", SI_QUEUE, 7, true},
      {"kill from an ancestor namespace", SI_USER, 0, false},
      {"tgkill from an ancestor namespace", SI_TKILL, 0, false},
      {"fault of the kernel", SEGV_MAPERR, 0, false},
      {"the kernel's own", SI_KERNEL, 0, false},
      {"timer", SI_TIMER, 0, false},
  };
  for (const Case& c : cases) {
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = c.siCode;
    info.si_pid = c.sender;
    EXPECT_EQ(IsSentFromItsOwnPidNamespace(info), c.inside) << c.name;
  }
}

TEST(SignalState, ReadsThisProcessAndItsStat) {
  SignalMasks masks;
  ASSERT_TRUE(ReadSignalMasks(::getpid(), &masks));
  EXPECT_EQ(TracerOf(::getpid()), 0);
  EXPECT_FALSE(IsPidNamespaceInit(::getpid()) && ::getpid() != 1);
  ProcStat stat;
  ASSERT_TRUE(ReadProcStat(::getpid(), &stat));
  EXPECT_EQ(stat.parent, ::getppid());
  EXPECT_EQ(stat.state, 'R');
  EXPECT_GT(stat.startTime, 0u);
  // A command with blanks and a parenthesis does not shift the fields.
  ProcStat parsed;
  ASSERT_TRUE(ParseProcStat(
      "42 (a) b (c) Z 7 42 42 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 987654 10 20", &parsed));
  EXPECT_EQ(parsed.state, 'Z');
  EXPECT_EQ(parsed.parent, 7);
  EXPECT_EQ(parsed.startTime, 987654u);
  EXPECT_FALSE(ParseProcStat("42 (a) Z 7 42", &parsed));
  EXPECT_FALSE(ReadProcStat(-5, &parsed));
}

}  // namespace
