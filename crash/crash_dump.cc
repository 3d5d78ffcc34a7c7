/*
 * Makes the minidump of a crashing process and stores it within a budget. Dump asks the store what
 * is left, stops the other threads, builds the dump in memory, resumes them and only then hands
 * the bytes to save. The store's lock is not held in between, so save checks the budget again. The
 * counters, the refusal and the directory descriptor are shared by all callers and change only
 * under that lock.
 */
#include "crash/crash_dump.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/new_file.h"
#include "base/read_file.h"
#include "base/time_util.h"
#include "crash/minidump_inputs.h"
#include "crash/minidump_writer.h"
#include "logging/logger.h"

namespace {

// How long the other threads of a crashing process may take to stop for its dump.
constexpr int64_t kStopBoundMs = 200;

}  // namespace

MinidumpStore& MinidumpStore::instance() {
  static MinidumpStore store;
  return store;
}

void MinidumpStore::configure(const std::string& directory, size_t maxDumps, uint64_t maxBytes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (directoryFd_ >= 0) ::close(directoryFd_);
  directoryFd_ = -1;
  directory_ = directory;
  maxDumps_ = maxDumps;
  maxBytes_ = maxBytes;
  dumps_ = 0;
  bytes_ = 0;
  refused_ = false;
  if (!directory_.empty()) openDirectoryLocked();
}

bool MinidumpStore::enabled() {
  std::lock_guard<std::mutex> hold(lock_);
  return !directory_.empty();
}

int MinidumpStore::openDirectoryLocked() {
  if (directoryFd_ >= 0) return 0;
  // O_PATH: the directory's search right is all that linkat(2) and openat(2) need from it.
  const int fd = ::open(directory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  directoryFd_ = fd;
  // The mode is asked of the descriptor, not the path, so it is that of the directory the dumps go
  // to. As a directory already open returns early above, the warning comes at most once per
  // opening.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      (info.st_mode & S_ISVTX) == 0) {
    Logger::instance()->log(WARNING,
                            "The crash directory " + directory_ + " can be written by other users");
  }
  return 0;
}

void MinidumpStore::refuseLocked() {
  if (refused_) return;
  refused_ = true;
  // This logs with the lock held, and the mutex is not recursive: logging must not lead back into
  // the store.
  Logger::instance()->log(WARNING, "No more minidumps are written to " + directory_ +
                                       ": this launcher has written " + std::to_string(dumps_) +
                                       " of them (" + std::to_string(bytes_) +
                                       " bytes), the most it may");
}

std::optional<uint64_t> MinidumpStore::bytesLeft() {
  std::lock_guard<std::mutex> hold(lock_);
  if (directory_.empty() || refused_) return std::nullopt;
  if (dumps_ >= maxDumps_ || bytes_ >= maxBytes_) {
    refuseLocked();
    return std::nullopt;
  }
  // Above zero, since spent bytes were refused above. Another dump may use some of it before save
  // is called.
  return maxBytes_ - bytes_;
}

