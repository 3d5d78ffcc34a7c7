#ifndef TESTING_SANDBOX_USER_H_
#define TESTING_SANDBOX_USER_H_

#include <sys/types.h>

#include <string>
#include <vector>

// The ordinary user that runs the browsers with their own sandboxes on, for the end-to-end tests
// and the benchmarks. Under root it is the user that RUVEX_SANDBOX_USER names (scripts/test.sh
// makes one), and programs are started as that user through setpriv, which execs them, so a
// program started that way keeps its pid; under any other user it is that user itself.
struct SandboxUser {
  uid_t uid = 0;
  gid_t gid = 0;
  bool switchTo = false;  // programs are started through setpriv

  // Finds the user; false with |*why| set when the process runs as root and RUVEX_SANDBOX_USER
  // names no ordinary user.
  bool find(std::string* why);

  // |argv| with setpriv in front of it when programs are started as another user.
  std::vector<std::string> argv(const std::vector<std::string>& words) const;

  // Runs |words| as the user to its end within 30 s, with |extraEnv| as Subprocess::start takes
  // it; its exit code, or -1. |*output| gets its standard error, or why it did not run.
  int run(const std::vector<std::string>& words, const std::vector<std::string>& extraEnv,
          std::string* output) const;

  // Whether the user may make a new user and pid namespace, as the browsers' sandboxes do; false
  // with the reason in |*why|.
  bool mayMakeNamespaces(std::string* why) const;
};

// Copies the executable |from| to |to| with mode 0755; true on success.
bool CopyExecutable(const std::string& from, const std::string& to);

// Types |text| into the address bar of the browser on |display| with xdotool, not yet loaded:
// the pointer to the middle of the screen (with no window manager the keys go to the window
// under it), ctrl+l, the text, and Delete to drop the completion that the bar proposes. One
// xdotool run a step, with pauses between them (steps chained in one run get lost). False with
// |*error| set when xdotool fails.
bool TypeIntoAddressBar(const std::string& display, const std::string& text, std::string* error);

// Presses |key| ("Return") on |display| with xdotool; returns once it was sent.
bool PressKey(const std::string& display, const std::string& key, std::string* error);

#endif  // TESTING_SANDBOX_USER_H_
