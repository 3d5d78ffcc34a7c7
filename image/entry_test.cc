// The image's entry script on this machine: settings that must be refused with one line and
// exit code 2, and, laid out as it is installed with a stand-in launcher beside it, the Xvfb it
// starts and the launcher command line it builds from the environment.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/browser_args.h"
#include "testing/process_tree.h"
#include "testing/subprocess.h"

namespace {

const char kEntry[] = RUVEX_ENTRY_SCRIPT;
const char kFirefoxPrefs[] = RUVEX_FIREFOX_PREFS_PATH;
const char kBrowserArgs[] = RUVEX_BROWSER_ARGS_PATH;

// Runs |script| with nothing in its environment but PATH and |env|.
bool RunWithEnv(Subprocess* process, const std::string& script,
                const std::vector<std::string>& env) {
  // env takes NAME=value words up to the first word without an equals sign, which it runs as the
  // command, so the settings must stand before /bin/bash. Naming bash here also means that the
  // script file needs no execute bit.
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back("/bin/bash");
  argv.push_back(script);
  return process->start(argv);
}

// A newline ends a line instead of opening another, so "a\nb\n" gives two lines and an empty text
// gives none, while a blank line in the middle is kept as an empty string. The tests for exactly
// one line of stderr rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// The brackets keep empty words and words with spaces apart in failure messages: "-id" and an
// empty word print as "[-id] [] ".
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += "[" + word + "] ";
  return text;
}

// The name becomes part of the test's name, so it must be unique in the table and hold just
// letters, digits and underscores.
struct RefusedCase {
  const char* name;
  std::vector<std::string> env;
  const char* named;  // the variable the one line must name
};

// GoogleTest finds this overload by the argument's type and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

const char kHost[] = "RUVEX_DRIVER_HOST=127.0.0.1";
const char kPort[] = "RUVEX_DRIVER_PORT=4444";

// Cases about other settings supply a valid host and port, so that a missing address cannot be the
// reason for the refusal. The numeric limits are crossed on purpose: 65536 is one more than the
// largest port, and 9999999999 is above 4294967295. With no address at all, the one line must name
// both variables together.
const RefusedCase kRefused[] = {
    {"no_address", {}, "RUVEX_DRIVER_HOST and RUVEX_DRIVER_PORT"},
    {"no_port", {kHost}, "RUVEX_DRIVER_PORT"},
    {"empty_port", {kHost, "RUVEX_DRIVER_PORT="}, "RUVEX_DRIVER_PORT"},
    {"no_host", {kPort}, "RUVEX_DRIVER_HOST"},
    {"port_not_a_number", {kHost, "RUVEX_DRIVER_PORT=http"}, "RUVEX_DRIVER_PORT"},
    {"port_with_suffix", {kHost, "RUVEX_DRIVER_PORT=8080x"}, "RUVEX_DRIVER_PORT"},
    {"port_zero", {kHost, "RUVEX_DRIVER_PORT=0"}, "RUVEX_DRIVER_PORT"},
    {"port_too_large", {kHost, "RUVEX_DRIVER_PORT=65536"}, "RUVEX_DRIVER_PORT"},
    {"screen_without_depth", {kHost, kPort, "RUVEX_SCREEN=1920x1080"}, "RUVEX_SCREEN"},
    {"screen_zero_width", {kHost, kPort, "RUVEX_SCREEN=0x1080x24"}, "RUVEX_SCREEN"},
    {"unknown_browser", {kHost, kPort, "RUVEX_BROWSER=netsurf"}, "RUVEX_BROWSER"},
    {"timeout_with_unit", {kHost, kPort, "RUVEX_CONNECT_TIMEOUT=5s"}, "RUVEX_CONNECT_TIMEOUT"},
    {"timeout_beyond_32_bits",
     {kHost, kPort, "RUVEX_CONNECT_TIMEOUT=9999999999"},
     "RUVEX_CONNECT_TIMEOUT"},
    {"sanitize_dumps_not_a_switch",
     {kHost, kPort, "RUVEX_SANITIZE_DUMPS=yes"},
     "RUVEX_SANITIZE_DUMPS"},
    {"verbosity_in_lower_case", {kHost, kPort, "RUVEX_VERBOSITY=fine"}, "RUVEX_VERBOSITY"},
};

class EntryRefusesTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(EntryRefusesTest, OneLineNamingTheSettingAndExitCode2) {
  Subprocess entry;
  ASSERT_TRUE(RunWithEnv(&entry, kEntry, GetParam().env)) << entry.error();
  ASSERT_TRUE(entry.waitForExit(20000));
  EXPECT_EQ(entry.exitCode(), 2) << entry.stderrText();
  const std::vector<std::string> lines = Lines(entry.stderrText());
  // Fatal, because the checks below index lines[0].
  ASSERT_EQ(lines.size(), 1u) << entry.stderrText();
  // rfind with position 0 can match at the very start alone, which makes it a prefix test.
  EXPECT_EQ(lines[0].rfind("ruvexlauncher entry: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().named), std::string::npos) << lines[0];
  EXPECT_EQ(entry.stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(Settings, EntryRefusesTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A stand-in for ruvexlauncher that writes its arguments, one per line, to $ARGS_OUT.
const char kFakeLauncher[] = R"sh(#!/bin/bash
printf '%s\n' "$@" >"$ARGS_OUT.part"
mv "$ARGS_OUT.part" "$ARGS_OUT"
)sh";

// browserBin decides whether the case is skipped and is also the word expected after -bin. The
// screen is looked for in Xvfb's command line and split into the width and height that the
// browser's arguments must carry.
struct LaunchCase {
  const char* name;
  std::vector<std::string> env;
  const char* browserBin;
  std::vector<std::string> options;  // expected before -bin, after -display :N
  const char* screen;
  const char* url;
};

void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

// The options are compared as a whole list, so their order here is the order on the command line.
// The port 04444 must arrive as 4444, and RUVEX_SANITIZE_DUMPS=1 must become a flag without a
// value. The first case pins what is used when nothing but the address is set.
const LaunchCase kLaunches[] = {
    {"defaults",
     {kHost, kPort},
     "/usr/bin/chromium",
     {"-host", "127.0.0.1", "-port", "4444"},
     "1920x1080x24",
     "about:blank"},
    {"chromium_every_setting",
     {"RUVEX_DRIVER_HOST=driver.farm.svc", "RUVEX_DRIVER_PORT=04444", "RUVEX_ID=farm-7",
      "RUVEX_VERBOSITY=FINE", "RUVEX_BROWSER=chromium", "RUVEX_SCREEN=1280x800x24",
      "RUVEX_URL=file:///srv/page.html", "RUVEX_CONNECT_TIMEOUT=20000",
      "RUVEX_CRASH_DIR=/var/crash/ruvex", "RUVEX_SANITIZE_DUMPS=1",
      "RUVEX_RECORD_DIR=/var/video/ruvex"},
     "/usr/bin/chromium",
     {"-host", "driver.farm.svc", "-port", "4444", "-id", "farm-7", "-verbosity", "FINE",
      "-connecttimeout", "20000", "-crashdir", "/var/crash/ruvex", "-sanitizedumps", "-record",
      "/var/video/ruvex"},
     "1280x800x24",
     "file:///srv/page.html"},
    {"firefox",
     {kHost, kPort, "RUVEX_BROWSER=firefox-esr", "RUVEX_SCREEN=1024x768x16",
      "RUVEX_URL=http://127.0.0.1:8000/"},
     "/usr/bin/firefox-esr",
     {"-host", "127.0.0.1", "-port", "4444"},
     "1024x768x16",
     "http://127.0.0.1:8000/"},
};

// The entry laid out as it is installed, with the stand-in launcher in bin/ beside
// lib/ruvexlauncher/.
class InstalledEntryTest : public ::testing::Test {
 protected:
  // This must be in force before the entry ends: an orphan goes to the nearest subreaper above it,
  // and without this one Xvfb would not appear among the test's children, nor could waitpid
  // collect it.
  static void SetUpTestSuite() {
    // Xvfb is left to the process above the entry; here that is this test, which reaps it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(tree_.ok());
    ASSERT_EQ(mkdir((tree_.path() + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree_.path() + "/lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree_.path() + "/lib/ruvexlauncher").c_str(), 0755), 0);
    entry_ = tree_.path() + "/lib/ruvexlauncher/entry";
    ASSERT_TRUE(WriteFileText(entry_, ReadFileText(kEntry)));
    ASSERT_TRUE(WriteFileText(tree_.path() + "/lib/ruvexlauncher/firefox-user.js",
                              ReadFileText(kFirefoxPrefs)));
    ASSERT_TRUE(WriteFileText(tree_.path() + "/lib/ruvexlauncher/browser-args.txt",
                              ReadFileText(kBrowserArgs)));
    const std::string launcher = tree_.path() + "/bin/ruvexlauncher";
    ASSERT_TRUE(WriteFileText(launcher, kFakeLauncher));
    ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
    argsOut_ = tree_.path() + "/args";
  }

  void TearDown() override {
    // The pid stays -1 until the launch test has found Xvfb, and kill with -1 would signal every
    // process this user may signal. Tests that were skipped or failed early come through here too.
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }

  TempDir tree_;
  std::string entry_;
  std::string argsOut_;
  pid_t xvfb_ = -1;
};

// An X server that cannot start (Xvfb has no depth 7) is reported in one line with its reason,
// and the launcher is not run.
TEST_F(InstalledEntryTest, XvfbThatDoesNotStartEndsWithCode1) {
  Subprocess entry;
  // The screen is well formed, so the script gets past its checks of the settings, which end with
  // 2, and fails at starting the server, which ends with 1.
  ASSERT_TRUE(RunWithEnv(&entry, entry_,
                         {kHost, kPort, "RUVEX_SCREEN=1920x1080x7", "ARGS_OUT=" + argsOut_}))
      << entry.error();
  ASSERT_TRUE(entry.waitForExit(40000));
  EXPECT_EQ(entry.exitCode(), 1) << entry.stderrText();
  const std::vector<std::string> lines = Lines(entry.stderrText());
  ASSERT_EQ(lines.size(), 1u) << entry.stderrText();
  EXPECT_EQ(lines[0].rfind("ruvexlauncher entry: Xvfb did not start at 1920x1080x7: ", 0), 0u)
      << lines[0];
  EXPECT_EQ(access(argsOut_.c_str(), F_OK), -1) << "the launcher was run";
}

// The parameter comes through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class EntryLaunchTest : public InstalledEntryTest,
                        public ::testing::WithParamInterface<LaunchCase> {
 protected:
  void SetUp() override {
    if (access(GetParam().browserBin, X_OK) != 0) {
      GTEST_SKIP() << GetParam().browserBin << " is not installed";
    }
    // Called last, so that a skip raised in the base is followed by nothing here; GTEST_SKIP
    // returns from its own function alone.
    InstalledEntryTest::SetUp();
  }
};

TEST_P(EntryLaunchTest, StartsXvfbAndExecsTheLauncherWithTheSettings) {
  const LaunchCase& c = GetParam();
  std::vector<std::string> env = c.env;
  env.push_back("ARGS_OUT=" + argsOut_);
  Subprocess entry;
  ASSERT_TRUE(RunWithEnv(&entry, entry_, env)) << entry.error();
  ASSERT_TRUE(entry.waitForExit(40000));
  ASSERT_EQ(entry.exitCode(), 0) << entry.stderrText();
  std::vector<std::string> args = Lines(ReadFileText(argsOut_));
  // The shortest possible line has six words: -console, -display, the display, -bin, the browser
  // and the URL.
  ASSERT_GE(args.size(), 6u) << Joined(args);

  // -console and the display that the new Xvfb serves come first.
  EXPECT_EQ(args[0], "-console");
  ASSERT_EQ(args[1], "-display");
  ASSERT_EQ(args[2].rfind(':', 0), 0u) << args[2];
  // Xvfb has come to this test, the subreaper above the entry.
  for (pid_t child : ChildrenOf(getpid())) {
    ProcInfo info;
    if (ReadProcInfo(child, &info) && info.comm == "Xvfb") xvfb_ = child;
  }
  ASSERT_GT(xvfb_, 0) << "no Xvfb was left to the process above the entry";
  // An X server's local socket is named after its display number, so ":1" is looked up as
  // /tmp/.X11-unix/X1.
  EXPECT_EQ(access(("/tmp/.X11-unix/X" + args[2].substr(1)).c_str(), F_OK), 0)
      << "Xvfb does not serve " << args[2];
  std::string cmdline = ReadFileText("/proc/" + std::to_string(xvfb_) + "/cmdline");
  // The kernel ends each argument in cmdline with a NUL. Turned into spaces, they let the search
  // below end in a space too, so that 1920x1080x24 does not match a longer value such as
  // 1920x1080x240.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE(cmdline.find(std::string("-screen 0 ") + c.screen + " "), std::string::npos) << cmdline;

  auto bin = std::find(args.begin(), args.end(), "-bin");
  ASSERT_NE(bin, args.end()) << Joined(args);
  // The first three words were checked above, so the launcher's options run from index 3 up to
  // -bin.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 3, bin), c.options) << Joined(args);
  EXPECT_EQ(std::find(args.begin(), bin, "-noquit"), bin) << Joined(args);
  ASSERT_NE(bin + 1, args.end());
  EXPECT_EQ(*(bin + 1), c.browserBin);
  EXPECT_EQ(args.back(), c.url);
  const std::vector<std::string> browserArgs(bin + 2, args.end() - 1);

  const std::string screen = c.screen;
  const std::string width = screen.substr(0, screen.find('x'));
  // For 1280x800x24 the width has 4 characters and the last x is at index 8, so this takes 8 - 4 -
  // 1 = 3 characters from index 5: 800.
  const std::string height = screen.substr(width.size() + 1, screen.rfind('x') - width.size() - 1);
  std::string profile;
  if (std::string(c.browserBin) == "/usr/bin/chromium") {
    ASSERT_FALSE(browserArgs.empty());
    ASSERT_EQ(browserArgs[0].rfind("--user-data-dir=", 0), 0u) << Joined(browserArgs);
    // The script picks the profile's path at run time, so it is read from the command line and put
    // into the expected list.
    profile = browserArgs[0].substr(std::string("--user-data-dir=").size());
    // The words of the list, with the profile and the screen's size, and no other.
    std::vector<std::string> expected =
        BrowserArguments("chromium", profile, std::stoi(width), std::stoi(height));
    // A list that came back short could agree with an equally short command line, so it is first
    // held to a least length and to the window size.
    ASSERT_GE(expected.size(), 8u) << kBrowserArgs;
    EXPECT_NE(std::find(expected.begin(), expected.end(), "--window-size=" + width + "," + height),
              expected.end());
    // Chromium does not run as root with its sandbox on, so for root the script must add this word
    // after the list.
    if (geteuid() == 0) expected.push_back("--no-sandbox");
    EXPECT_EQ(browserArgs, expected);
  } else {
    ASSERT_EQ(browserArgs.size(), 7u) << Joined(browserArgs);
    EXPECT_EQ(browserArgs[0], "-profile");
    profile = browserArgs[1];
    EXPECT_EQ(browserArgs,
              BrowserArguments("firefox-esr", profile, std::stoi(width), std::stoi(height)));
    // Firefox reads user.js from its profile when it starts, so the preferences must have been
    // copied there unchanged.
    EXPECT_EQ(ReadFileText(profile + "/user.js"), ReadFileText(kFirefoxPrefs));
  }
  struct stat info;
  ASSERT_EQ(stat(profile.c_str(), &info), 0) << profile;
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The profile lives in the entry's own directory under /tmp; remove it with the pipe's.
  const std::string work = profile.substr(0, profile.rfind('/'));
  EXPECT_EQ(work.rfind("/tmp/ruvex-entry-", 0), 0u) << work;
  EXPECT_EQ(access((work + "/display").c_str(), F_OK), -1) << "the display pipe was left";
  EXPECT_EQ(system(("rm -rf '" + work + "'").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, EntryLaunchTest, ::testing::ValuesIn(kLaunches),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
