#ifndef CRASH_CRASH_DUMP_H_
#define CRASH_CRASH_DUMP_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "crash/thread_stopper.h"

// Where the minidumps of crashes go, for the whole launcher: one directory, and a bound on how
// many dumps and how many bytes one launcher writes there, so that a crash loop cannot fill the
// disk. Without a directory nothing is written. Any thread may use it.
class MinidumpStore {
 public:
  static constexpr size_t kMaxDumps = 100;
  static constexpr uint64_t kMaxBytes = uint64_t{1} << 30;

  static MinidumpStore& instance();

  // Sets the directory (empty: no dumps) and the bounds, and starts counting afresh.
  void configure(const std::string& directory, size_t maxDumps = kMaxDumps,
                 uint64_t maxBytes = kMaxBytes);
  bool enabled();

  // Writes |bytes| as the dump of |pid| (whose comm is |comm|) under a temporary name and
  // renames it into place. Returns its path; empty when it was not written, after a WARNING
  // line that says why (once only for the bound).
  std::string save(pid_t pid, const std::string& comm, const std::string& bytes);

 private:
  std::mutex lock_;
  std::string directory_;
  size_t maxDumps_ = kMaxDumps;
  uint64_t maxBytes_ = kMaxBytes;
  size_t dumps_ = 0;
  uint64_t bytes_ = 0;
  bool boundReported_ = false;
};

// Where one thread stood at a fault that its process's own handler took: kept by the monitor so
// that, when the handler raises the signal again, the dump shows the first fault.
struct FaultContext {
  siginfo_t info{};
  user_regs_struct regs{};
  user_fpregs_struct fpregs{};
};

// The minidumps of one traced tree, for its monitor (the tracer of every task in it).
class CrashDumper {
 public:
  // Whether dumps are written at all: without a directory the monitor keeps no floating-point
  // registers at handled faults.
  static bool Enabled() { return MinidumpStore::instance().enabled(); }

  // Writes the dump of process |pid| while its thread |tid| is held in the stop of its crash
  // signal: the other threads are stopped for it and resumed afterwards. |firstFault|, when not
  // null, is where |tid| stood at the fault that its handler raised again. Statuses collected
  // on the way are appended to |queued| for the monitor to handle. Returns the dump's path;
  // empty when none was written (no directory, the bound, an error: then after a WARNING).
  static std::string Dump(pid_t pid, pid_t tid, const FaultContext* firstFault,
                          const std::function<bool(pid_t)>& isStarted,
                          std::deque<QueuedStatus>* queued);
};

#endif  // CRASH_CRASH_DUMP_H_
