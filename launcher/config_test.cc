/*
 * Runs Config::parse() on made-up command lines and compares the return value, the Config's
 * fields, both standard streams and the Logger's messages with exact expected values. A large
 * table covers most of the parsing, and separate tests check the usage layout, the log file and
 * the verbosity threshold. Parsing reports through Logger::instance(), so a test that looks at
 * messages builds its own local Logger before it parses and reads the lines back from that object.
 * The expected texts are spelled out here in full, so a change of wording in the parser has to be
 * repeated in this code.
 */
#include "launcher/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/fd_capture.h"
#include "testing/temp_dir.h"

namespace {

using Words = std::vector<const char*>;
using Lines = std::vector<std::string>;

const char kProgram[] = "/opt/ruvex/bin/ruvexlauncher";

// The usage text as the user sees it, for the program name |program|.
std::string Usage(const std::string& program = kProgram) {
  // Written out as a second copy instead of being taken from printUsage(), so that an accidental
  // change there shows up. Only the joined text matters; the literals may be split at different
  // places than in the parser.
  return "Usage: " + program +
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
         "  -bin  <binary>            The RuvexBinary, must be last argument followed by the "
         "Ruvex binary arguments\n"
         "  -profile <name>           Profile name, so we can use profile-specific workarounds\n"
         "  -backend <name>           Rendering backend (software or hardware), so we can use "
         "backend-specific workarounds\n"
         "  -connecttimeout <timeout> Timeout in ms before shutting down if no connection to the "
         "host could be established (default 5000, 0=infinite)\n"
         "  -crashdir <dir>           Write a minidump of every crash of the browser or its "
         "helpers to <dir>\n"
         "  -sanitizedumps            Keep only pointers and small numbers in the stacks of "
         "minidumps\n"
         "  -record <dir>             Record a video of the screen into <dir> while the browser "
         "runs\n"
         "  -recordfps <n>            Most frames a second of a recording (default 10)\n"
         "  -recordlimit <MiB>        Most MiB of video one launcher writes (default 1024)\n"
         "\n";
}

// These three messages are checked for in the order binary, host, port, and only the first that
// applies is written. That is why each failing row of the table expects exactly one of them,
// followed by the usage text.
const char kNoBinary[] = "No binary given, use \"-bin <binary> [ARGS, ... ]\"\n";
const char kNoHost[] = "No host given, use \"-host <host>\"\n";
const char kNoPort[] = "No port given, use \"-port <port>\"\n";

// Builds an argument vector as main() receives it: the program name first and a null pointer last.
// It copies pointers, not characters, so the strings behind |words| must outlive the result.
std::vector<const char*> Argv(const Words& words) {
  std::vector<const char*> argv{kProgram};
  argv.insert(argv.end(), words.begin(), words.end());
  argv.push_back(nullptr);
  return argv;
}

// Copies the messages out in index order, which the tests expect to be the order of logging, so
// whole lists can be compared at once.
Lines Captured(Logger& logger) {
  Lines lines;
  uint32_t count = logger.getMessageCount();
  for (uint32_t i = 0; i < count; ++i) lines.push_back(logger.getMessage(i));
  return lines;
}

struct ParseResult {
  bool ok = false;
  std::string out;
  std::string err;
};

// Runs parse() with both streams captured. The checks on the result are left to the callers, after
// the captures have finished, so that a failure report does not mix with the captured text.
ParseResult Parse(Config& config, const Words& words) {
  std::vector<const char*> argv = Argv(words);
  ParseResult r;
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  // The size less one leaves the closing null out of argc: for two words the vector holds four
  // pointers and argc is 3.
  r.ok = config.parse(static_cast<int>(argv.size() - 1), argv.data());
  r.err = err.finish();
  r.out = out.finish();
  return r;
}

// Compares every field of Config, one by one, because the class has no equality operator. A field
// added to Config must be added here too, or the table will not notice when parsing gets it wrong.
void ExpectSameFields(const Config& got, const Config& want) {
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.binary, want.binary);
  EXPECT_EQ(got.arguments, want.arguments);
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.display, want.display);
  EXPECT_EQ(got.logFile, want.logFile);
  EXPECT_EQ(got.profile, want.profile);
  EXPECT_EQ(got.backend, want.backend);
  EXPECT_EQ(got.console, want.console);
  EXPECT_EQ(got.noquit, want.noquit);
  EXPECT_EQ(got.verbosity, want.verbosity);
  // No option sets this field or quitOnDisconnect, so these two comparisons show that parsing
  // leaves their defaults alone.
  EXPECT_EQ(got.retryDelayMs, want.retryDelayMs);
  EXPECT_EQ(got.quitOnDisconnect, want.quitOnDisconnect);
  EXPECT_EQ(got.connectTimeoutMs, want.connectTimeoutMs);
  EXPECT_EQ(got.crashDir, want.crashDir);
  EXPECT_EQ(got.sanitizeDumps, want.sanitizeDumps);
  EXPECT_EQ(got.recordDir, want.recordDir);
  EXPECT_EQ(got.recordFps, want.recordFps);
  EXPECT_EQ(got.recordLimitMiB, want.recordLimitMiB);
}

