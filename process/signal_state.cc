/*
 * Works out from the masks in /proc whether a signal would end a process, and reads its tracer,
 * innermost pid, state, parent and start time. Reading functions load the text into a stack buffer
 * and pass it to a parser that does no I/O. The stat text is split by position, the status text
 * searched by field name. Nothing is kept between calls, so a result is a snapshot that may
 * already be outdated. SignalEndsProcess does not consult the pid namespace checks; combining them
 * is left to the caller.
 */
#include "process/signal_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/read_file.h"

namespace {

// The non-negative decimal number that is the whole of |text|; -1 when it is not one.
long DecimalOf(std::string_view text) {
  if (text.empty()) return -1;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The value of the line that starts with |name| (as "\nName:"), or empty when there is none.
std::string_view FieldOf(std::string_view status, std::string_view name) {
  size_t at = 0;
  for (;;) {
    at = status.find(name, at);
    if (at == std::string_view::npos) return {};
    // A hit counts only as a whole name at a line start: searching for "Pid" passes over "PPid:"
    // and "TracerPid:".
    if ((at == 0 || status[at - 1] == '\n') && status.size() > at + name.size() &&
        status[at + name.size()] == ':') {
      break;
    }
    at += name.size();
  }
  // The value keeps the tab after the colon, so callers trim it before DecimalOf, which rejects
  // blanks.
  at += name.size() + 1;
  size_t end = status.find('\n', at);
  if (end == std::string_view::npos) end = status.size();
  return status.substr(at, end - at);
}

// Reports failure apart from the number, since a 64-bit mask has no spare value to mean an error;
// |value| is then left untouched.
bool ParseDecimal(std::string_view field, uint64_t* value) {
  if (field.empty()) return false;
  uint64_t result = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = result;
  return true;
}

// The fields of a stat text from the state (field 3) on, up to field |last|: the command (field
// 2) may hold blanks and parentheses, so they are counted from the last ')'. fields[0] is field
// 3. False when there are fewer.
bool StatFields(std::string_view stat, int last, std::vector<std::string_view>* fields) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);
  fields->clear();
  // Field n lands at index n - 3, so |last| = 22 collects 20 fields, the last at index 19. The
  // views point into |stat| and must not outlive its buffer.
  while (static_cast<int>(fields->size()) < last - 2) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) return false;
    size_t end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    fields->push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return true;
}

constexpr size_t kStatusSize = 4096;

}  // namespace

bool ParseSignalMasks(std::string_view stat, SignalMasks* masks) {
  constexpr int kBlocked = 32;  // fields counted from 1 = pid
  constexpr int kCaught = 34;
  std::vector<std::string_view> fields;
  if (!StatFields(stat, kCaught, &fields)) return false;
  // Filled first and copied at the end, so |masks| keeps its old content when a field fails to
  // parse.
  SignalMasks parsed;
  if (!ParseDecimal(fields[kBlocked - 3], &parsed.blocked) ||
      !ParseDecimal(fields[kBlocked - 2], &parsed.ignored) ||
      !ParseDecimal(fields[kBlocked - 1], &parsed.caught)) {
    return false;
  }
  *masks = parsed;
  return true;
}

bool ReadSignalMasks(pid_t tid, SignalMasks* masks) {
  char text[1024];
  const ssize_t length = ReadSmallFile("/proc/" + std::to_string(tid) + "/stat", text, sizeof text);
  if (length <= 0) return false;
  return ParseSignalMasks(std::string_view(text, static_cast<size_t>(length)), masks);
}

// A positive si_code marks a signal raised by the kernel; kill, tgkill and sigqueue give zero or
// negative codes.
bool IsForcedFault(int signal, int siCode) {
  if (siCode <= 0) return false;
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

bool DefaultEndsProcess(int signal) {
  switch (signal) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return signal > 0 && signal < NSIG;
  }
}

bool SignalEndsProcess(int signal, int siCode, const SignalMasks& masks) {
  if (signal <= 0 || signal > 64) return false;
  // Signal n is bit n - 1: SIGSEGV, 11, tests 1 << 10 = 0x400.
  const uint64_t bit = uint64_t{1} << (signal - 1);
  const bool forced = IsForcedFault(signal, siCode);
  // A caught signal normally runs its handler. When a fault strikes while its signal is blocked,
  // the kernel restores the default action and the process dies.
  if ((masks.caught & bit) != 0) return forced && (masks.blocked & bit) != 0;
  // Ignoring does not help against a real fault, but a SIGSEGV sent with kill is dropped.
  if ((masks.ignored & bit) != 0) return forced;
  return DefaultEndsProcess(signal);
}

long InnermostPid(std::string_view status) {
  std::string_view field = FieldOf(status, "NSpid");
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
  // NSpid lists the outermost namespace first, so "4021 7 1" yields 1. A missing line yields -1.
  const size_t last = field.find_last_of(" \t");
  if (last != std::string_view::npos) field.remove_prefix(last + 1);
  return DecimalOf(field);
}

bool IsPidNamespaceInit(pid_t tgid) {
  char text[kStatusSize];
  const ssize_t length =
      ReadSmallFile("/proc/" + std::to_string(tgid) + "/status", text, sizeof text);
  if (length <= 0) return false;
  return InnermostPid(std::string_view(text, static_cast<size_t>(length))) == 1;
}

bool IsSentFromItsOwnPidNamespace(const siginfo_t& info) {
  const bool sent = info.si_code == SI_USER || info.si_code == SI_TKILL || info.si_code == SI_QUEUE;
  // The kernel gives si_pid as the receiver's namespace numbers it, and 0 for a sender that has no
  // number there.
  return sent && info.si_pid > 0;
}

long TracerOfStatus(std::string_view status) {
  std::string_view field = FieldOf(status, "TracerPid");
  while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
  return DecimalOf(field);
}

pid_t TracerOf(pid_t tid) {
  char text[kStatusSize];
  const ssize_t length =
      ReadSmallFile("/proc/" + std::to_string(tid) + "/status", text, sizeof text);
  // -1 means unknown, whereas 0 means that no tracer is attached.
  if (length <= 0) return -1;
  return static_cast<pid_t>(TracerOfStatus(std::string_view(text, static_cast<size_t>(length))));
}

bool ParseProcStat(std::string_view stat, ProcStat* out) {
  constexpr int kStartTime = 22;  // fields counted from 1 = pid
  std::vector<std::string_view> fields;
  uint64_t parent = 0;
  uint64_t startTime = 0;
  if (!StatFields(stat, kStartTime, &fields) || fields[0].empty() ||
      !ParseDecimal(fields[1], &parent) || !ParseDecimal(fields[kStartTime - 3], &startTime)) {
    return false;
  }
  // Reached only once the fields have parsed, so a failure leaves |out| unchanged.
  out->state = fields[0][0];
  out->parent = static_cast<pid_t>(parent);
  out->startTime = startTime;
  return true;
}

bool ReadProcStat(pid_t pid, ProcStat* out) {
  char text[1024];
  const ssize_t length = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", text, sizeof text);
  if (length <= 0) return false;
  return ParseProcStat(std::string_view(text, static_cast<size_t>(length)), out);
}
