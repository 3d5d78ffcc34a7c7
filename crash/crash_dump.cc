#include "crash/crash_dump.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/read_file.h"
#include "base/time_util.h"
#include "base/write_all.h"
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
  directory_ = directory;
  maxDumps_ = maxDumps;
  maxBytes_ = maxBytes;
  dumps_ = 0;
  bytes_ = 0;
  boundReported_ = false;
}

bool MinidumpStore::enabled() {
  std::lock_guard<std::mutex> hold(lock_);
  return !directory_.empty();
}

std::string MinidumpStore::save(pid_t pid, const std::string& comm, const std::string& bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (directory_.empty()) return std::string();
  if (dumps_ >= maxDumps_ || bytes_ + bytes.size() > maxBytes_) {
    if (!boundReported_) {
      boundReported_ = true;
      Logger::instance()->log(WARNING, "No more minidumps are written to " + directory_ +
                                           ": this launcher has written " + std::to_string(dumps_) +
                                           " of them (" + std::to_string(bytes_) +
                                           " bytes), the most it may");
    }
    return std::string();
  }
  const std::string name = MinidumpFileName(::time(nullptr), pid, comm);
  std::string path = directory_ + "/" + name;
  static std::atomic<unsigned> serial{0};
  const std::string temporary = directory_ + "/." + name + "." + std::to_string(::getpid()) + "." +
                                std::to_string(serial.fetch_add(1)) + ".tmp";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  int error = errno;
  if (written) {
    written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, bytes);
    if (!written) error = errno;
    if (::close(fd) != 0 && written) {
      written = false;
      error = errno;
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
      written = false;
      error = errno;
    }
    if (!written) ::unlink(temporary.c_str());
  }
  if (!written) {
    Logger::instance()->log(WARNING, "Unable to write the minidump of process " +
                                         std::to_string(pid) + " to " + directory_ + ": " +
                                         std::strerror(error));
    return std::string();
  }
  ++dumps_;
  bytes_ += bytes.size();
  return path;
}

std::string CrashDumper::Dump(pid_t pid, pid_t tid, const FaultContext* firstFault,
                              const std::function<bool(pid_t)>& isStarted,
                              std::deque<QueuedStatus>* queued) {
  if (!MinidumpStore::instance().enabled()) return std::string();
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
  inputs.fault.tid = tid;
  inputs.fault.signal = info.si_signo;
  inputs.fault.code = info.si_code;
  inputs.fault.address = info.si_code > 0 ? reinterpret_cast<uintptr_t>(info.si_addr) : 0;
  std::string bytes;
  {
    ProcMemory memory(pid, tid);
    bytes = BuildMinidump(inputs, memory);
  }
  stopper.resumeAll();
  for (const QueuedStatus& status : stopper.queued()) queued->push_back(status);
  const std::string comm = Chomped(ReadWholeFile("/proc/" + std::to_string(pid) + "/comm"));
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
