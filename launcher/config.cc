#include "launcher/config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/write_all.h"

namespace {

// Writes all of |text| to standard error; errors are ignored.
void WriteStderr(const std::string& text) { WriteAll(STDERR_FILENO, text); }

// The number at the start of |text| as atoi() reads it: leading white space and a sign are
// accepted, conversion stops at the first non-digit, no digits give 0. Unlike atoi() the result
// of an out-of-range number is defined: strtol() saturates and the value is then cut to 32 bits,
// which is what atoi() does with glibc.
int32_t AtoiLike(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  return static_cast<int32_t>(value);
}

bool VerbosityByName(const char* name, int32_t* level) {
  struct Entry {
    const char* name;
    int32_t level;
  };
  static const Entry kLevels[] = {
      {"FINEST", FINEST}, {"FINE", FINE}, {"INFO", INFO}, {"WARNING", WARNING}, {"SEVERE", SEVERE},
  };
  for (const Entry& e : kLevels) {
    if (std::strcmp(name, e.name) == 0) {
      *level = e.level;
      return true;
    }
  }
  return false;
}

// Sets the switch that |word| names (an option without a value); false for any other word.
bool TakeSwitch(Config* config, const std::string& word) {
  if (word == "-console") {
    config->console = true;
  } else if (word == "-noquit") {
    config->noquit = true;
  } else if (word == "-sanitizedumps") {
    config->sanitizeDumps = true;
  } else {
    return false;
  }
  return true;
}

// What a word that takes a value did with the value.
enum class ValueOption {
  kUnknown,       // not an option that takes a value
  kTaken,         // the setting holds the value
  kBinary,        // -bin: the words after the value belong to the browser
  kBadVerbosity,  // -verbosity with a name that is no level
};

ValueOption TakeValueOption(Config* config, const std::string& word, const char* value) {
  if (word == "-log") {
    config->logFile = value;
  } else if (word == "-verbosity") {
    if (!VerbosityByName(value, &config->verbosity)) return ValueOption::kBadVerbosity;
  } else if (word == "-display") {
    config->display = value;
  } else if (word == "-id") {
    config->id = value;
  } else if (word == "-host") {
    config->host = value;
  } else if (word == "-port") {
    // Kept modulo 65536, as a 16-bit port field receives it.
    config->port = static_cast<uint16_t>(static_cast<uint32_t>(AtoiLike(value)));
  } else if (word == "-profile") {
    config->profile = value;
  } else if (word == "-backend") {
    config->backend = value;
  } else if (word == "-connecttimeout") {
    config->connectTimeoutMs = AtoiLike(value);
  } else if (word == "-crashdir") {
    config->crashDir = value;
  } else if (word == "-record") {
    config->recordDir = value;
  } else if (word == "-recordfps") {
    config->recordFps = std::min<int32_t>(60, std::max<int32_t>(1, AtoiLike(value)));
  } else if (word == "-recordlimit") {
    config->recordLimitMiB = std::max<int64_t>(0, AtoiLike(value));
  } else if (word == "-bin") {
    config->binary = value;
    return ValueOption::kBinary;
  } else {
    return ValueOption::kUnknown;
  }
  return ValueOption::kTaken;
}

// The message for the first required setting that is missing, or null when all are given.
const char* MissingSetting(const Config& config) {
  if (config.binary.empty()) return "No binary given, use \"-bin <binary> [ARGS, ... ]\"\n";
  if (config.host.empty()) return "No host given, use \"-host <host>\"\n";
  if (config.port == 0) return "No port given, use \"-port <port>\"\n";
  return nullptr;
}

// Configures the Logger with the parsed settings and logs the unknown arguments. Returns whether
// the launcher may start; when a required setting is missing, writes why and the usage text.
bool Settle(const Config& config, const char* programName, const std::string& unknown) {
  Logger* logger = Logger::instance();
  logger->setVerbosity(config.verbosity);
  logger->setConsole(config.console);
  logger->setLogFile(config.logFile);
  if (!unknown.empty()) logger->log(WARNING, unknown);

  const char* missing = MissingSetting(config);
  if (missing != nullptr) {
    WriteStderr(missing);
    Config::printUsage(programName);
    return false;
  }

  logger->log(FINE, "Ruvexlauncher starting with the following configuration:");
  if (!config.id.empty()) logger->log(FINE, "\t-id: " + config.id);
  logger->log(FINE, "\t-bin: " + config.binary);
  logger->log(FINE, "\t-host: " + config.host);
  logger->log(FINE, "\t-port: " + IntToString(config.port));
  return true;
}

}  // namespace

