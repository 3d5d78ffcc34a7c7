#ifndef CRASH_LIVE_DUMP_H_
#define CRASH_LIVE_DUMP_H_

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "crash/thread_stopper.h"

// What a process that did not crash was doing: every thread of a running traced process is
// brought into a ptrace stop, read (a minidump with every thread, the frames of its threads),
// and put back as it was, for a browser that hangs or a dump asked for from outside. Nothing is
// held longer than the reading takes.

// The exception code of a dump that no fault caused, as the common minidump readers know it
// ("DUMP_REQUESTED").
constexpr unsigned kMinidumpDumpRequested = 0xFFFFFFFFu;

// One thread's frames, outermost last.
struct LiveThreadFrames {
  pid_t tid = 0;
  std::string name;    // its comm
  std::string frames;  // as FramesWithSymbols gives them; empty when none could be made
};

struct LiveDumpRequest {
  // A minidump, when a directory for them is set (MinidumpStore).
  bool minidump = true;
  // How many first frames of the main thread to read as module+offset words (0: none).
  int mainFrames = 0;
  // The frames of every thread, with function names where the modules have symbols.
  bool everyThread = false;
  int maxFrames = 32;
  // Whether the tracer has seen the first stop of a task (see ThreadStopper::Options).
  std::function<bool(pid_t)> isStarted;
};

struct LiveDump {
  size_t threads = 0;                    // the threads held in a stop while it was read
  std::string minidump;                  // its path; empty when none was written
  std::string mainFrames;                // module+offset words; empty when none could be made
  std::vector<LiveThreadFrames> frames;  // with LiveDumpRequest::everyThread, by thread id
};

// Reads |pid|, a running process whose every thread the calling thread traces (seized), as
// |request| asks. Statuses that its threads report on the way (a signal, a clone, an exit) are
// appended to |queued| for the tracer to handle as if waitpid had just returned them; those
// threads stay in the stops they reported, every other thread runs on as before.
LiveDump DumpRunningProcess(pid_t pid, const LiveDumpRequest& request,
                            std::deque<QueuedStatus>* queued);

// The frames of thread |tid| of |pid|, held in a ptrace stop by the calling thread, as words
// "module+0xOFFSET" separated by spaces, each followed by "(symbol+0xOFFSET)" where its module
// has a symbol there, for example "libc.so.6+0xEA1C6(__poll+0x56) app+0x1149(main+0x19)". An
// address in no module is "[anon]+0x<address>".
std::string FramesWithSymbols(pid_t pid, pid_t tid, int maxFrames);

#endif  // CRASH_LIVE_DUMP_H_