// The fields every case below needs for a successful parse.
void Minimal(Config& c) {
  c.host = "h";
  c.port = 1;
  c.binary = "b";
}

// The newline belongs to the message. parse() strings such lines together into one warning, so
// several Unknown() results joined with + describe a single logged entry.
std::string Unknown(const std::string& word) {
  return "Unknown command line argument: " + word + "\n";
}

// One row of the table: the words given and everything that must be seen afterwards. Config cannot
// be copied, so a row does not hold the expected object but a function that turns a default Config
// into it.
struct Case {
  const char* name;
  Words words;
  bool ok;
  std::function<void(Config&)> fields;  // applied to a default Config to give the expected one
  std::string err;                      // the exact standard error text
  Lines captured;                       // the Logger's captured lines afterwards
  // Has a default because only the row that logs configuration lines to the console writes to
  // standard output; the other rows leave it out.
  std::string out = "";                 // the exact standard output text
};

TEST(Config, CommandLines) {
  const std::string usage = Usage();
  const Case cases[] = {
      {"no arguments", {}, false, [](Config&) {}, kNoBinary + usage, {}},
      {"minimal", {"-host", "h", "-port", "1", "-bin", "b"}, true, Minimal, "", {}},
      {"every option",
       {"-console",
        "-noquit",
        "-log",
        "/nonexistent-dir/ruvex.log",
        "-verbosity",
        "WARNING",
        "-display",
        ":5",
        "-id",
        "box1",
        "-host",
        "10.0.0.1",
        "-port",
        "4444",
        "-profile",
        "p1",
        "-backend",
        "software",
        "-connecttimeout",
        "250",
        "-crashdir",
        "/var/crash/ruvex",
        "-sanitizedumps",
        "-record",
        "/var/video",
        "-recordfps",
        "25",
        "-recordlimit",
        "300",
        "-bin",
        "/usr/bin/browser",
        "--flag",
        "x"},
       true,
       [](Config& c) {
         c.console = true;
         c.noquit = true;
         // The directory is not meant to exist. The row still expects success, an empty standard
         // error and no captured message, so an unusable log path must not disturb the start.
         c.logFile = "/nonexistent-dir/ruvex.log";
         c.verbosity = WARNING;
         c.display = ":5";
         c.id = "box1";
         c.host = "10.0.0.1";
         c.port = 4444;
         c.profile = "p1";
         c.backend = "software";
         c.connectTimeoutMs = 250;
         c.crashDir = "/var/crash/ruvex";
         c.sanitizeDumps = true;
         c.recordDir = "/var/video";
         c.recordFps = 25;
         c.recordLimitMiB = 300;
         c.binary = "/usr/bin/browser";
         // The word after -bin is the binary, and what follows is passed on unparsed and in order.
         c.arguments = {"--flag", "x"};
       },
       "",
       {}},
      {"recording frame rates beyond 1 to 60 are bounded, a negative limit is none",
       {"-recordfps", "0", "-recordlimit", "-5", "-host", "h", "-port", "1", "-bin", "b"},
       true,
       [](Config& c) {
         Minimal(c);
         // The rate is raised to the lower bound, max(1, 0) = 1, and the limit likewise, max(0,
         // -5) = 0. Neither value is rejected, so parsing succeeds without a message.
         c.recordFps = 1;
         c.recordLimitMiB = 0;
       },
       "",
       {}},
      {"a recording frame rate above 60",
       {"-recordfps", "1000", "-host", "h", "-port", "1", "-bin", "b"},
       true,
       [](Config& c) {
         Minimal(c);
         c.recordFps = 60;
       },
       "",
       {}},
      {"-bin as the last word",
       {"-host", "h", "-port", "1", "-bin"},
       false,
       [](Config& c) {
         // With no word after it, -bin cannot take a value and is reported as an unknown argument.
         // The binary stays empty, which then fails the check for required settings.
         c.host = "h";
         c.port = 1;
       },
       kNoBinary + usage,
       {"[WARNING] " + Unknown("-bin")}},
      {"words after the binary go to the browser",
       {"-host", "h", "-bin", "/usr/bin/b", "-port", "5", "-help", "", "-verbosity", "bogus"},
       false,
       [](Config& c) {
         c.host = "h";
         c.binary = "/usr/bin/b";
         // None of these words is interpreted: -help does not print the usage by itself, "bogus"
         // is not checked as a verbosity, and the empty word is kept. The port therefore stays 0,
         // and the missing port is what ends the run.
         c.arguments = {"-port", "5", "-help", "", "-verbosity", "bogus"};
       },
       kNoPort + usage,
       {}},
      {"a value beginning with a dash is a value",
       {"-host", "-port", "9000", "-bin", "b"},
       false,
       [](Config& c) {
         // -host takes the next word whatever it looks like, so "-port" becomes the host name.
         // "9000" is then left over as an unknown word, and since "-bin" after it starts with a
         // dash, only one word is skipped and -bin still works.
         c.host = "-port";
         c.binary = "b";
       },
       kNoPort + usage,
       {"[WARNING] " + Unknown("9000")}},
      {"unknown option skips its value",
       {"-foo", "bar", "-host", "h", "-port", "1", "-bin", "b"},
       true,
       Minimal,
       "",
       {"[WARNING] " + Unknown("-foo")}},
      {"unknown option before an option",
       {"-foo", "-host", "h", "-port", "1", "-bin", "b"},
       true,
       Minimal,
       "",
       {"[WARNING] " + Unknown("-foo")}},
      {"unknown arguments make one warning",
       {"-a", "-b", "x", "-HOST", "h", "-host=h", "--host", "h", "-hos", "h", "-host", "h", "-port",
        "1", "-bin", "b", "-c"},
       true,
       [](Config& c) {
         // An unknown word swallows its successor unless that starts with a dash. So "-a" and
         // "-host=h" are skipped alone, while "-b x", "-HOST h", "--host h" and "-hos h" go as
         // pairs. Names must match exactly, including case, and "-c" comes after the binary, so it
         // is an argument and not an unknown word.
         Minimal(c);
         c.arguments = {"-c"};
       },
       "",
       {"[WARNING] " + Unknown("-a") + Unknown("-b") + Unknown("-HOST") + Unknown("-host=h") +
        Unknown("--host") + Unknown("-hos")}},
      {"value option as the last word",
       {"-bin", "b", "-host", "h", "-port"},
       false,
       [](Config& c) {
         c.binary = "b";
         // The host and port options stand after the binary and so belong to the browser. Both
         // settings are missing, and the host is the one reported.
         c.arguments = {"-host", "h", "-port"};
       },
       kNoHost + usage,
       {}},
      {"value option as the last word, before -bin",
       {"-host", "h", "-port"},
       false,
       [](Config& c) { c.host = "h"; },
       kNoBinary + usage,
       {"[WARNING] " + Unknown("-port")}},
      {"repeated options overwrite",
       {"-host", "a", "-host", "h", "-port", "7", "-port", "1", "-id", "x", "-id", "", "-bin", "b"},
       true,
       Minimal,
       "",
       {}},
      {"empty binary",
       {"-host", "h", "-port", "1", "-bin", ""},
       false,
       [](Config& c) {
         // An empty value is taken like any other, but an empty binary counts as not given.
         c.host = "h";
         c.port = 1;
       },
       kNoBinary + usage,
       {}},
      {"host checked before port",
       {"-bin", "b"},
       false,
       [](Config& c) { c.binary = "b"; },
       kNoHost + usage,
       {}},
      {"port 70000 wraps to 4464",
       {"-host", "h", "-port", "70000", "-bin", "b"},
       true,
       [](Config& c) {
         Minimal(c);
         // The port keeps the low 16 bits: 70000 - 65536 = 4464.
         c.port = 4464;
       },
       "",
       {}},
      {"port -1 wraps to 65535",
       {"-host", "h", "-port", "-1", "-bin", "b"},
       true,
       [](Config& c) {
         Minimal(c);
         // -1 is accepted as the value despite its dash, and its low 16 bits are all set, which
         // gives 65535.
         c.port = 65535;
       },
       "",
       {}},
      {"port read like atoi",
       {"-host", "h", "-port", " \t+8080xyz", "-bin", "b"},
       true,
       [](Config& c) {
         Minimal(c);
         // Leading white space and the plus sign are accepted, and reading stops at the "x".
         c.port = 8080;
       },
       "",
       {}},
      {"port 65536 is 0",
       {"-host", "h", "-port", "65536", "-bin", "b"},
       false,
       [](Config& c) {
         // 65536 modulo 65536 is 0, the value that stands for no port, so the run ends as if -port
         // had been left out. The port is not set here because 0 is also the default.
         c.host = "h";
         c.binary = "b";
       },
       kNoPort + usage,
       {}},
      {"port abc is 0",
       {"-host", "h", "-port", "abc", "-bin", "b"},
       false,
       [](Config& c) {
         c.host = "h";
         c.binary = "b";
       },
       kNoPort + usage,
       {}},
      {"connect timeout 0",
       {"-connecttimeout", "0", "-host", "h", "-port", "1", "-bin", "b"},
       true,
       [](Config& c) {
         Minimal(c);
         // Unlike port 0, a timeout of 0 is a real setting and must replace the default of 5000
         // without failing the check.
         c.connectTimeoutMs = 0;
       },
       "",
       {}},
      {"negative connect timeout",
       {"-connecttimeout", "-20", "-host", "h", "-port", "1", "-bin", "b"},
       true,
       [](Config& c) {
         Minimal(c);
         // Kept as given rather than raised to 0; a negative timeout means never, as 0 does.
         c.connectTimeoutMs = -20;
       },
       "",
       {}},
      {"connect timeout is 32-bit, widened with its sign",
       {"-connecttimeout", "3000000000", "-host", "h", "-port", "1", "-bin", "b"},
       true,
       [](Config& c) {
         Minimal(c);
         // The number is cut to 32 bits before it is stored in the 64-bit field: 3000000000 -
         // 4294967296 = -1294967296. A huge timeout thus turns into a negative one.
         c.connectTimeoutMs = -1294967296;
       },
       "",
       {}},
      {"lower-case verbosity is invalid",
       {"-foo", "-host", "h", "-verbosity", "warning", "-port", "1"},
       false,
       [](Config& c) { c.host = "h"; },
       "Invalid verbosity\n" + usage,
       {}},
      {"help after an unknown argument",
       {"-foo", "x", "-verbosity", "FINEST", "-help", "-bin"},
       false,
       [](Config& c) { c.verbosity = FINEST; },
       usage,
       {}},
      {"configuration lines at FINE",
       {"-verbosity", "FINE", "-display", ":1", "-log", "", "-host", "h", "-port", "1", "-bin", "b",
        "arg"},
       true,
       [](Config& c) {
         // The captured lines of this row contain no -id line because the id is empty, and the
         // display does not appear since it is not among the settings that are logged.
         Minimal(c);
         c.verbosity = FINE;
         c.display = ":1";
         c.arguments = {"arg"};
       },
       "",
       {"[FINE]    Ruvexlauncher starting with the following configuration:", "[FINE]    \t-bin: b",
        "[FINE]    \t-host: h", "[FINE]    \t-port: 1"}},
      {"configuration lines at FINEST with an id",
       {"-verbosity", "FINEST", "-id", "box 7", "-host", "driver.local", "-port", "65535", "-bin",
        "/usr/bin/b"},
       true,
       [](Config& c) {
         c.verbosity = FINEST;
         c.id = "box 7";
         c.host = "driver.local";
         c.port = 65535;
         c.binary = "/usr/bin/b";
       },
       "",
       {"[FINE]    Ruvexlauncher starting with the following configuration:",
        "[FINE]    \t-id: box 7", "[FINE]    \t-bin: /usr/bin/b", "[FINE]    \t-host: driver.local",
        "[FINE]    \t-port: 65535"}},
      {"console: the warning comes before the check's message",
       {"-console", "-foo", "-host", "h"},
       false,
       [](Config& c) {
         // The standard error text has an empty line after the warning: the message ends in its
         // own newline and the console output adds another. The captured entry has only the first.
         c.console = true;
         c.host = "h";
       },
       "[WARNING] " + Unknown("-foo") + "\n" + kNoBinary + usage,
       {"[WARNING] " + Unknown("-foo")}},
      {"console: configuration lines on standard output",
       {"-console", "-verbosity", "FINE", "-host", "h", "-port", "1", "-bin", "b"},
       true,
       [](Config& c) {
         Minimal(c);
         c.console = true;
         // FINE lines go to standard output while the warning of the row before went to standard
         // error, hence the separate expected texts.
         c.verbosity = FINE;
       },
       "",
       {"[FINE]    Ruvexlauncher starting with the following configuration:", "[FINE]    \t-bin: b",
        "[FINE]    \t-host: h", "[FINE]    \t-port: 1"},
       "[FINE]    Ruvexlauncher starting with the following configuration:\n"
       "[FINE]    \t-bin: b\n[FINE]    \t-host: h\n[FINE]    \t-port: 1\n"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Logger for each row keeps messages and settings of earlier rows out of the
    // comparison. It must exist before Parse() runs.
    Logger logger(INFO, false);
    Config config;
    ParseResult r = Parse(config, c.words);
    // Starts from the defaults, so every field that a row does not mention is checked to be
    // unchanged.
    Config want;
    c.fields(want);
    EXPECT_EQ(r.ok, c.ok);
    ExpectSameFields(config, want);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Captured(logger), c.captured);
  }
}

