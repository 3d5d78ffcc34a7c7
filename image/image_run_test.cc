// The container image run as a cluster runs it, without a container engine: the root file
// system that scripts/build-image.sh writes, unpacked once per run of the suite, and started as
//   unshare --fork --pid --mount-proc=ROOTFS/proc chroot ROOTFS /usr/bin/tini -- entry
// so that tini is the first process of a new pid namespace and the network is this machine's
// loopback. A driver on this side (ruvexprobe, or the test's own) talks to the launcher inside.
//
// Needs root (chroot, a mount namespace), the Debian mirror for mmdebstrap and room for the
// image's files, up to 2.5 GiB. When the build directory's file system has less than 4 GiB free
// (or RUVEX_IMAGE_TEST_TMPFS=1), they go to a tmpfs in a mount namespace of the test's own,
// which goes away with the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/time_util.h"
#include "generated/launcher.pb.h"
#include "gtest/gtest.h"
#include "testing/child_wait.h"
#include "testing/png_decode.h"
#include "testing/process_tree.h"
#include "testing/subprocess.h"
#include "testing/test_driver.h"

namespace {

const char kSourceDir[] = RUVEX_SOURCE_DIR;
const char kBinaryDir[] = RUVEX_BINARY_DIR;
const char kProbe[] = RUVEX_PROBE_PATH;

// The page the test puts into the image: one flat colour over the whole window, and a heading.
constexpr uint8_t kPageColour[3] = {40, 170, 90};
const char kPagePath[] = "/srv/ruvex-image-test/page.html";
const char kPage[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ruvex image</title>
<style>html, body { margin: 0; height: 100%; background: rgb(40, 170, 90); }
h1 { font: bold 72px sans-serif; color: white; margin: 60px; }</style>
</head><body><h1>ruvex image test</h1></body></html>
)html";

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A loopback port that nothing listens on: bound once by the system's choice, then released.
uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Whether the picture shows the test page: mostly its colour, and more than that one colour
// (the browser's frame and the heading), so neither a blank nor a flat screen passes.
bool ShowsThePage(const DecodedPicture& picture) {
  return picture.width == kScreenWidth && picture.height == kScreenHeight &&
         picture.shareOf(kPageColour[0], kPageColour[1], kPageColour[2], 6) > 0.5 &&
         picture.distinctColours(16) > 2;
}

// The room kept for the image's files, in MiB: at their peak, mmdebstrap's work and the tar, then
// the tar and the unpacked tree, took 2.5 GiB with both browsers.
constexpr uint64_t kImageRoomMiB = 4096;
// Memory left to the browsers and the rest of the suite when the files go to a tmpfs.
constexpr uint64_t kMemoryMarginMiB = 4096;

uint64_t FreeMiB(const std::string& dir) {
  struct statvfs fs {};
  if (statvfs(dir.c_str(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >> 20;
}

uint64_t MemAvailableMiB() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib >> 10;
    meminfo.ignore(256, '\n');
  }
  return 0;
}

// Makes room for the image's files in |dir|: the file system it is on when that has the room,
// else a tmpfs mounted there in a mount namespace of this process alone, which the kernel
// removes when the process ends however it ends. Returns what went wrong, or "".
std::string MakeRoomForImage(const std::string& dir) {
  if (system(("mkdir -p '" + dir + "'").c_str()) != 0) return "cannot make " + dir;
  const char* forced = getenv("RUVEX_IMAGE_TEST_TMPFS");
  const bool tmpfs = forced != nullptr && std::string(forced) == "1";
  const uint64_t free_mib = FreeMiB(dir);
  if (!tmpfs && free_mib >= kImageRoomMiB) return "";
  const uint64_t memory_mib = MemAvailableMiB();
  if (memory_mib < kImageRoomMiB + kMemoryMarginMiB) {
    return dir + " has " + std::to_string(free_mib) + " MiB free and " +
           std::to_string(memory_mib) + " MiB of memory is available; the image test needs " +
           std::to_string(kImageRoomMiB) + " MiB free, or that much memory for a tmpfs and " +
           std::to_string(kMemoryMarginMiB) + " MiB more";
  }
  const std::string size = "size=" + std::to_string(kImageRoomMiB) + "m,mode=0755";
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0) {
    return "cannot mount a tmpfs on " + dir + ": " + std::strerror(errno);
  }
  std::printf("image files in a %llu MiB tmpfs on %s (%llu MiB free there)\n",
              static_cast<unsigned long long>(kImageRoomMiB), dir.c_str(),
              static_cast<unsigned long long>(free_mib));
  return "";
}

class ImageRunTest : public ::testing::Test {
 protected:
  // Builds the root file system (or reuses the one built from the same .deb and packages) and
  // unpacks it afresh.
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      setupProblem_ = "running the image needs root (chroot and a mount namespace)";
      skip_ = true;
      return;
    }
    const std::string out = std::string(kBinaryDir) + "/image-test";
    setupProblem_ = MakeRoomForImage(out);
    if (!setupProblem_.empty()) return;
    Subprocess build;
    if (!build.start({"/bin/bash", std::string(kSourceDir) + "/scripts/build-image.sh", out},
                     {"RUVEX_IMAGE_BUILD_DIR=" + std::string(kBinaryDir),
                      "RUVEX_IMAGE_BROWSERS=chromium firefox-esr", "RUVEX_IMAGE_REUSE=1",
                      "RUVEX_IMAGE_IMPORT=0"})) {
      setupProblem_ = "cannot run build-image.sh: " + build.error();
      return;
    }
    if (!build.waitForExit(1500 * 1000) || build.exitCode() != 0) {
      setupProblem_ =
          "build-image.sh failed:\n" + Tail(build.stdoutText(), 30) + Tail(build.stderrText(), 30);
      return;
    }
    // The figures it printed go into this test's output.
    std::printf("%s", Tail(build.stdoutText(), 4).c_str());
    rootfs_ = out + "/rootfs";
    const std::string tar = out + "/ruvexlauncher-rootfs.tar";
    const std::string unpack = "rm -rf '" + rootfs_ + "' && mkdir -p '" + rootfs_ +
                               "' && tar --numeric-owner -xpf '" + tar + "' -C '" + rootfs_ + "'";
    if (system(unpack.c_str()) != 0) {
      setupProblem_ = "cannot unpack " + tar;
      return;
    }
    const std::string page = rootfs_ + kPagePath;
    if (system(("mkdir -p '" + page.substr(0, page.rfind('/')) + "'").c_str()) != 0 ||
        !WriteFileText(page, kPage)) {
      setupProblem_ = "cannot put the test page into " + rootfs_;
    }
  }

  // The unpacked tree is made afresh at each run: it goes, and the tar stays for the next run.
  static void TearDownTestSuite() {
    if (!rootfs_.empty()) {
      EXPECT_EQ(system(("rm -rf --one-file-system '" + rootfs_ + "'").c_str()), 0);
    }
  }

  void SetUp() override {
    if (skip_) GTEST_SKIP() << setupProblem_;
    ASSERT_EQ(setupProblem_, "");
  }

  void TearDown() override {
    // A test that failed half-way must not leave its container behind; --kill-child ends the
    // namespace with unshare, and the kernel ends everything in it with its first process.
    container_.killAndReap();
    for (const ProcInfo& process : StillPresent(seen_)) kill(process.pid, SIGKILL);
  }

  // How much of root's power the container keeps: all of it, or none, as a cluster's security
  // context with every capability dropped and no privilege escalation gives.
  enum Privileges { kRoot, kNoCapabilities };

  // Starts the image's entry point in a new pid namespace with nothing in its environment but
  // PATH, HOME and |env|, as a container engine would.
  void startContainer(const std::vector<std::string>& env, Privileges privileges = kRoot) {
    std::vector<std::string> argv = {"/usr/bin/unshare",
                                     "--fork",
                                     "--pid",
                                     "--kill-child",
                                     "--mount-proc=" + rootfs_ + "/proc",
                                     "/usr/bin/env",
                                     "-i",
                                     "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin",
                                     "HOME=/root"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("/usr/sbin/chroot");
    argv.push_back(rootfs_);
    if (privileges == kNoCapabilities) {
      // setpriv (in the image) drops the capabilities after the chroot, which needs one, and
      // execs tini in its place, so tini is still the first process.
      for (const char* word : {"/usr/bin/setpriv", "--no-new-privs", "--bounding-set=-all",
                               "--inh-caps=-all", "--ambient-caps=-all"}) {
        argv.push_back(word);
      }
    }
    for (const char* word : {"/usr/bin/tini", "--", "/usr/lib/ruvexlauncher/entry"}) {
      argv.push_back(word);
    }
    ASSERT_TRUE(container_.start(argv)) << container_.error();
  }

  // The first process of the namespace (its pid seen from here), once it runs tini.
  pid_t waitForInit() {
    const int64_t deadline = MonotonicMs() + 20000;
    while (MonotonicMs() < deadline && container_.running()) {
      for (pid_t child : ChildrenOf(container_.pid())) {
        char exe[4096];
        ssize_t n =
            readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0 && Contains(std::string(exe, static_cast<size_t>(n)), "/usr/bin/tini")) {
          return child;
        }
      }
      SleepMs(20);
    }
    ADD_FAILURE() << "tini did not start as the first process\n" << output();
    return -1;
  }

  // Notes every process of the container seen now, for the check that none is left.
  void noteProcesses() { AppendUnique(DescendantsOf(container_.pid()), &seen_); }

  // The "CapEff:" and "CapBnd:" lines of the launcher seen in the container.
  std::string launcherCapabilities() const {
    for (const ProcInfo& process : seen_) {
      if (process.comm != "ruvexlauncher") continue;
      std::string lines;
      const std::string status = ReadFileText("/proc/" + std::to_string(process.pid) + "/status");
      for (const char* key : {"CapEff:", "CapBnd:"}) {
        const size_t at = status.find(key);
        if (at != std::string::npos) lines += status.substr(at, status.find('\n', at) - at + 1);
      }
      return lines;
    }
    return "";
  }

  bool sawProcessNamed(const std::string& prefix) const {
    return std::any_of(seen_.begin(), seen_.end(),
                       [&](const ProcInfo& p) { return p.comm.rfind(prefix, 0) == 0; });
  }

  // Everything the container wrote: the launcher's log and the programs' own output.
  std::string output() const {
    return "--- stdout\n" + container_.stdoutText() + "--- stderr\n" + container_.stderrText();
  }

  void expectNothingLeft() {
    const std::vector<ProcInfo> left = WaitUntilGone(seen_, 5000);
    EXPECT_TRUE(left.empty()) << "left behind: " << DescribeProcesses(left);
  }

  std::vector<std::string> driverEnv(uint16_t port, const std::string& browser) const {
    return {"RUVEX_DRIVER_HOST=127.0.0.1",
            "RUVEX_DRIVER_PORT=" + std::to_string(port),
            "RUVEX_ID=image-test-" + browser,
            "RUVEX_VERBOSITY=FINE",
            "RUVEX_BROWSER=" + browser,
            "RUVEX_SCREEN=" + std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) +
                "x24",
            "RUVEX_URL=file://" + std::string(kPagePath),
            "RUVEX_CONNECT_TIMEOUT=60000"};
  }

  static std::string rootfs_;
  static std::string setupProblem_;
  static bool skip_;
  Subprocess container_;
  std::vector<ProcInfo> seen_;
};

