/*
 * Describes a crashed browser helper process in one line of text. The crash address comes from the
 * caller or from the stopped thread's registers, and is then looked up in the thread's memory map
 * to get a module name and file offset. The command line is cut down to the words that tell what
 * kind of helper it was. Reading from /proc and ptrace is kept apart from the parsing and
 * formatting, which work on plain text and values.
 */
#include "crash/helper_crash.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/read_file.h"
#include "crash/proc_maps.h"

namespace {

// Longest word kept of a helper's command line, and most words kept after the executable.
constexpr size_t kMaxWordLength = 80;
// Counts matching words only; words that are skipped do not use up the limit.
constexpr size_t kMaxKindWords = 4;

// Splits at zero bytes, or at spaces if no zero byte is left after the trailing ones are removed.
// So "a b\0c\0" gives "a b" and "c", while "a b\0" gives "a" and "b". Empty words are dropped. The
// results point into raw, which must outlive them.
std::vector<std::string_view> SplitWords(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  const char separator = raw.find('\0') == std::string_view::npos ? ' ' : '\0';
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at <= raw.size()) {
    size_t end = raw.find(separator, at);
    if (end == std::string_view::npos) end = raw.size();
    if (end > at) words.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string Shortened(std::string_view word) {
  if (word.size() <= kMaxWordLength) return std::string(word);
  // The three dots count towards the limit: 77 characters and the dots make 80.
  return std::string(word.substr(0, kMaxWordLength - 3)) + "...";
}

}  // namespace

std::string DescribeHelperCommandLine(std::string_view raw) {
  const std::vector<std::string_view> words = SplitWords(raw);
  if (words.empty()) return "?";
  std::string text = Shortened(words[0]);
  bool contentProcess = false;
  size_t kept = 0;
  for (size_t i = 1; i < words.size() && kept < kMaxKindWords; ++i) {
    const std::string_view word = words[i];
    if (word == "-contentproc") contentProcess = true;
    if (StartsWith(word, "--type=") || StartsWith(word, "--utility-sub-type=") ||
        word == "-contentproc" || word == "-isForBrowser") {
      text += ' ';
      text += Shortened(word);
      ++kept;
    }
  }
  // A Firefox child process names its kind ("tab", "rdd", "socket", ...) in its last word.
  if (contentProcess && words.size() > 2) {
    text += ' ';
    text += Shortened(words.back());
  }
  return text;
}

// Finds the mapping that holds the address, end exclusive, and turns the address into an offset in
// the mapped file: with start 0x1000 and file offset 0x200, address 0x1034 gives 0x234. The
// outputs are written only when the result is true.
bool LocateInMaps(std::string_view maps, uint64_t address, std::string* module, uint64_t* offset) {
  for (const MapsEntry& entry : ParseMapsEntries(maps)) {
    if (address < entry.start || address >= entry.end) continue;
    const std::string& path = entry.path;
    if (path.empty() || path[0] != '/') return false;  // anonymous, heap, stack, [vdso]
    std::string name = path.substr(path.rfind('/') + 1);
    // Linux appends this to the path of a mapped file that has since been removed, for example by
    // an update.
    const size_t deleted = name.find(" (deleted)");
    if (deleted != std::string::npos) name.resize(deleted);
    *module = name;
    *offset = address - entry.start + entry.offset;
    return true;
  }
  return false;
}

std::string FormatHelperCrash(const HelperCrash& crash) {
  char where[96];
  if (crash.module.empty()) {
    std::snprintf(where, sizeof where, "%016" PRIX64 " in ?", crash.rip);
  } else {
    std::snprintf(where, sizeof where, "%016" PRIX64 " in ", crash.rip);
  }
  std::string line = "Browser helper process " + std::to_string(crash.pid) + " (" +
                     crash.description + ") crashed: signal " + std::to_string(crash.signal) +
                     " at " + where;
  if (!crash.module.empty()) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%" PRIX64, crash.offset);
    // The name is joined as a string and not printed into the fixed array, so a long one is not
    // cut.
    line += crash.module + offset;
  }
  if (!crash.frames.empty()) line += "; frames: " + crash.frames;
  if (!crash.minidump.empty()) line += "; minidump " + crash.minidump;
  return line;
}

std::string DescribeProcess(pid_t pid) {
  return DescribeHelperCommandLine(ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline"));
}

HelperCrash ReadHelperCrash(pid_t pid, pid_t tid, int signal, uint64_t keptRip) {
  HelperCrash crash;
  crash.pid = pid;
  crash.signal = signal;
  user_regs_struct regs{};
  // A kept address takes precedence and makes the ptrace call unnecessary. Otherwise the thread
  // must be in a ptrace stop, or its registers cannot be read.
  if (keptRip != 0) {
    crash.rip = keptRip;
  } else if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
    crash.rip = regs.rip;
  }
  crash.description = DescribeProcess(pid);
  const std::string maps = ReadWholeFile("/proc/" + std::to_string(tid) + "/maps");
  if (!LocateInMaps(maps, crash.rip, &crash.module, &crash.offset)) crash.module.clear();
  return crash;
}
