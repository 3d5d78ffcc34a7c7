#ifndef CRASH_HELPER_CRASH_H_
#define CRASH_HELPER_CRASH_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// What a helper process of the browser looked like when it stopped on a crash signal, kept
// until it either runs on (its own handler dealt with the fault) or dies of that signal.
struct HelperCrash {
  pid_t pid = 0;            // the helper process (its thread group)
  int signal = 0;           // the crash signal it stopped with
  uint64_t rip = 0;         // where the faulting thread stood
  std::string description;  // executable and the arguments that tell its kind
  std::string module;       // base name of the mapped file that holds RIP; empty when none
  uint64_t offset = 0;      // RIP's offset into that file
  std::string frames;       // its first frames as module+offset words; empty when not read
  std::string minidump;     // the path of its minidump; empty when none was written
  std::string explanation;  // a WARNING line that tells why it crashed; empty when none
};

// The executable of /proc/<pid>/cmdline |raw| and the arguments that tell which kind of helper
// it is (Chromium's "--type=..." and "--utility-sub-type=...", Firefox's "-contentproc",
// "-isForBrowser" and its last word, the process kind), each word cut to a length that keeps the
// line readable. A command line rewritten into one string with blanks is split at the blanks.
std::string DescribeHelperCommandLine(std::string_view raw);

// Finds the file-backed mapping of /proc/<pid>/maps |maps| that holds |address|: sets |module|
// to the base name of its file and |offset| to the address's offset into that file. False when
// no file-backed mapping holds it.
bool LocateInMaps(std::string_view maps, uint64_t address, std::string* module, uint64_t* offset);

// The WARNING line for a helper that died of its crash, for example
// "Browser helper process 1234 (/usr/lib/chromium/chromium --type=renderer) crashed: signal 11
// at 00007F12A3B4C5D6 in libfoo.so+0x1C5D6", followed by "; frames: " and the first frames when
// they were read, and by "; minidump <path>" when its minidump was written.
std::string FormatHelperCrash(const HelperCrash& crash);

// Reads what FormatHelperCrash needs of |pid| (the helper) while its thread |tid| is held in a
// ptrace stop by the calling thread. A |keptRip| other than 0 is where the thread stood at an
// earlier fault (its crash handler has raised the signal again since): the report names that
// place instead of the thread's present one.
HelperCrash ReadHelperCrash(pid_t pid, pid_t tid, int signal, uint64_t keptRip = 0);

// The executable of process |pid| and the arguments that tell its kind, as in the helper line;
// "?" when its command line cannot be read.
std::string DescribeProcess(pid_t pid);

#endif  // CRASH_HELPER_CRASH_H_