// Checks the layout separately from the wording, since the copy in Usage() could carry the same
// misalignment. Index 27 must be a space and index 28 the first letter of the description; "
// -connecttimeout <timeout>" fills indexes 0 to 26 and so leaves room for just that one space.
TEST(Config, UsageDescriptionsStartInColumn29) {
  FdCapture err(STDERR_FILENO);
  Config::printUsage("prog");
  std::string text = err.finish();
  EXPECT_EQ(text, Usage("prog"));

  Lines lines;
  size_t start = 0;
  // |start| moves past each newline found and keeps its value when no more are found, so it equals
  // the text's size afterwards only if the last character was a newline.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text must end in a newline";
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "OPTIONS:");
  EXPECT_EQ(lines[21], "");
  for (size_t i = 3; i <= 20; ++i) {
    const std::string& line = lines[i];
    ASSERT_GT(line.size(), 28u) << line;
    EXPECT_EQ(line.compare(0, 3, "  -"), 0) << line;
    EXPECT_EQ(line[27], ' ') << line;
    EXPECT_NE(line[28], ' ') << line;
  }
}

TEST(Config, UsageKeepsTheProgramNameAsInvoked) {
  // Built by hand because Parse() puts kProgram first, and this test needs another program name.
  const char* argv[] = {"./relative/path/ruvexlauncher", "-help", nullptr};
  Logger logger(INFO, false);
  Config config;
  FdCapture err(STDERR_FILENO);
  EXPECT_FALSE(config.parse(2, argv));
  std::string text = err.finish();
  EXPECT_EQ(text, Usage("./relative/path/ruvexlauncher"));
}

