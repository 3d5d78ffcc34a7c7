/*
 * Settles which user programs run as, starts them as that user, and sends simulated input to an X
 * display through xdotool. find() has to succeed first: argv() builds on the user it stored, run()
 * starts what argv() returns, and mayMakeNamespaces() takes its answer from a trial run(). The
 * xdotool helpers bypass all this and run as the caller. Each program gets 30 s to end.
 */
#include "testing/sandbox_user.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/time_util.h"
#include "testing/subprocess.h"

namespace {

const char kSetpriv[] = "/usr/bin/setpriv";
const char kUnshare[] = "/usr/bin/unshare";
const char kXdotool[] = "/usr/bin/xdotool";

}  // namespace

bool SandboxUser::find(std::string* why) {
  if (geteuid() != 0) {
    uid = geteuid();
    gid = getegid();
    switchTo = false;
    return true;
  }
  const char* name = getenv("RUVEX_SANDBOX_USER");
  if (name == nullptr || *name == '\0') {
    *why =
        "running as root: RUVEX_SANDBOX_USER must name the ordinary user that runs the "
        "browsers (scripts/test.sh makes one)";
    return false;
  }
  const passwd* entry = getpwnam(name);
  // An account with uid 0 is refused under any name, since switching to it would leave the
  // programs running as root.
  if (entry == nullptr || entry->pw_uid == 0) {
    *why = std::string("RUVEX_SANDBOX_USER=") + name + " is not an ordinary user here";
    return false;
  }
  uid = entry->pw_uid;
  gid = entry->pw_gid;
  switchTo = true;
  return true;
}

std::vector<std::string> SandboxUser::argv(const std::vector<std::string>& words) const {
  if (!switchTo) return words;
  // For uid and gid 1000, {"ls", "-l"} becomes setpriv --reuid=1000 --regid=1000 --init-groups --
  // ls -l. The "--" keeps "-l" from being read as an option of setpriv, and --init-groups replaces
  // root's supplementary groups with the user's.
  std::vector<std::string> all = {kSetpriv, "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(gid), "--init-groups", "--"};
  all.insert(all.end(), words.begin(), words.end());
  return all;
}

int SandboxUser::run(const std::vector<std::string>& words,
                     const std::vector<std::string>& extraEnv, std::string* output) const {
  Subprocess program;
  if (!program.start(argv(words), extraEnv)) {
    *output = program.error();
    return -1;
  }
  if (!program.waitForExit(30000)) {
    *output = "no end within 30 s";
    return -1;
  }
  *output = program.stderrText();
  // A program ended by a signal gives -1 as well, but |*output| then holds its standard error.
  return program.exitedNormally() ? program.exitCode() : -1;
}

bool SandboxUser::mayMakeNamespaces(std::string* why) const {
  std::string output;
  // --fork is needed because a new pid namespace takes in only the children of the process that
  // makes it, not that process itself.
  if (run({kUnshare, "--user", "--pid", "--fork", "--", "/bin/true"}, {}, &output) == 0) {
    return true;
  }
  *why = "this kernel refuses an ordinary user a new user and pid namespace (" + output +
         "; /proc/sys/user/max_user_namespaces = " +
         ReadFileText("/proc/sys/user/max_user_namespaces") +
         "): the browsers' sandboxes cannot run here";
  return false;
}

bool CopyExecutable(const std::string& from, const std::string& to) {
  const std::string bytes = ReadFileText(from);
  return !bytes.empty() && WriteFileText(to, bytes) && chmod(to.c_str(), 0755) == 0;
}

namespace {

bool RunXdotool(const std::string& display, const std::vector<std::string>& words,
                std::string* error) {
  std::vector<std::string> argv = {kXdotool};
  argv.insert(argv.end(), words.begin(), words.end());
  Subprocess xdotool;
  if (!xdotool.start(argv, {"DISPLAY=" + display})) {
    *error = xdotool.error();
    return false;
  }
  if (!xdotool.waitForExit(30000) || xdotool.exitCode() != 0) {
    *error = "xdotool " + words[0] + " failed: " + xdotool.stderrText();
    return false;
  }
  return true;
}

}  // namespace

bool TypeIntoAddressBar(const std::string& display, const std::string& text, std::string* error) {
  const std::vector<std::vector<std::string>> steps = {{"mousemove", "640", "512"},
                                                       {"key", "ctrl+l"},
                                                       {"type", "--delay", "30", text},
                                                       {"key", "Delete"}};
  for (const std::vector<std::string>& step : steps) {
    // A failing step ends the sequence; what the earlier steps did is not undone.
    if (!RunXdotool(display, step, error)) return false;
    SleepMs(300);
  }
  return true;
}

bool PressKey(const std::string& display, const std::string& key, std::string* error) {
  return RunXdotool(display, {"key", key}, error);
}
