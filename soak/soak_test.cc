// A test-farm day in miniature: the real ruvexlauncher goes through a thousand cycles of
// start -> crash -> status -> start -> stop, with the crash helper as the browser, against a
// driver end made of the launcher's own accepting Communicator. Afterwards the launcher must
// hold no more descriptors and threads than after the first cycle, have no zombie children, and
// have grown its resident memory by less than 1 MB.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "generated/launcher.pb.h"
#include "gtest/gtest.h"
#include "protocol/communicator.h"
#include "protocol/message.h"
#include "protocol/socket.h"
#include "soak/flip_flop_browser.h"
#include "soak/proc_figures.h"
#include "testing/process_tree.h"
#include "testing/subprocess.h"
#include "testing/xvfb_server.h"

namespace {

const char kLauncher[] = RUVEX_LAUNCHER_PATH;
const char kHelper[] = RUVEX_CRASH_HELPER_PATH;

constexpr int kCycles = 1000;
// Generous bounds for one request and for the whole run; a launcher that hangs is killed, which
// fails the receive that waits for it.
constexpr int kRequestTimeoutMs = 20000;
constexpr int kExitTimeoutMs = 20000;
constexpr int64_t kMaxRssGrowthKb = 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build (the launcher is built alike) keeps freed memory in quarantine and grows
// its shadow memory, so its resident memory tells nothing about leaks; LeakSanitizer and the
// sanitizers' own reports take that part there.
constexpr bool kCheckRss = false;
#else
constexpr bool kCheckRss = true;
#endif

// Kills a process (SIGKILL) when an armed deadline passes before disarm(). The driver's
// Communicator blocks in its reads without a time-out; the kill closes the launcher's end of
// the connection, so the read returns and the test fails instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(int timeoutMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    armed_ = true;
    wake_.notify_all();
  }
  void disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      if (!armed_) {
        wake_.wait(lock);
      } else if (std::chrono::steady_clock::now() >= deadline_) {
        ::kill(pid_, SIGKILL);
        fired_ = true;
        armed_ = false;
      } else {
        wake_.wait_until(lock, deadline_);
      }
    }
  }

  pid_t pid_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
  bool fired_ = false;
  bool done_ = false;
  std::thread thread_;
};