// A directory per test for log files, removed with its files afterwards.
class ConfigLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(work_.ok()); }
  std::string ReadLog() const {
    std::string text;
    FILE* f = std::fopen(path().c_str(), "re");
    // A marker instead of an empty string, so that a log file that was never created can be told
    // from one that is empty.
    if (f == nullptr) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
  }
  std::string path() const { return work_.file("launcher.log"); }
  TempDir work_;
};

TEST_F(ConfigLogTest, WarningReachesTheLogFileEvenWhenACheckFails) {
  // Starts at SEVERE, which would hold the warning back. It gets through because parsing applies
  // the default verbosity INFO, and the log file, before it checks the required settings.
  Logger logger(SEVERE, false);
  Config config;
  // The string returned by path() lives until the end of this full statement, so the pointer stays
  // valid while Parse() runs.
  ParseResult r = Parse(config, {"-log", path().c_str(), "-foo", "-host", "h", "-port", "0"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, kNoBinary + Usage());
  EXPECT_EQ(ReadLog(), "[WARNING] " + Unknown("-foo") + "\n");
}

TEST_F(ConfigLogTest, ConfigurationLinesReachTheLogFile) {
  Logger logger(INFO, false);
  Config config;
  ParseResult r = Parse(config, {"-verbosity", "FINE", "-log", path().c_str(), "-x", "-id", "i",
                                 "-host", "h", "-port", "1", "-bin", "b"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.err, "");
  // The warning comes first although -verbosity and -log precede -x: unknown words are collected
  // and logged once, after the Logger has been configured and before the configuration lines.
  EXPECT_EQ(ReadLog(), "[WARNING] " + Unknown("-x") +
                           "\n"
                           "[FINE]    Ruvexlauncher starting with the following configuration:\n"
                           "[FINE]    \t-id: i\n"
                           "[FINE]    \t-bin: b\n"
                           "[FINE]    \t-host: h\n"
                           "[FINE]    \t-port: 1\n");
}

// -help and an invalid -verbosity end parsing before the Logger is configured: it keeps the
// settings it had, and the unknown arguments seen so far are never logged.
TEST_F(ConfigLogTest, EarlyEndLeavesTheLoggerAlone) {
  // Kept in a named string because the word lists below hold pointers into it for the whole test.
  const std::string log = path();
  const std::vector<Words> lines = {
      {"-foo", "-log", log.c_str(), "-verbosity", "FINEST", "-help", "-host", "h"},
      {"-foo", "-log", log.c_str(), "-verbosity", "INFO", "-verbosity", "Fine", "-port", "1"},
  };
  for (const Words& words : lines) {
    SCOPED_TRACE(words.back());
    // Chosen to differ from what the command lines ask for: threshold SEVERE instead of FINEST or
    // INFO, console on instead of off, and no log file. Any setting that slipped through would
    // change one of the checks below.
    Logger logger(SEVERE, true);
    Config config;
    ParseResult r = Parse(config, words);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(logger.getMessageCount(), 0u);

    FdCapture err(STDERR_FILENO);
    // Would be printed and captured if either -verbosity had reached the Logger.
    logger.log(WARNING, "still below the threshold");
    logger.log(SEVERE, "console still on");
    std::string errText = err.finish();
    EXPECT_EQ(errText, "[SEVERE]  console still on\n");
    EXPECT_EQ(Captured(logger), Lines{"[SEVERE]  console still on"});
    // Read after the two log() calls, so it also shows that later messages do not go to the file
    // named by -log.
    EXPECT_EQ(ReadLog(), "<missing>");
  }
}

// Parses each level name, then logs one message at each level and expects those at or above the
// threshold. The Logger starts at INFO, so the rows show the threshold being lowered as well as
// raised.
TEST(Config, VerbosityBecomesTheThreshold) {
  struct Case {
    const char* name;
    int32_t level;
    Lines passed;
  };
  const Case cases[] = {
      {"FINEST",
       FINEST,
       {"[FINEST]  0", "[FINE]    1", "[INFO]    2", "[WARNING] 3", "[SEVERE]  4"}},
      {"FINE", FINE, {"[FINE]    1", "[INFO]    2", "[WARNING] 3", "[SEVERE]  4"}},
      {"INFO", INFO, {"[INFO]    2", "[WARNING] 3", "[SEVERE]  4"}},
      {"WARNING", WARNING, {"[WARNING] 3", "[SEVERE]  4"}},
      {"SEVERE", SEVERE, {"[SEVERE]  4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logger logger(INFO, true);
    Config config;
    ParseResult r = Parse(config, {"-verbosity", c.name, "-host", "h", "-port", "1", "-bin", "b"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(config.verbosity, c.level);
    logger.clearMessages();  // the configuration lines, when they passed
    // Relies on the levels being consecutive from FINEST = 0 to SEVERE = 4; the message is the
    // level's own number, as the expected lines show.
    for (int32_t level = FINEST; level <= SEVERE; ++level) logger.log(level, IntToString(level));
    EXPECT_EQ(Captured(logger), c.passed);
  }
}

}  // namespace