std::string MinidumpStore::save(pid_t pid, const std::string& comm, const std::string& bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (directory_.empty() || refused_) return std::string();
  // An empty dump is one that what is left of the bytes could not hold at all.
  if (dumps_ >= maxDumps_ || bytes_ >= maxBytes_ || bytes.empty() ||
      bytes.size() > maxBytes_ - bytes_) {
    // With 600 of 1000 bytes written, a dump of 600 exceeds the 400 left and ends all dumps, so a
    // later one of 100 is refused too. The size is compared with a difference that cannot wrap,
    // because |bytes_| is known to be below |maxBytes_| by then.
    refuseLocked();
    return std::string();
  }
  const std::string name = MinidumpFileName(::time(nullptr), pid, comm);
  NewFile file;
  file.error = openDirectoryLocked();
  if (file.error == 0) file = WriteNewFile(directoryFd_, name, bytes, kMaxNameSuffix);
  struct stat opened {};
  // A removed directory that is still held open has a link count of 0; failures in a directory
  // that still exists are not tried again.
  if (file.error != 0 && directoryFd_ >= 0 && ::fstat(directoryFd_, &opened) == 0 &&
      opened.st_nlink == 0) {
    // The directory opened is gone (removed, perhaps made anew under its name): once more with
    // what the name now holds.
    ::close(directoryFd_);
    // Without this, openDirectoryLocked would take the closed descriptor for an open one and
    // return 0.
    directoryFd_ = -1;
    file.error = openDirectoryLocked();
    if (file.error == 0) file = WriteNewFile(directoryFd_, name, bytes, kMaxNameSuffix);
  }
  if (file.error != 0) {
    const std::string why = file.error == EEXIST
                                ? name + " and its suffixed names up to " +
                                      SuffixedName(name, kMaxNameSuffix) + " are all taken"
                                : std::string(std::strerror(file.error));
    Logger::instance()->log(WARNING, "Unable to write the minidump of process " +
                                         std::to_string(pid) + " to " + directory_ + ": " + why);
    return std::string();
  }
  // Only a dump that was written counts towards the bounds.
  ++dumps_;
  bytes_ += bytes.size();
  return directory_ + "/" + file.name;
}

std::string CrashDumper::Dump(pid_t pid, pid_t tid, const FaultContext* firstFault,
                              const std::function<bool(pid_t)>& isStarted,
                              std::deque<QueuedStatus>* queued) {
  // The bound first: once it is reached, no thread is stopped and nothing is read.
  const std::optional<uint64_t> left = MinidumpStore::instance().bytesLeft();
  if (!left) return std::string();
  const double started = MonotonicMsFine();
  siginfo_t info{};
  ::ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info);

  ThreadStopper::Options options;
  options.boundMs = kStopBoundMs;
  options.isStarted = isStarted;
  ThreadStopper stopper(pid, tid, options);
  MinidumpInputs inputs;
  ReadMinidumpInputs(pid, stopper.stopAll(), &inputs);
  // A signal raised again by the process's own handler: the first fault shows the cause.
  if (firstFault != nullptr) {
    for (MinidumpThread& thread : inputs.threads) {
      if (thread.tid != tid) continue;
      thread.regs = firstFault->regs;
      thread.fpregs = firstFault->fpregs;
      thread.haveRegisters = true;
      thread.haveFpRegisters = true;
    }
    info = firstFault->info;
  }
  inputs.maxBytes = std::min(*left, kMinidumpMaxBytes);
  inputs.fault.tid = tid;
  inputs.fault.signal = info.si_signo;
  inputs.fault.code = info.si_code;
  // A positive si_code comes from the kernel, which fills in si_addr for a fault. For a signal
  // sent by a process, such as one with SI_TKILL (-6), the same bytes of the union hold the
  // sender's pid and uid, so the address is given as 0.
  inputs.fault.address = info.si_code > 0 ? reinterpret_cast<uintptr_t>(info.si_addr) : 0;
  std::string bytes;
  {
    // The block ends |memory| before the threads run again: what it reads holds still only while
    // they are stopped.
    ProcMemory memory(pid, tid);
    bytes = BuildMinidump(inputs, memory);
  }
  stopper.resumeAll();
  // The kernel hands out a wait status once, so those the stopper took must be passed on or the
  // monitor would miss them.
  for (const QueuedStatus& status : stopper.queued()) queued->push_back(status);
  const std::string comm = Chomped(ReadWholeFile("/proc/" + std::to_string(pid) + "/comm"));
  // Saving comes after resumeAll, so a slow disk does not keep the other threads stopped.
  std::string path = MinidumpStore::instance().save(pid, comm, bytes);
  if (!path.empty()) {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", MonotonicMsFine() - started);
    Logger::instance()->log(FINE, "Minidump of process " + std::to_string(pid) + " (" +
                                      std::to_string(inputs.threads.size()) + " threads, " +
                                      std::to_string(bytes.size()) + " bytes) written in " + took +
                                      " ms: " + path);
  }
  return path;
}