bool Config::parse(int argc, const char* const* argv) {
  const char* programName = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
  std::string unknown;

  int i = 1;
  while (i < argc) {
    const std::string word = argv[i];
    const bool hasValue = i + 1 < argc;
    const char* value = hasValue ? argv[i + 1] : nullptr;

    if (word == "-help") {
      printUsage(programName);
      return false;
    }
    if (TakeSwitch(this, word)) {
      ++i;
      continue;
    }
    const ValueOption option =
        hasValue ? TakeValueOption(this, word, value) : ValueOption::kUnknown;
    if (option == ValueOption::kBadVerbosity) {
      WriteStderr("Invalid verbosity\n");
      printUsage(programName);
      return false;
    }
    if (option == ValueOption::kBinary) {
      // Everything after the path belongs to the browser, launcher-like options included.
      for (int j = i + 2; j < argc; ++j) arguments.push_back(argv[j]);
      break;
    }
    if (option == ValueOption::kTaken) {
      i += 2;
      continue;
    }

    // An unknown word, or a value option with nothing after it. A following word that does not
    // look like an option is taken to be the unknown option's value.
    unknown += "Unknown command line argument: " + word + "\n";
    i += hasValue && value[0] != '-' ? 2 : 1;
  }

  return Settle(*this, programName, unknown);
}

void Config::printUsage(const char* programName) {
  std::string text = "Usage: ";
  text += programName != nullptr ? programName : "";
  text +=
      " [OPTIONS] -host <host> -port <port> -bin <binary> [ARGS, ...]\n"
      "\n"
      "OPTIONS:\n"
      "  -help                     Show this help message\n"
      "  -console                  Log to console\n"
      "  -log <file>               Log to file\n"
      "  -verbosity <V>            Log verbosity, must be one of FINEST, FINE, INFO, WARNING, "
      "SEVERE. (default: INFO)\n"
      "  -display <D>              (UNIX) Set X11 display string (default: using the DISPLAY "
      "environment variable)\n"
      "  -id   <id>                Set identifier for this instance of the RuvexLauncher "
      "(default: hostname + <port>)\n"
      "  -host <host>              RuvexDriver host\n"
      "  -port <port>              RuvexDriver port\n"
      "  -noquit                   Do not quit Ruvex when shutting down the launcher.\n"
      "  -bin  <binary>            The RuvexBinary, must be last argument followed by the Ruvex "
      "binary arguments\n"
      "  -profile <name>           Profile name, so we can use profile-specific workarounds\n"
      "  -backend <name>           Rendering backend (software or hardware), so we can use "
      "backend-specific workarounds\n"
      "  -connecttimeout <timeout> Timeout in ms before shutting down if no connection to the "
      "host could be established (default 5000, 0=infinite)\n"
      "  -crashdir <dir>           Write a minidump of every crash of the browser or its helpers "
      "to <dir>\n"
      "  -sanitizedumps            Keep only pointers and small numbers in the stacks of "
      "minidumps\n"
      "  -record <dir>             Record a video of the screen into <dir> while the browser runs\n"
      "  -recordfps <n>            Most frames a second of a recording (default 10)\n"
      "  -recordlimit <MiB>        Most MiB of video one launcher writes (default 1024)\n"
      "\n";
  WriteStderr(text);
}
