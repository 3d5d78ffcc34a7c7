#include "crash/minidump_inputs.h"

#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <sstream>
#include <string>
#include <utility>

#include "base/read_file.h"

namespace {

std::atomic<bool> g_sanitizeStacks{false};

// Where |stat|, a /proc/<pid>/stat text, says the environment lies: fields 50 and 51,
// env_start and env_end. False when it has no such fields.
bool EnvironmentRange(const std::string& stat, uint64_t* start, uint64_t* end) {
  // The comm may hold spaces and parentheses: the fields after it follow its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The state is field 3.
  for (int number = 3; number < 50; ++number) {
    if (!(fields >> field)) return false;
  }
  return static_cast<bool>(fields >> *start >> *end) && *start <= *end;
}

}  // namespace

void SetMinidumpStackSanitizing(bool on) { g_sanitizeStacks.store(on); }

void ReadMinidumpInputs(pid_t pid, const std::vector<pid_t>& threads, MinidumpInputs* inputs) {
  const std::string proc = "/proc/" + std::to_string(pid);
  inputs->pid = pid;
  inputs->time = ::time(nullptr);
  for (pid_t tid : threads) {
    MinidumpThread thread;
    thread.tid = tid;
    thread.haveRegisters = ::ptrace(PTRACE_GETREGS, tid, nullptr, &thread.regs) == 0;
    thread.haveFpRegisters = ::ptrace(PTRACE_GETFPREGS, tid, nullptr, &thread.fpregs) == 0;
    if (!thread.haveFpRegisters) thread.fpregs = {};
    thread.name = Chomped(ReadWholeFile(proc + "/task/" + std::to_string(tid) + "/comm"));
    inputs->threads.push_back(std::move(thread));
  }
  // Read while every thread is stopped, so that the process cannot move it meanwhile.
  if (!EnvironmentRange(ReadWholeFile(proc + "/stat"), &inputs->environmentStart,
                        &inputs->environmentEnd)) {
    inputs->environmentStart = inputs->environmentEnd = 0;
  }
  inputs->sanitizeStacks = g_sanitizeStacks.load();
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
