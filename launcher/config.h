#ifndef LAUNCHER_CONFIG_H_
#define LAUNCHER_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "logging/logger.h"

// The launcher's settings, taken from the command line alone. main() builds one Config, fills it
// with parse() and then only reads it for the rest of the run. An empty string (or port 0)
// means the setting was not given.
class Config {
 public:
  Config() = default;
  virtual ~Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Parses argv (argv[0] is the program name). Returns true when the launcher may start; false
  // after -help, an invalid -verbosity or a missing required setting (the message and the usage
  // text have then been written to standard error). Configures the Logger on the way.
  bool parse(int argc, const char* const* argv);

  // Writes the usage text for |programName| to standard error.
  static void printUsage(const char* programName);

  std::string host;
  uint16_t port = 0;
  std::string binary;
  std::vector<std::string> arguments;
  std::string id;
  std::string display;
  std::string logFile;
  std::string profile;
  std::string backend;
  std::string crashDir;           // where minidumps of crashes go; empty: none are written
  bool sanitizeDumps = false;     // minidumps keep only pointers and small numbers in their stacks
  std::string recordDir;          // where videos of the screen go; empty: none are recorded
  int32_t recordFps = 10;         // most frames a second of a recording, 1 to 60
  int64_t recordLimitMiB = 1024;  // most MiB of video over all recordings
  bool console = false;
  bool noquit = false;
  int32_t verbosity = INFO;
  int64_t retryDelayMs = 1000;      // pause before each connection attempt; no option
  bool quitOnDisconnect = true;     // the runner ends when receiving fails; no option
  int64_t connectTimeoutMs = 5000;  // 0 (or negative) means never
};

#endif  // LAUNCHER_CONFIG_H_
