/*
 * Tests the probe at three levels: its command-line parser alone, a Probe on a real local
 * connection, and the built program run through the shell. For the second level, Session runs a
 * LauncherRunner with fake handlers on another thread while the probe runs in the test's own;
 * BadAnswersAreReported puts a plain socket in its place to send wrong frames. The tests that
 * listen leave the port at 0 and read the chosen one with port(), after listen() and before the
 * other side connects.
 */
#include "probe/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "generated/launcher.pb.h"
#include "launcher/config.h"
#include "launcher/launcher_runner.h"
#include "logging/logger.h"
#include "probe/probe_options.h"
#include "protocol/socket.h"
#include "testing/fake_launcher.h"
#include "testing/temp_dir.h"

namespace {

// Gives every screenshot request the same answer and keeps what the request carried, so that a
// test can check that digests and timeout crossed the link.
class FakeCapture final : public CapturescreenInterface {
 public:
  bool capture(const LauncherScreenshotRequest& request,
               LauncherScreenshotResponse* response) override {
    knownMd5s.assign(request.knownmd5s().begin(), request.knownmd5s().end());
    timeoutMs = request.knownmd5stimeoutms();
    response->set_md5("0x0123456789abcdef0123456789abcdef");
    response->set_blank(false);
    response->set_format("png");
    response->set_width(4);
    response->set_height(2);
    // The probe writes picture data without looking into it, so eight bytes do in place of a whole
    // image. The line-end bytes among them would reveal a conversion to text on the way.
    response->set_imagedata(std::string("\x89PNG\r\n\x1a\n", 8));
    return true;
  }
  std::vector<std::string> knownMd5s;
  // The parser accepts no negative timeout, so this value cannot come from a request word.
  int32_t timeoutMs = -1;
};

// A file that cannot be opened gives an empty string, so the comparison in the test fails instead
// of the read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

ProbeOptions Options(const std::vector<std::string>& words) {
  std::vector<const char*> argv = {"ruvexprobe"};
  // The pointers refer to the strings in words, which outlive the parse; the options keep strings
  // of their own.
  for (const std::string& word : words) argv.push_back(word.c_str());
  ProbeOptions options;
  std::string error;
  EXPECT_TRUE(ParseProbeCommandLine(static_cast<int>(argv.size()), argv.data(), &options, &error))
      << error;
  return options;
}

// The probe in the test thread against a LauncherRunner with fake handlers on another.
struct Session {
  // With these values a status request is answered with CRASHED, two log lines and a crash log,
  // and a stop with exit code 143. A test that needs something else changes the fields before it
  // calls run().
  Session() {
    launcher.startLog = {"Starting."};
    launcher.stopExitCode = 143;
    launcher.statusLog = {"Crashed.", "Crashlog found."};
    launcher.runningCalls = 0;
    launcher.notRunningStatus = LauncherStatusResponse::CRASHED;
    launcher.crashLog = "signal 11\n";
    config.host = "127.0.0.1";
    config.retryDelayMs = 10;
    config.connectTimeoutMs = 20000;  // ends a runner that a failing test left waiting
  }

  int run(const ProbeOptions& options) {
    Probe probe(options);
    std::string error;
    if (!probe.listen(&error)) {
      ADD_FAILURE() << error;
      // Differs from both exit codes of Probe, so no test takes it for a result of the run.
      return -1;
    }
    config.port = probe.port();
    // Started only after listen(), so the port is known and open before the runner first tries to
    // connect.
    std::thread runner([this] { launcherRunner.run(config); });
    int code = probe.run(out, err);
    // Once the runner has been joined, the test can read the fakes without a race.
    runner.join();
    return code;
  }