std::string ImageRunTest::rootfs_;
std::string ImageRunTest::setupProblem_;
bool ImageRunTest::skip_ = false;

// ruvexprobe drives a whole session with Chromium: the screenshots show the page put into the
// image, and the container ends with code 0 and nothing of it left.
TEST_F(ImageRunTest, ProbeDrivesChromiumSessionAndContainerEndsCleanly) {
  TempDir out;
  ASSERT_TRUE(out.ok());
  Subprocess probe;
  ASSERT_TRUE(probe.start({kProbe, "-port", "0", "-waitms", "60000", "-out", out.path(),
                           "handshake", "start", "sleep:4000", "screenshot", "sleep:4000",
                           "screenshot", "sleep:8000", "screenshot", "status", "stop", "quit"}))
      << probe.error();
  ASSERT_TRUE(probe.waitForStdout("Listening on port ", 10000)) << probe.stderrText();
  const std::string listening = probe.stdoutText();
  const int port = atoi(listening.c_str() + listening.find("port ") + 5);
  ASSERT_GT(port, 0) << listening;

  startContainer(driverEnv(static_cast<uint16_t>(port), "chromium"));
  const pid_t init = waitForInit();
  ASSERT_GT(init, 0);
  const int64_t deadline = MonotonicMs() + 120000;
  while (probe.running() && MonotonicMs() < deadline) {
    if (!probe.waitForExit(200)) noteProcesses();
  }
  ASSERT_TRUE(probe.waitForExit(1000)) << "the probe did not finish\n" << probe.stdoutText();
  const std::string answers = probe.stdoutText();
  EXPECT_EQ(probe.exitCode(), 0) << answers << probe.stderrText() << output();

  // The probe numbers its steps from 1; sleeps count as steps.
  EXPECT_TRUE(Contains(answers, "1 handshake SUCCESS\n  identifier: image-test-chromium\n"))
      << answers;
  EXPECT_TRUE(Contains(answers, "2 start SUCCESS\n  status: RUNNING\n")) << answers;
  EXPECT_TRUE(Contains(answers, "9 status SUCCESS\n  status: RUNNING\n")) << answers;
  EXPECT_TRUE(Contains(answers, "10 stop SUCCESS\n  status: STOPPED\n")) << answers;
  EXPECT_TRUE(sawProcessNamed("chromium")) << DescribeProcesses(seen_);

  // The last screenshot, 16 s after the start, must show the page: it is sent as a picture,
  // not blank, and its PNG decodes to the page's pixels.
  const size_t shot = answers.find("8 screenshot SUCCESS\n");
  ASSERT_NE(shot, std::string::npos) << answers;
  const std::string block = answers.substr(shot, answers.find("9 status", shot) - shot);
  EXPECT_FALSE(Contains(block, "blank: yes")) << block;
  const std::string picture = out.path() + "/screenshot-8.png";
  EXPECT_TRUE(Contains(block, "  picture: " + picture + "\n")) << block;
  DecodedPicture decoded;
  std::string error;
  ASSERT_TRUE(DecodePng(ReadFileText(picture), &decoded, &error))
      << picture << ": " << error << "\n"
      << answers;
  EXPECT_TRUE(ShowsThePage(decoded)) << picture << " does not show the page\n" << answers;

  ASSERT_TRUE(container_.waitForExit(30000)) << output();
  EXPECT_EQ(container_.exitCode(), 0) << output();
  expectNothingLeft();
}

