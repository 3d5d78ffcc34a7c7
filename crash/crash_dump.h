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
#include <optional>
#include <string>

#include "crash/thread_stopper.h"

// Where the minidumps of crashes go, for the whole launcher: one directory, opened once, and a
// bound on how many dumps and how many bytes one launcher writes there, so that a crash loop
// cannot fill the disk. Without a directory nothing is written. Any thread may use it.
//
// A dump never replaces a file: it is written unnamed and linked in under its name, or, where
// that name is taken (another dump of the same second, pid and comm; anyone's file or symlink),
// under the first free one of "<name>-1.dmp" ... "<name>-<kMaxNameSuffix>.dmp".
class MinidumpStore {
 public:
  static constexpr size_t kMaxDumps = 100;
  static constexpr uint64_t kMaxBytes = uint64_t{1} << 30;
  static constexpr int kMaxNameSuffix = 99;

  static MinidumpStore& instance();

  // Sets the directory (empty: no dumps) and the bounds, and starts counting afresh. Opens the
  // directory, with a WARNING line when other users may write it and it is not sticky (they
  // could then remove or rename the dumps); one that cannot be opened yet is tried again at
  // each dump.
  void configure(const std::string& directory, size_t maxDumps = kMaxDumps,
                 uint64_t maxBytes = kMaxBytes);
  bool enabled();

  // The bytes that one more dump may have, before it is made; none once the count or the bytes
  // are spent, from then on for good, after one WARNING line that says how many dumps and bytes
  // were written.
  std::optional<uint64_t> bytesLeft();

  // Writes |bytes| as the dump of |pid| (whose comm is |comm|) under the first free name.
  // Returns its path; empty when it was not written, after a WARNING line that says why (the
  // bound: once only, and no dump is written afterwards).
  std::string save(pid_t pid, const std::string& comm, const std::string& bytes);

 private:
  // With the lock held: opens the directory unless it is open; its errno, or 0.
  int openDirectoryLocked();
  // With the lock held: refuses every dump from now on, with the one WARNING line.
  void refuseLocked();

  std::mutex lock_;
  std::string directory_;
  int directoryFd_ = -1;
  size_t maxDumps_ = kMaxDumps;
  uint64_t maxBytes_ = kMaxBytes;
  size_t dumps_ = 0;
  uint64_t bytes_ = 0;
  bool refused_ = false;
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
  // Once the bound is reached, nothing is stopped or read.
  static std::string Dump(pid_t pid, pid_t tid, const FaultContext* firstFault,
                          const std::function<bool(pid_t)>& isStarted,
                          std::deque<QueuedStatus>* queued);
};

#endif  // CRASH_CRASH_DUMP_H_
