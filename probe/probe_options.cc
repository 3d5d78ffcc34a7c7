/*
 * Turns the command line into ProbeOptions. ParseProbeCommandLine goes through the words from left
 * to right, hands the value of -port, -waitms or -out to ParseOptionValue and gives every other
 * word but -help to ParseProbeStep. The numbers all pass through ParseNumber with the range that
 * the caller allows. The first bad word ends the parse with an error, and the options may then be
 * partly filled.
 */
#include "probe/probe_options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

// Whole decimal number in [min, max]; no sign for non-negative ranges, no blanks.
bool ParseNumber(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  // strtoll would skip a leading space, accept a plus sign and return 0 for an empty string, so
  // these are turned away first.
  if (text.empty() || text[0] == ' ' || text[0] == '+') return false;
  // strtoll sets errno on overflow but does not clear it, so an older error would look like one of
  // this call.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  // The whole text must have been used: "7x" stops at the x and fails. The range is checked apart
  // from overflow, as 99999999999 fits a long long but not the int32_t that ParseInt32 asks for.
  if (errno != 0 || end != text.c_str() + text.size() || parsed < min || parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

bool ParseInt32(const std::string& text, int32_t* value) {
  int64_t parsed = 0;
  if (!ParseNumber(text, 0, std::numeric_limits<int32_t>::max(), &parsed)) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

bool ParseScreenshot(const std::string& rest, ProbeStep* step) {
  // rest is what follows "screenshot": empty, ":MD5,...", "@MS" or ":MD5,...@MS".
  std::string digests = rest;
  // The timeout is cut off first: ":0xa,0xb@900" gives 900 and leaves ":0xa,0xb" for the loop. A
  // second '@' ends up in the number and makes it fail.
  size_t at = rest.find('@');
  if (at != std::string::npos) {
    if (!ParseInt32(rest.substr(at + 1), &step->timeoutMs)) return false;
    step->hasTimeout = true;
    digests = rest.substr(0, at);
  }
  if (digests.empty()) return true;
  // Also rejects "screenshots", whose rest is "s".
  if (digests[0] != ':') return false;
  size_t begin = 1;
  for (;;) {
    size_t comma = digests.find(',', begin);
    std::string digest =
        digests.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    // Catches ":" alone, two commas in a row and a trailing comma. For ":0xa," begin equals the
    // length of the string, where substr() still returns an empty string. The form of a digest is
    // not checked.
    if (digest.empty()) return false;
    step->knownMd5s.push_back(digest);
    if (comma == std::string::npos) return true;
    begin = comma + 1;
  }
}

}  // namespace

bool ParseProbeStep(const std::string& word, ProbeStep* step, std::string* error) {
  *step = ProbeStep();
  step->word = word;
  bool ok = true;
  if (word == "handshake") {
    step->kind = ProbeStep::kHandshake;
  } else if (word == "start") {
    step->kind = ProbeStep::kStart;
  } else if (word == "stop") {
    step->kind = ProbeStep::kStop;
  } else if (word == "quit") {
    step->kind = ProbeStep::kQuit;
  } else if (word == "status") {
    // The exact word comes before the prefix test, so that "status" needs no number while
    // "status:" without one is an error.
    step->kind = ProbeStep::kStatus;
  } else if (word.rfind("status:", 0) == 0) {
    step->kind = ProbeStep::kStatus;
    step->hasProcessId = true;
    ok = ParseInt32(word.substr(7), &step->processId);
  } else if (word.rfind("sleep:", 0) == 0) {
    step->kind = ProbeStep::kSleep;
    ok = ParseInt32(word.substr(6), &step->sleepMs);
  } else if (word.rfind("screenshot", 0) == 0) {
    step->kind = ProbeStep::kScreenshot;
    ok = ParseScreenshot(word.substr(10), step);
  } else {
    ok = false;
  }
  if (!ok) *error = "bad request word: " + word;
  return ok;
}

namespace {

// The value of -port, -waitms or -out (|word|) into |options|.
bool ParseOptionValue(const std::string& word, const std::string& value, ProbeOptions* options,
                      std::string* error) {
  int64_t number = 0;
  if (word == "-out") {
    if (value.empty()) {
      *error = "empty directory after -out";
      return false;
    }
    options->outDir = value;
  } else if (word == "-port") {
    if (!ParseNumber(value, 0, 65535, &number)) {
      *error = "bad port: " + value;
      return false;
    }
    options->port = static_cast<uint16_t>(number);
  } else {
    // Reached for any word but -out and -port, so the caller must pass no others than the three it
    // tests for.
    if (!ParseNumber(value, 0, std::numeric_limits<int64_t>::max(), &number)) {
      *error = "bad -waitms value: " + value;
      return false;
    }
    options->waitMs = number;
  }
  return true;
}

}  // namespace

bool ParseProbeCommandLine(int argc, const char* const* argv, ProbeOptions* options,
                           std::string* error) {
  *options = ProbeOptions();
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // Counts only once it is reached: "-help bogus" prints the help, "bogus -help" is an error. It
    // also needs no request.
    if (word == "-help") {
      options->help = true;
      return true;
    }
    if (word == "-port" || word == "-waitms" || word == "-out") {
      if (i + 1 >= argc) {
        *error = "missing value after " + word;
        return false;
      }
      // The next word is taken as the value whatever it looks like: "-out -help" names a
      // directory.
      if (!ParseOptionValue(word, argv[++i], options, error)) return false;
      continue;
    }
    ProbeStep step;
    if (!ParseProbeStep(word, &step, error)) return false;
    options->steps.push_back(step);
  }
  if (options->steps.empty()) {
    *error = "no REQUEST given";
    return false;
  }
  return true;
}

void PrintProbeUsage(std::ostream& out) {
  // The defaults in this text repeat the initial values in ProbeOptions and have to be changed
  // together with them.
  out << "Usage: ruvexprobe [-port N] [-waitms MS] [-out DIR] REQUEST...\n"
         "Plays the driver: listens on a port, waits for the launcher to connect, sends the\n"
         "requests in order and prints every answer.\n"
         "  -port N       port to listen on (default 0: any free port, printed first)\n"
         "  -waitms MS    how long to wait for the launcher (default 30000, 0: for ever)\n"
         "  -out DIR      where screenshots and crash logs are written (default .)\n"
         "  -help         print this text\n"
         "REQUEST is one of:\n"
         "  handshake, start, stop, quit\n"
         "  status, status:PID\n"
         "  screenshot, screenshot:MD5[,MD5...], screenshot@MS, screenshot:MD5[,MD5...]@MS\n"
         "  sleep:MS      pause without a request\n";
}