// SIGTERM to the container's first process while the browser runs, as a cluster stops a pod:
// tini passes it on, the launcher stops the browser, and everything ends with code 0 within 5 s.
// The container runs without capabilities, as the example Job's security context has it.
TEST_F(ImageRunTest, SigtermToFirstProcessStopsTheBrowser) {
  TestDriver driver;
  ASSERT_TRUE(driver.listen()) << driver.error();
  startContainer(driverEnv(driver.port(), "chromium"), kNoCapabilities);
  const pid_t init = waitForInit();
  ASSERT_GT(init, 0);
  ASSERT_TRUE(driver.accept(60000)) << driver.error() << output();
  LauncherHandshakeResponse handshake;
  ASSERT_TRUE(driver.call(TestDriver::HANDSHAKE, LauncherHandshakeRequest(), &handshake))
      << driver.error();
  LauncherStartRequest start;
  LauncherStatusResponse started;
  ASSERT_TRUE(driver.call(TestDriver::START, start, &started, 60000)) << driver.error();
  ASSERT_EQ(started.status(), LauncherStatusResponse::RUNNING) << Joined(started.logmessages());

  // Wait until the browser has its renderer up and has drawn the page, so that the signal meets
  // a browser at work.
  const bool atWork = WaitFor(
      [&] {
        noteProcesses();
        LauncherScreenshotResponse shot;
        DecodedPicture picture;
        std::string error;
        return std::count_if(seen_.begin(), seen_.end(),
                             [](const ProcInfo& p) { return p.comm.rfind("chromium", 0) == 0; }) >=
                   3 &&
               driver.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &shot, 60000) &&
               shot.has_imagedata() && DecodePng(shot.imagedata(), &picture, &error) &&
               ShowsThePage(picture);
      },
      60000, 100);
  ASSERT_TRUE(atWork) << "the browser never showed the page\n"
                      << DescribeProcesses(seen_) << output();
  noteProcesses();
  EXPECT_EQ(launcherCapabilities(), "CapEff:\t0000000000000000\nCapBnd:\t0000000000000000\n");
  LauncherStatusResponse status;
  ASSERT_TRUE(driver.call(TestDriver::STATUS, LauncherStatusRequest(), &status)) << driver.error();
  ASSERT_EQ(status.status(), LauncherStatusResponse::RUNNING) << Joined(status.logmessages());

  ASSERT_EQ(kill(init, SIGTERM), 0);
  ASSERT_TRUE(container_.waitForExit(5000)) << "still running 5 s after SIGTERM\n" << output();
  EXPECT_EQ(container_.exitCode(), 0) << output();
  expectNothingLeft();
}