  Logger logger{INFO, false};
  FakeLauncher launcher;
  FakeCapture capture;
  // Declared after launcher and capture because it works on these two objects: they have to be
  // constructed before it and destroyed after it.
  LauncherRunner launcherRunner{launcher, capture};
  Config config;
  std::ostringstream out;
  std::ostringstream err;
};

TEST(ProbeOptions, ParsesRequestWords) {
  ProbeOptions options =
      Options({"-port", "4444", "-waitms", "500", "-out", "/tmp/x", "handshake", "status:12",
               "screenshot:0xa,0xb@900", "screenshot@0", "screenshot:0xc", "sleep:250", "quit"});
  EXPECT_EQ(options.port, 4444);
  EXPECT_EQ(options.waitMs, 500);
  EXPECT_EQ(options.outDir, "/tmp/x");
  ASSERT_EQ(options.steps.size(), 7u);
  EXPECT_EQ(options.steps[0].kind, ProbeStep::kHandshake);
  EXPECT_TRUE(options.steps[1].hasProcessId);
  EXPECT_EQ(options.steps[1].processId, 12);
  EXPECT_EQ(options.steps[2].knownMd5s, (std::vector<std::string>{"0xa", "0xb"}));
  EXPECT_TRUE(options.steps[2].hasTimeout);
  EXPECT_EQ(options.steps[2].timeoutMs, 900);
  EXPECT_TRUE(options.steps[3].knownMd5s.empty());
  // A timeout of 0 is still a given timeout; the next check shows the flag staying clear when
  // there is no '@'.
  EXPECT_TRUE(options.steps[3].hasTimeout);
  EXPECT_FALSE(options.steps[4].hasTimeout);
  EXPECT_EQ(options.steps[5].sleepMs, 250);
  EXPECT_EQ(options.steps[6].kind, ProbeStep::kQuit);
}

TEST(ProbeOptions, RejectsBadCommandLines) {
  // Each line breaks one rule. 99999999999 is beyond an int32_t, 65536 is one past the highest
  // port, "screenshots" goes on with neither ':' nor '@', and the last line has a good option but
  // nothing to send.
  const std::vector<std::vector<std::string>> cases = {
      {"hello"},
      {"status:"},
      {"status:-1"},
      {"status:7x"},
      {"sleep:"},
      {"sleep:99999999999"},
      {"screenshot:"},
      {"screenshot:0xa,"},
      {"screenshot@"},
      {"screenshot@x"},
      {"screenshots"},
      {"-port", "65536", "start"},
      {"-port"},
      {"-waitms", "-5", "start"},
      {"-out", "", "start"},
      {"-port", "80"},  // no request
  };
  for (const std::vector<std::string>& words : cases) {
    std::vector<const char*> argv = {"ruvexprobe"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    ProbeOptions options;
    std::string error;
    EXPECT_FALSE(
        ParseProbeCommandLine(static_cast<int>(argv.size()), argv.data(), &options, &error))
        << words[0];
    // The reason must be there as well as the refusal, since main() prints it ahead of the usage.
    EXPECT_FALSE(error.empty()) << words[0];
  }
}

// Sends one request of each kind, and a sleep, over a single connection and compares the whole
// output, so a change to any printed line has to be made here too.
TEST(Probe, RunsEveryRequestAgainstTheRunner) {
  TempDir work;
  ASSERT_TRUE(work.ok());
  const std::string& dir = work.path();
  Session session;
  int code = session.run(Options({"-out", dir, "handshake", "start", "status:7", "sleep:1",
                                  "screenshot:0xa,0xb@900", "stop", "quit"}));
  EXPECT_EQ(code, Probe::kOk) << session.err.str();
  EXPECT_EQ(session.err.str(), "");
  // The numbers and digests of the request words must reach the handlers: 7 from "status:7", then
  // both digests and 900 from the screenshot word.
  EXPECT_EQ(session.launcher.lastProcessId, 7);
  EXPECT_EQ(session.capture.knownMd5s, (std::vector<std::string>{"0xa", "0xb"}));
  EXPECT_EQ(session.capture.timeoutMs, 900);

  // The sleep takes number 4 although it sends nothing, so the screenshot is step 5 and its file
  // is screenshot-5.png.
  const std::string expected =
      "Launcher connected\n"
      "1 handshake SUCCESS\n"
      "  identifier: fake:1\n"
      "  device: x86_64\n"
      "  platform: Linux\n"
      "2 start SUCCESS\n"
      "  status: RUNNING\n"
      "  log lines:\n"
      "    [INFO]    Starting.\n"
      "3 status:7 SUCCESS\n"
      "  status: CRASHED\n"
      "  crash log: " +
      dir +
      "/crashlog-3.txt\n"
      "  log lines:\n"
      "    [INFO]    Crashed.\n"
      "    [INFO]    Crashlog found.\n"
      "4 sleep:1\n"
      "5 screenshot:0xa,0xb@900 SUCCESS\n"
      "  md5: 0x0123456789abcdef0123456789abcdef\n"
      "  blank: no\n"
      "  size: 4 x 2\n"
      "  picture: " +
      dir +
      "/screenshot-5.png\n"
      "6 stop SUCCESS\n"
      "  status: STOPPED\n"
      "  exit code: 143\n"
      "7 quit (no answer)\n";
  EXPECT_EQ(session.out.str(), expected);
  EXPECT_EQ(ReadFile(dir + "/crashlog-3.txt"), "signal 11\n");
  EXPECT_EQ(ReadFile(dir + "/screenshot-5.png"), std::string("\x89PNG\r\n\x1a\n", 8));
  // rmdir() removes only an empty directory, so the two files have to go first.
  std::remove((dir + "/crashlog-3.txt").c_str());
  std::remove((dir + "/screenshot-5.png").c_str());
  rmdir(dir.c_str());
}

// A refused start must not stop the run: status and quit are still sent, and only the exit code
// and the final count tell of the failure.
TEST(Probe, FailureAnswersMakeTheRunFail) {
  Session session;
  session.launcher.startResult = false;
  int code = session.run(Options({"handshake", "start", "status", "quit"}));
  EXPECT_EQ(code, Probe::kFailed);
  EXPECT_NE(session.out.str().find("2 start FAILURE\n  status: STOPPED\n"), std::string::npos)
      << session.out.str();
  EXPECT_NE(session.out.str().find("3 status SUCCESS"), std::string::npos) << "went on";
  EXPECT_EQ(session.err.str(), "ruvexprobe: 1 request(s) answered FAILURE\n");
}

TEST(Probe, DroppedConnectionIsReported) {
  // The launcher drops a connection whose first request is not a handshake.
  Session session;
  // Session::run() joins the runner, so the test lasts until the runner gives up connecting; the
  // 20000 ms set by Session would make that wait much longer.
  session.config.connectTimeoutMs = 300;  // the probe accepts no second connection
  int code = session.run(Options({"start", "quit"}));
  EXPECT_EQ(code, Probe::kFailed);
  EXPECT_EQ(session.err.str(),
            "ruvexprobe: connection closed (or a malformed frame arrived) before the answer to "
            "1 start\n");
}

// Nothing connects here, so the wait has to run out. The output stays empty because "Launcher
// connected" is printed only after a connection, and the line with the port comes from main().
TEST(Probe, NoLauncherWithinWait) {
  Probe probe(Options({"-waitms", "50", "handshake"}));
  std::string error;
  ASSERT_TRUE(probe.listen(&error)) << error;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(probe.run(out, err), Probe::kFailed);
  EXPECT_EQ(err.str(), "ruvexprobe: no launcher connected within 50 ms\n");
  EXPECT_EQ(out.str(), "");
}

// The answers fail at three different places in request(): the first at the comparison of types,
// the second in createMessage() and the third already in receive(). Each must give its own
// message.
TEST(Probe, BadAnswersAreReported) {
  struct Case {
    const char* name;
    std::vector<uint8_t> answer;
    std::string message;
  };
  const Case cases[] = {
      {"wrong type",
       {0x4C, 0x31, 0x01, 0x01, 0, 0, 0, 2, 0x08, 0x00},
       "ruvexprobe: answer of type 1 to request 1 status of type 2\n"},
      {"required status missing",
       {0x4C, 0x31, 0x02, 0x01, 0, 0, 0, 2, 0x10, 0x03},
       "ruvexprobe: malformed answer to request 1 status\n"},
      {"request status in an answer",
       {0x4C, 0x31, 0x02, 0x00, 0, 0, 0, 2, 0x08, 0x00},
       "ruvexprobe: connection closed (or a malformed frame arrived) before the answer to 1 "
       "status\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe(Options({"-waitms", "20000", "status"}));
    std::string error;
    ASSERT_TRUE(probe.listen(&error)) << error;
    uint16_t port = probe.port();
    // A launcher that reads the request and sends a bad answer.
    std::thread launcher([&] {
      Socket socket;
      // A failed ASSERT leaves only this thread's function. The probe then stops waiting after its
      // 20000 ms, and the join below still returns.
      ASSERT_TRUE(socket.connect("127.0.0.1", port));
      uint8_t request[64];
      // The content of the request is not checked, only that something arrived before the answer
      // goes out.
      EXPECT_GT(socket.read(request, sizeof(request)), 0);
      EXPECT_TRUE(socket.write(c.answer.data(), c.answer.size()));
      uint8_t end;
      socket.read(&end, 1);  // until the probe closes
    });
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(probe.run(out, err), Probe::kFailed);
    // Needed before the end of the loop body: the thread uses its local variables by reference,
    // and destroying a std::thread that was not joined ends the program.
    launcher.join();
    EXPECT_EQ(err.str(), c.message);
  }
}

// Runs the probe binary through the shell; returns its exit code, with stdout and stderr.
int RunBinary(const std::string& arguments, std::string* output) {
  // Both streams go into one pipe. Their order is kept because main() flushes the line with the
  // port before anything can be written to stderr.
  std::string command = std::string(RUVEX_PROBE_BINARY) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output->append(chunk, n);
  int status = pclose(pipe);
  // pclose() returns a wait status, from which the exit code has to be taken; -1 stands for a
  // program that did not exit by itself.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Covers the three exit codes of the program: 0 for the help, 2 for a bad command line and 1 for a
// run that failed.
TEST(ProbeBinary, ExitCodesAndMessages) {
  std::string output;
  EXPECT_EQ(RunBinary("-help", &output), 0);
  EXPECT_EQ(output.rfind("Usage: ruvexprobe [-port N]", 0), 0u) << output;

  // RunBinary() appends, so the text of the previous run has to go before the next check of how
  // the output begins.
  output.clear();
  EXPECT_EQ(RunBinary("handshake bogus", &output), 2);
  EXPECT_EQ(output.rfind("ruvexprobe: bad request word: bogus\nUsage:", 0), 0u) << output;

  output.clear();
  EXPECT_EQ(RunBinary("-waitms 50 handshake", &output), 1);
  EXPECT_EQ(output.rfind("Listening on port ", 0), 0u) << output;
  // The leading line break checks that the error starts a line of its own, after the one with the
  // port.
  EXPECT_NE(output.find("\nruvexprobe: no launcher connected within 50 ms\n"), std::string::npos)
      << output;
}

}  // namespace
