#ifndef PROBE_PROBE_OPTIONS_H_
#define PROBE_PROBE_OPTIONS_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// One REQUEST word of the probe's command line.
struct ProbeStep {
  enum Kind { kHandshake, kStart, kStatus, kStop, kScreenshot, kSleep, kQuit };

  Kind kind = kHandshake;
  std::string word;           // as given, for the printed blocks and messages
  bool hasProcessId = false;  // status:PID
  int32_t processId = 0;
  std::vector<std::string> knownMd5s;  // screenshot:MD5,...
  bool hasTimeout = false;             // screenshot...@MS
  int32_t timeoutMs = 0;
  int32_t sleepMs = 0;  // sleep:MS
};

// The probe's command line: ruvexprobe [-port N] [-waitms MS] [-out DIR] REQUEST...
struct ProbeOptions {
  uint16_t port = 0;       // 0: any free port
  int64_t waitMs = 30000;  // how long to wait for the launcher; 0: for ever
  std::string outDir = ".";
  bool help = false;
  std::vector<ProbeStep> steps;
};

// Parses one REQUEST word; false with a one-line |error| when it is not one.
bool ParseProbeStep(const std::string& word, ProbeStep* step, std::string* error);

// Parses argv (argv[0] is the program name). False with a one-line |error| on a bad command
// line; -help sets |help| and stops parsing.
bool ParseProbeCommandLine(int argc, const char* const* argv, ProbeOptions* options,
                           std::string* error);

void PrintProbeUsage(std::ostream& out);

#endif  // PROBE_PROBE_OPTIONS_H_