// A driver port where nothing listens: the launcher gives up after its connection time-out
// (5 s by default) and says so in its log, which is the container's output.
TEST_F(ImageRunTest, WrongDriverPortEndsAfterTheConnectionTimeout) {
  const uint16_t port = UnusedPort();
  ASSERT_GT(port, 0);
  startContainer({"RUVEX_DRIVER_HOST=127.0.0.1", "RUVEX_DRIVER_PORT=" + std::to_string(port)});
  ASSERT_GT(waitForInit(), 0);
  noteProcesses();
  ASSERT_TRUE(container_.waitForExit(60000)) << output();
  EXPECT_TRUE(Contains(output(), "Timed out waiting for connection after ")) << output();
  EXPECT_EQ(container_.exitCode(), 0) << output();
  expectNothingLeft();
}

// Without the driver's address the entry says so in one line, and the exit code 2 comes out of
// the container through tini.
TEST_F(ImageRunTest, MissingDriverAddressEndsWithCode2) {
  startContainer({"RUVEX_BROWSER=chromium"});
  ASSERT_TRUE(container_.waitForExit(20000)) << output();
  EXPECT_EQ(container_.exitCode(), 2) << output();
  EXPECT_EQ(container_.stderrText(),
            "ruvexlauncher entry: RUVEX_DRIVER_HOST and RUVEX_DRIVER_PORT are not set; they name "
            "the driver to connect to\n");
}

