#include "crash/start_checks.h"

#include <pthread.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/read_file.h"
#include "base/retry_on_eintr.h"

namespace {

constexpr unsigned long long kMiB = 1ULL << 20;
constexpr unsigned long long kSmallestDevShm = 512 * kMiB;

// The number that a /proc/sys file holds; -1 when it is absent or holds none.
long SettingOf(const std::string& path) {
  const std::string text = ReadWholeFile(path);
  char* stop = nullptr;
  const long value = std::strtol(text.c_str(), &stop, 10);
  return stop != text.c_str() ? value : -1;
}

// The errno with which a child in a new user and pid namespace could not be made; 0 when it
// was made (and has ended), -1 when it ended otherwise. The plain system call, as fork() makes a
// child, but in the new namespaces: the child runs nothing but its end, and no library or
// sanitizer hook of fork() runs in it or in the launcher.
int NamespaceError(int* signal) {
  *signal = 0;
  // Every signal blocked across the clone, and in the child until its end: none of the
  // launcher's handlers (a SIGHUP's, which asks the launcher to end) runs in the child.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const long child = ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
  if (child == 0) ::syscall(SYS_exit_group, 0);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) return error;
  int status = 0;
  const auto pid = static_cast<pid_t>(child);
  if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) != pid) return -1;
  if (WIFSIGNALED(status)) *signal = WTERMSIG(status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // namespace

std::string CheckDevShm(const std::string& path) {
  struct statvfs fs {};
  if (RetryOnEintr([&] { return ::statvfs(path.c_str(), &fs); }) != 0) return std::string();
  const unsigned long long total = static_cast<unsigned long long>(fs.f_blocks) * fs.f_frsize;
  if (total >= kSmallestDevShm) return std::string();
  return path + " holds only " + std::to_string((total + kMiB / 2) / kMiB) +
         " MiB: a browser's renderers crash when it fills; give the browser a larger /dev/shm "
         "(docker run --shm-size=2g) or start Chromium with --disable-dev-shm-usage";
}

std::string UserNamespaceFailureReason(int error, int signal, const std::string& procSys,
                                       bool privileged) {
  if (SettingOf(procSys + "/user/max_user_namespaces") == 0) return "user.max_user_namespaces is 0";
  // These two hold back only users without privileges.
  if (!privileged && SettingOf(procSys + "/kernel/unprivileged_userns_clone") == 0) {
    return "kernel.unprivileged_userns_clone is 0";
  }
  if (!privileged && SettingOf(procSys + "/kernel/apparmor_restrict_unprivileged_userns") == 1) {
    return "kernel.apparmor_restrict_unprivileged_userns is 1";
  }
  if (signal != 0) return "unshare: killed by signal " + std::to_string(signal);
  if (error < 0) return "unshare: no child could be made to try";
  return std::string("unshare: ") + std::strerror(error);
}

std::string CheckUserNamespaces(const std::string& procSys) {
  int signal = 0;
  const int error = NamespaceError(&signal);
  if (error == 0) return std::string();
  return "The browsers' sandboxes cannot start here: this user may not make user namespaces (" +
         UserNamespaceFailureReason(error, signal, procSys, ::geteuid() == 0) + ")";
}

std::vector<std::string> RunStartChecks(const std::vector<std::string>& arguments) {
  std::vector<std::string> warnings;
  std::string shm = CheckDevShm();
  if (!shm.empty()) warnings.push_back(std::move(shm));
  if (std::find(arguments.begin(), arguments.end(), "--no-sandbox") == arguments.end()) {
    std::string userns = CheckUserNamespaces();
    if (!userns.empty()) warnings.push_back(std::move(userns));
  }
  return warnings;
}
