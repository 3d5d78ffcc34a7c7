#ifndef PROCESS_SIGNAL_STATE_H_
#define PROCESS_SIGNAL_STATE_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

// What /proc tells of a task's signals and of its process: enough to know, at a signal stop,
// whether the signal is about to end the process or goes to a handler of its own.

// The signal masks of a task: bit N-1 stands for signal N.
struct SignalMasks {
  uint64_t blocked = 0;
  uint64_t ignored = 0;
  uint64_t caught = 0;
};

// Parses the masks of a /proc/<tid>/stat text (its blocked, sigignore and sigcatch fields, the
// same masks as the SigBlk, SigIgn and SigCgt lines of the status file, which costs the kernel
// more to make); false when the text is cut short.
bool ParseSignalMasks(std::string_view stat, SignalMasks* masks);
// Reads the masks of task |tid|; false when its stat cannot be read.
bool ReadSignalMasks(pid_t tid, SignalMasks* masks);

// Whether a signal of a fault that the kernel forces on the faulting thread: a fault signal
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) with an si_code > 0. The kernel delivers
// such a signal even when it is blocked or ignored, by resetting it to the default action.
bool IsForcedFault(int signal, int siCode);

// Whether the default action of |signal| ends the process (terminate or dump core), as opposed
// to ignoring it or stopping the process.
bool DefaultEndsProcess(int signal);

// Whether |signal|, delivered now to a task with |masks|, ends its process: the process does not
// catch it (or the kernel forces a blocked or ignored fault to its default action) and the
// default action ends the process.
bool SignalEndsProcess(int signal, int siCode, const SignalMasks& masks);

// The last field of the NSpid line of a status text, the task's id in its innermost pid
// namespace; -1 when the line is missing.
long InnermostPid(std::string_view status);
// Whether process |tgid| is the init (pid 1) of its pid namespace.
bool IsPidNamespaceInit(pid_t tgid);

// Whether a signal was sent by a process of the receiver's own pid namespace (kill, tgkill,
// sigqueue: the sender's pid is set). One sent from an ancestor namespace has a pid of 0, and a
// signal of the kernel none. The kernel drops such a signal with the default action for the init
// of that namespace, traced or not.
bool IsSentFromItsOwnPidNamespace(const siginfo_t& info);

// The TracerPid of a status text: the thread that traces the task, 0 for none; -1 when the
// line is missing.
long TracerOfStatus(std::string_view status);
// The thread that traces task |tid|; 0 for none, -1 when the task is gone.
pid_t TracerOf(pid_t tid);

// From /proc/<pid>/stat: the state letter, the parent and the start time (in clock ticks after
// boot, which tells a process apart from a later one that got the same pid).
struct ProcStat {
  char state = '?';
  pid_t parent = -1;
  uint64_t startTime = 0;
};
// Parses a stat text; false when it is cut short.
bool ParseProcStat(std::string_view stat, ProcStat* out);
// Reads the stat of |pid|; false when it is gone.
bool ReadProcStat(pid_t pid, ProcStat* out);

#endif  // PROCESS_SIGNAL_STATE_H_