// Waits until the launcher's browser has become the helper in mode "sleep": a stop that came
// while the script still ran would end it before it counted its start.
bool WaitForSleepingHelper(pid_t launcher) {
  for (int poll = 0; poll < 10000; ++poll) {
    for (pid_t child : ChildrenOf(launcher)) {
      std::string cmdline = ReadFileText("/proc/" + std::to_string(child) + "/cmdline");
      if (cmdline == std::string(kHelper) + '\0' + "sleep" + '\0') return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool HasLine(const LauncherStatusResponse& response, const std::string& line) {
  for (const std::string& logged : response.logmessages()) {
    if (logged == line) return true;
  }
  return false;
}

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A browser the launcher leaves behind comes back to this process to be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string reason;
    if (!XvfbServer::Available(&reason)) GTEST_SKIP() << "no Xvfb: " << reason;
    ASSERT_TRUE(xvfb_.start("640x480x24", {}, &reason)) << reason;
    ASSERT_TRUE(dir_.ok());
  }

  void TearDown() override {
    launcher_.killAndReap();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // One cycle: a start whose browser crashes, status requests until the crash is reported, a
  // start and a stop. False (with the reason added as a failure) at the first step that fails.
  bool runCycle(Communicator* driver, Watchdog* watchdog, int cycle, const std::string& browser,
                int64_t* statusPolls) {
    const LauncherStartRequest start;
    const LauncherStatusRequest status;
    const LauncherStopRequest stop;
    LauncherStatusResponse response;
    if (!call(driver, watchdog, START, start, &response)) return false;
    if (response.status() != LauncherStatusResponse::RUNNING &&
        response.status() != LauncherStatusResponse::CRASHED) {
      ADD_FAILURE() << "cycle " << cycle << ": first start gave status " << response.status();
      return false;
    }
    // The crash is seen by the monitor thread; ask until the launcher reports it (bounded by
    // the watchdog of each request and by a count).
    bool crashed = false;
    for (int poll = 0; poll < 20000 && !crashed; ++poll) {
      ++*statusPolls;
      if (!call(driver, watchdog, STATUS, status, &response)) break;
      crashed = response.status() != LauncherStatusResponse::RUNNING;
      if (!crashed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!crashed) {
      ADD_FAILURE() << "cycle " << cycle << ": the crash was never reported; starts counted: "
                    << ReadFileText(browser + ".count") << "launcher stderr:\n"
                    << launcher_.stderrText();
      return false;
    }
    if (response.status() != LauncherStatusResponse::CRASHED || !response.has_crashlog() ||
        response.crashlog().compare(0, 13, "linux x86_64\n") != 0 ||
        !HasLine(response, "[INFO]    Crashed.") ||
        !HasLine(response, "[INFO]    Crashlog found.")) {
      ADD_FAILURE() << "cycle " << cycle << ": crash reported as " << response.DebugString();
      return false;
    }
    if (!call(driver, watchdog, START, start, &response)) return false;
    if (response.status() != LauncherStatusResponse::RUNNING) {
      ADD_FAILURE() << "cycle " << cycle << ": second start gave status " << response.status();
      return false;
    }
    if (!WaitForSleepingHelper(launcher_.pid())) {
      ADD_FAILURE() << "cycle " << cycle << ": the browser never came up in mode sleep";
      return false;
    }
    if (!call(driver, watchdog, STOP, stop, &response)) return false;
    if (response.status() != LauncherStatusResponse::STOPPED) {
      ADD_FAILURE() << "cycle " << cycle << ": stop gave status " << response.status();
      return false;
    }
    return true;
  }

  // Sends one request and reads its response into |response|; false (with the reason added as
  // a failure) when the exchange fails or the frame is not the answer to |type|.
  bool call(Communicator* driver, Watchdog* watchdog, MessageType type,
            const google::protobuf::Message& request, LauncherStatusResponse* response) {
    Message::Parser frame(type, REQUEST, &request);
    watchdog->arm(kRequestTimeoutMs);
    std::unique_ptr<Message::Parser> answer;
    bool ok = driver->send(frame) && driver->receive(&answer);
    watchdog->disarm();
    if (!ok) {
      ADD_FAILURE() << "request " << type << ": no response"
                    << (watchdog->fired() ? " in time (launcher killed)" : "")
                    << "\nlauncher stderr:\n"
                    << launcher_.stderrText();
      return false;
    }
    if (answer->type() != type || answer->status() != SUCCESS) {
      ADD_FAILURE() << "request " << type << ": answered with type " << answer->type() << " status "
                    << answer->status();
      return false;
    }
    if (!response->ParseFromArray(answer->payloadData(),
                                  static_cast<int>(answer->payloadLength()))) {
      ADD_FAILURE() << "request " << type << ": unparsable response";
      return false;
    }
    return true;
  }

  XvfbServer xvfb_;
  TempDir dir_;
  Subprocess launcher_;
};

TEST_F(SoakTest, ThousandCrashCyclesLeakNothing) {
  const std::string browser = dir_.path() + "/browser.sh";
  ASSERT_TRUE(WriteFlipFlopBrowser(browser, kHelper));
  ServerSocket listener(0);
  ASSERT_NE(listener.fd(), -1);
  ASSERT_TRUE(launcher_.start({kLauncher, "-display", xvfb_.displayName(), "-host", "127.0.0.1",
                               "-port", std::to_string(listener.port()), "-connecttimeout", "60000",
                               "-bin", browser}))
      << launcher_.error();
  Communicator driver(listener, kRequestTimeoutMs);
  ASSERT_TRUE(driver.connected()) << "the launcher did not connect\n" << launcher_.stderrText();
  Watchdog watchdog(launcher_.pid());

  LauncherHandshakeResponse handshake;
  {
    LauncherHandshakeRequest request;
    Message::Parser built(HANDSHAKE, REQUEST, &request);
    watchdog.arm(kRequestTimeoutMs);
    std::unique_ptr<Message::Parser> answer;
    ASSERT_TRUE(driver.send(built) && driver.receive(&answer)) << launcher_.stderrText();
    watchdog.disarm();
    ASSERT_EQ(answer->type(), HANDSHAKE);
    ASSERT_TRUE(
        handshake.ParseFromArray(answer->payloadData(), static_cast<int>(answer->payloadLength())));
  }

  ProcFigures first;
  int64_t statusPolls = 0;
  int cycle = 0;
  for (; cycle < kCycles; ++cycle) {
    if (!runCycle(&driver, &watchdog, cycle, browser, &statusPolls)) break;
    if (cycle == 0) {
      ASSERT_TRUE(ReadProcFigures(launcher_.pid(), &first));
      std::printf("after the first cycle: %s\n", DescribeFigures(first).c_str());
    }
  }
  ASSERT_EQ(cycle, kCycles) << "stopped in cycle " << cycle;

  ProcFigures last;
  ASSERT_TRUE(ReadProcFigures(launcher_.pid(), &last));
  std::printf("after %d cycles:    %s (rss %+lld kB, %lld status polls)\n", kCycles,
              DescribeFigures(last).c_str(), static_cast<long long>(last.rssKb - first.rssKb),
              static_cast<long long>(statusPolls));
  EXPECT_LE(last.openFds, first.openFds);
  EXPECT_LE(last.threads, first.threads);
  EXPECT_EQ(last.zombieChildren, 0);
  EXPECT_EQ(last.children, 0) << "a stopped browser is still a child of the launcher";
  if (kCheckRss) {
    EXPECT_LT(last.rssKb - first.rssKb, kMaxRssGrowthKb);
  }

  Message::Parser quit(QUIT, REQUEST, nullptr);
  ASSERT_TRUE(driver.send(quit));
  ASSERT_TRUE(launcher_.waitForExit(kExitTimeoutMs)) << "no exit after QUIT";
  EXPECT_EQ(launcher_.exitCode(), 0) << launcher_.stderrText();
  EXPECT_EQ(launcher_.stderrText().find("Sanitizer"), std::string::npos) << launcher_.stderrText();
  EXPECT_EQ(launcher_.stderrText().find("runtime error"), std::string::npos)
      << launcher_.stderrText();
}

}  // namespace