// Firefox ESR, the image's other browser, through a session of the test's own driver, without
// capabilities: the page shows, the stop ends the browser, and after QUIT the container ends
// cleanly.
TEST_F(ImageRunTest, FirefoxSessionShowsThePage) {
  TestDriver driver;
  ASSERT_TRUE(driver.listen()) << driver.error();
  startContainer(driverEnv(driver.port(), "firefox-esr"), kNoCapabilities);
  ASSERT_GT(waitForInit(), 0);
  ASSERT_TRUE(driver.accept(60000)) << driver.error() << output();
  LauncherHandshakeResponse handshake;
  ASSERT_TRUE(driver.call(TestDriver::HANDSHAKE, LauncherHandshakeRequest(), &handshake))
      << driver.error();
  EXPECT_EQ(handshake.identifier(), "image-test-firefox-esr");
  LauncherStatusResponse started;
  ASSERT_TRUE(driver.call(TestDriver::START, LauncherStartRequest(), &started, 60000))
      << driver.error();
  ASSERT_EQ(started.status(), LauncherStatusResponse::RUNNING) << Joined(started.logmessages());

  bool shown = false;
  std::string lastLog;
  const int64_t deadline = MonotonicMs() + 90000;
  while (!shown && MonotonicMs() < deadline) {
    noteProcesses();
    LauncherScreenshotResponse shot;
    ASSERT_TRUE(driver.call(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &shot, 60000))
        << driver.error();
    lastLog = Joined(shot.logmessages());
    if (shot.has_imagedata()) {
      DecodedPicture picture;
      std::string error;
      ASSERT_TRUE(DecodePng(shot.imagedata(), &picture, &error)) << error;
      shown = ShowsThePage(picture);
    }
    if (!shown) SleepMs(500);
  }
  EXPECT_TRUE(shown) << "Firefox never showed the page\n" << lastLog << output();
  EXPECT_TRUE(sawProcessNamed("firefox")) << DescribeProcesses(seen_);
  EXPECT_EQ(launcherCapabilities(), "CapEff:\t0000000000000000\nCapBnd:\t0000000000000000\n");

  LauncherStatusResponse stopped;
  ASSERT_TRUE(driver.call(TestDriver::STOP, LauncherStopRequest(), &stopped, 60000))
      << driver.error();
  EXPECT_EQ(stopped.status(), LauncherStatusResponse::STOPPED) << Joined(stopped.logmessages());
  ASSERT_TRUE(driver.send(TestDriver::QUIT, nullptr)) << driver.error();
  ASSERT_TRUE(container_.waitForExit(30000)) << output();
  EXPECT_EQ(container_.exitCode(), 0) << output();
  expectNothingLeft();
}

}  // namespace
