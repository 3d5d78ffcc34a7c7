#include "crash/minidump_inputs.h"

#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>

#include "base/read_file.h"

void ReadMinidumpInputs(pid_t pid, const std::vector<pid_t>& threads, MinidumpInputs* inputs) {
  const std::string proc = "/proc/" + std::to_string(pid);
  inputs->pid = pid;
  inputs->time = ::time(nullptr);
  for (pid_t tid : threads) {
    MinidumpThread thread;
    thread.tid = tid;
    thread.haveRegisters = ::ptrace(PTRACE_GETREGS, tid, nullptr, &thread.regs) == 0;
    if (::ptrace(PTRACE_GETFPREGS, tid, nullptr, &thread.fpregs) != 0) thread.fpregs = {};
    thread.name = Chomped(ReadWholeFile(proc + "/task/" + std::to_string(tid) + "/comm"));
    inputs->threads.push_back(std::move(thread));
  }
  inputs->maps = ReadWholeFile(proc + "/maps");
  inputs->status = ReadWholeFile(proc + "/status");
  inputs->cmdline = ReadWholeFile(proc + "/cmdline");
  inputs->auxv = ReadWholeFile(proc + "/auxv");
  inputs->cpuinfo = ReadWholeFile("/proc/cpuinfo");
  inputs->osRelease = ReadWholeFile("/etc/os-release");
  utsname names{};
  if (::uname(&names) == 0) {
    inputs->kernel = std::string(names.sysname) + " " + names.release + " " + names.version + " " +
                     names.machine;
    inputs->kernelRelease = names.release;
  }
  const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  inputs->cpuCount = cpus > 0 ? static_cast<int>(cpus) : 1;
}
