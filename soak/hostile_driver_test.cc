// Drivers that break the protocol, against the real ruvexlauncher: random payloads for every
// request type, malformed and truncated headers, a header that announces a huge payload, and a
// driver that vanishes while a big screenshot is being written to it. The launcher may end only
// where the runner's state table says so (a malformed header or a closed connection: exit code
// 0), drops the connection and reconnects after an unparsable payload, a wrong first frame or a
// failed send, and then answers every valid request. Every wait is bounded.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "generated/launcher.pb.h"
#include "gtest/gtest.h"
#include "screenshot/rgb_image.h"
#include "testing/process_tree.h"
#include "testing/screen_painter.h"
#include "testing/subprocess.h"
#include "testing/test_driver.h"
#include "testing/xvfb_server.h"

namespace {

const char kLauncher[] = RUVEX_LAUNCHER_PATH;
const char kHelper[] = RUVEX_CRASH_HELPER_PATH;

constexpr int kWaitMs = 20000;
// A screenshot request may keep the launcher grabbing for this long at most.
constexpr int32_t kMaxScreenshotBudgetMs = 1000;

using Type = TestDriver::Type;

std::string Frame(uint8_t type, uint8_t status, const std::string& payload) {
  return TestDriver::Header(type, status, static_cast<uint32_t>(payload.size())) + payload;
}

std::unique_ptr<google::protobuf::Message> NewRequest(int type) {
  switch (type) {
    case TestDriver::HANDSHAKE:
      return std::make_unique<LauncherHandshakeRequest>();
    case TestDriver::START:
      return std::make_unique<LauncherStartRequest>();
    case TestDriver::STATUS:
      return std::make_unique<LauncherStatusRequest>();
    case TestDriver::SCREENSHOT:
      return std::make_unique<LauncherScreenshotRequest>();
    default:
      return std::make_unique<LauncherStopRequest>();
  }
}

std::unique_ptr<google::protobuf::Message> NewResponse(int type) {
  switch (type) {
    case TestDriver::HANDSHAKE:
      return std::make_unique<LauncherHandshakeResponse>();
    case TestDriver::SCREENSHOT:
      return std::make_unique<LauncherScreenshotResponse>();
    default:
      return std::make_unique<LauncherStatusResponse>();
  }
}

void AppendVarint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// Random payloads: a third of them raw bytes (which mostly do not parse), the others well-formed
// wire records with random field numbers, wire types and values (which parse, the schema's own
// fields with a wrong wire type and unknown fields included).
class PayloadMaker {
 public:
  explicit PayloadMaker(uint32_t seed) : random_(seed) {}

  std::string make() {
    std::string out;
    if (pick(3) == 0) {
      size_t length = 1 + pick(48);
      for (size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(pick(256)));
      return out;
    }
    size_t fields = 1 + pick(4);
    for (size_t i = 0; i < fields; ++i) {
      uint64_t number = 1 + pick(8);
      switch (pick(4)) {
        case 0:
          AppendVarint(number << 3, &out);
          AppendVarint(pick(2) == 0 ? pick(5000) : random_() * uint64_t{0x100000001}, &out);
          break;
        case 1: {
          AppendVarint((number << 3) | 2, &out);
          size_t length = pick(40);
          AppendVarint(length, &out);
          for (size_t j = 0; j < length; ++j) out.push_back(static_cast<char>(' ' + pick(95)));
          break;
        }
        case 2:
          AppendVarint((number << 3) | 5, &out);
          for (int j = 0; j < 4; ++j) out.push_back(static_cast<char>(pick(256)));
          break;
        default:
          AppendVarint((number << 3) | 1, &out);
          for (int j = 0; j < 8; ++j) out.push_back(static_cast<char>(pick(256)));
          break;
      }
    }
    return out;
  }

  uint64_t pick(uint64_t bound) { return random_() % bound; }

 private:
  std::mt19937 random_;
};

uint32_t Seed() {
  const char* text = std::getenv("RUVEX_HOSTILE_SEED");
  uint32_t seed = text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 8;
  std::printf("payload seed %u (set RUVEX_HOSTILE_SEED to vary)\n", seed);
  return seed;
}

// The launcher and the driver's end of its connection, on a private Xvfb of |screen|.
class HostileDriverTest : public ::testing::Test {
 protected:
  static void StartXvfb(const std::string& screen) {
    // A browser that a killed launcher leaves behind comes back here to be reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    xvfb_ = XvfbServer::StartOrExplain(screen, &skipReason_);
  }
  static void SetUpTestSuite() { StartXvfb("640x480x24"); }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(driver_.listen()) << driver_.error();
  }

  void TearDown() override {
    if (launcher_->running()) {
      std::vector<ProcInfo> left = DescendantsOf(launcher_->pid());
      launcher_->killAndReap();
      for (const ProcInfo& process : left) ::kill(process.pid, SIGKILL);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Starts the launcher, which reconnects for ever, with the helper sleeping as the browser,
  // and accepts its first connection.
  void startLauncher() {
    if (launcher_->running()) launcher_->killAndReap();
    launcher_ = std::make_unique<Subprocess>();
    ASSERT_TRUE(launcher_->start({kLauncher, "-display", xvfb_->displayName(), "-host", "127.0.0.1",
                                  "-port", std::to_string(driver_.port()), "-connecttimeout", "0",
                                  "-bin", kHelper, "sleep"}))
        << launcher_->error();
    ASSERT_TRUE(driver_.accept(kWaitMs)) << driver_.error() << "\n" << launcher_->stderrText();
  }

  // Sends |request| and checks that it is answered with a frame of its type whose payload
  // parses as the response class.
  void expectAnswered(Type type, const google::protobuf::Message& request,
                      google::protobuf::Message* response = nullptr) {
    std::unique_ptr<google::protobuf::Message> own = NewResponse(type);
    if (response == nullptr) response = own.get();
    uint8_t status = 0;
    ASSERT_TRUE(driver_.call(type, request, response, kWaitMs, &status))
        << "request " << int{type} << ": " << driver_.error() << "\n"
        << launcher_->stderrText();
    EXPECT_TRUE(status == TestDriver::SUCCESS || status == TestDriver::FAILURE) << int{status};
  }

  void handshake() { expectAnswered(TestDriver::HANDSHAKE, LauncherHandshakeRequest()); }

  // The launcher dropped the connection without an answer, still runs, and comes back.
  void expectDroppedAndReconnected(const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(driver_.waitForClose(kWaitMs)) << "the connection was not dropped";
    ASSERT_TRUE(driver_.accept(kWaitMs)) << "no reconnect: " << driver_.error() << "\n"
                                         << launcher_->stderrText();
    ASSERT_TRUE(launcher_->running());
  }

  // The launcher closes the connection (unless the driver has closed it already) and ends with
  // exit code 0.
  void expectCleanExit(const std::string& what, bool driverClosed = false) {
    SCOPED_TRACE(what);
    if (!driverClosed) {
      EXPECT_TRUE(driver_.waitForClose(kWaitMs)) << "no close, or an answer";
    }
    ASSERT_TRUE(launcher_->waitForExit(kWaitMs)) << "the launcher did not end";
    EXPECT_TRUE(launcher_->exitedNormally()) << "signal " << launcher_->termSignal();
    EXPECT_EQ(launcher_->exitCode(), 0) << launcher_->stderrText();
    EXPECT_EQ(launcher_->stderrText().find("Sanitizer"), std::string::npos)
        << launcher_->stderrText();
  }

  // Answers a status request and a screenshot request (after a handshake unless the
  // connection has had one), then quits cleanly.
  void expectServesThenQuit(bool handshakeFirst = true) {
    if (handshakeFirst) handshake();
    expectAnswered(TestDriver::STATUS, LauncherStatusRequest());
    expectAnswered(TestDriver::SCREENSHOT, LauncherScreenshotRequest());
    ASSERT_TRUE(driver_.send(TestDriver::QUIT, nullptr));
    expectCleanExit("after QUIT");
  }

  static std::unique_ptr<XvfbServer> xvfb_;
  static std::string skipReason_;
  TestDriver driver_;
  // Replaced for every launcher run.
  std::unique_ptr<Subprocess> launcher_ = std::make_unique<Subprocess>();
};

std::unique_ptr<XvfbServer> HostileDriverTest::xvfb_;
std::string HostileDriverTest::skipReason_;

TEST_F(HostileDriverTest, RandomPayloadsForEveryRequestType) {
  PayloadMaker maker(Seed());
  startLauncher();
  handshake();
  int served = 0;
  int dropped = 0;
  for (int round = 0; round < 24; ++round) {
    // Every request type in turn; after a dropped connection the first frame is now and then a
    // random handshake.
    int type = round % 5;
    std::string payload = maker.make();
    std::unique_ptr<google::protobuf::Message> parsed = NewRequest(type);
    bool parses = parsed->ParseFromString(payload);
    if (parses && type == TestDriver::SCREENSHOT) {
      auto* screenshot = static_cast<LauncherScreenshotRequest*>(parsed.get());
      if (screenshot->knownmd5stimeoutms() > kMaxScreenshotBudgetMs) continue;
    }
    SCOPED_TRACE("round " + std::to_string(round) + " type " + std::to_string(type));
    ASSERT_TRUE(driver_.sendBytes(Frame(static_cast<uint8_t>(type), 0, payload)));
    if (type == TestDriver::HANDSHAKE || !parses) {
      // A second handshake, or a payload its class cannot parse.
      expectDroppedAndReconnected(parses ? "second handshake" : "unparsable payload");
      ++dropped;
      if (maker.pick(2) == 0) {
        payload = maker.make();
        parses = LauncherHandshakeRequest().ParseFromString(payload);
        ASSERT_TRUE(driver_.sendBytes(Frame(TestDriver::HANDSHAKE, 0, payload)));
        if (!parses) {
          expectDroppedAndReconnected("unparsable first handshake");
          ++dropped;
        } else {
          uint8_t t = 0, s = 0;
          std::string answer;
          ASSERT_TRUE(driver_.receiveFrame(kWaitMs, &t, &s, &answer)) << driver_.error();
          EXPECT_EQ(t, TestDriver::HANDSHAKE);
          EXPECT_TRUE(LauncherHandshakeResponse().ParseFromString(answer));
          continue;
        }
      }
      handshake();
      continue;
    }
    uint8_t t = 0, s = 0;
    std::string answer;
    ASSERT_TRUE(driver_.receiveFrame(kWaitMs, &t, &s, &answer)) << driver_.error() << "\n"
                                                                << launcher_->stderrText();
    EXPECT_EQ(t, type);
    EXPECT_TRUE(s == TestDriver::SUCCESS || s == TestDriver::FAILURE);
    EXPECT_TRUE(NewResponse(type)->ParseFromString(answer));
    ++served;
  }
  std::printf("random payloads: %d served, %d dropped connections\n", served, dropped);
  EXPECT_GT(served, 0);
  EXPECT_GT(dropped, 0);
  // Every round ends on a connection that has had its handshake.
  expectServesThenQuit(/*handshakeFirst=*/false);
}

TEST_F(HostileDriverTest, WrongFramesDropTheConnection) {
  struct Case {
    const char* what;
    bool afterHandshake;
    std::string bytes;
  };
  const Case cases[] = {
      {"STATUS before the handshake", false, Frame(TestDriver::STATUS, 0, "")},
      {"QUIT before the handshake", false, Frame(TestDriver::QUIT, 0, "")},
      {"START before the handshake", false, Frame(TestDriver::START, 0, "")},
      {"unparsable handshake", false, Frame(TestDriver::HANDSHAKE, 0, "\x0a\x7f")},
      {"second handshake", true, Frame(TestDriver::HANDSHAKE, 0, "")},
      {"unparsable status payload", true, Frame(TestDriver::STATUS, 0, "\x08")},
      {"truncated string in a screenshot request", true,
       Frame(TestDriver::SCREENSHOT, 0,
             "\x0a\x20"
             "0x00")},
      {"QUIT with a payload", true, Frame(TestDriver::QUIT, 0, "\x08\x01")},
  };
  startLauncher();
  for (const Case& c : cases) {
    if (c.afterHandshake) handshake();
    ASSERT_TRUE(driver_.sendBytes(c.bytes));
    expectDroppedAndReconnected(c.what);
    if (HasFatalFailure()) return;
  }
  expectServesThenQuit();
}

TEST_F(HostileDriverTest, MalformedHeadersAndClosedConnectionsEndTheLauncher) {
  std::mt19937 random(Seed());
  std::string randomHeader;
  for (int i = 0; i < 8; ++i) randomHeader.push_back(static_cast<char>(random() % 256));
  randomHeader[0] = 'X';  // certainly malformed
  const std::string hugeHeader = TestDriver::Header(TestDriver::SCREENSHOT, 0, 0xFFFFFFF0u);
  struct Case {
    const char* what;
    bool afterHandshake;
    std::string bytes;  // sent, then the driver closes the connection
    bool closeAfter;
  };
  const Case cases[] = {
      {"bad magic", true, "L2" + TestDriver::Header(2, 0, 0).substr(2), false},
      {"type 6", true, TestDriver::Header(6, 0, 0), false},
      {"response status sent to the launcher", true, TestDriver::Header(2, 1, 0), false},
      {"status 3", true, TestDriver::Header(2, 3, 0), false},
      {"random header", true, randomHeader, false},
      {"bad magic as the first frame", false, std::string(8, '\0'), false},
      {"truncated header", true, TestDriver::Header(2, 0, 0).substr(0, 5), true},
      {"truncated payload", true, TestDriver::Header(2, 0, 100) + std::string(10, '\x08'), true},
      {"huge payload announced, then gone", true, hugeHeader + std::string(100000, '\x0a'), true},
      {"closed right after the handshake", true, "", true},
      {"closed before the handshake", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startLauncher();
    if (HasFatalFailure()) return;
    if (c.afterHandshake) handshake();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(driver_.sendBytes(c.bytes)) << driver_.error();
    }
    if (c.closeAfter) driver_.closeConnection();
    expectCleanExit(c.what, c.closeAfter);
    if (HasFatalFailure()) return;
  }
}

// A screen full of noise: its PNG is as large as the raw pixels, far more than the socket
// buffers between the launcher and the driver hold, so the launcher is still writing when the
// driver goes.
class VanishingDriverTest : public HostileDriverTest {
 protected:
  static void SetUpTestSuite() {
    StartXvfb("2560x1600x24");
    if (!skipReason_.empty()) return;
    painter_ = std::make_unique<ScreenPainter>();
    std::string error;
    if (!painter_->open(xvfb_->displayName(), &error)) {
      skipReason_ = "cannot paint the screen: " + error;
      return;
    }
    RgbImage noise(static_cast<uint64_t>(painter_->width()),
                   static_cast<uint64_t>(painter_->height()), 0);
    std::mt19937 random(5);
    uint8_t* pixels = noise.mutablePixels();
    for (uint64_t i = 0; i < noise.width() * noise.height() * 3; ++i) {
      pixels[i] = static_cast<uint8_t>(random());
    }
    if (!painter_->paint(noise)) skipReason_ = "painting the noise failed";
  }
  static void TearDownTestSuite() {
    painter_.reset();
    HostileDriverTest::TearDownTestSuite();
  }

  static std::unique_ptr<ScreenPainter> painter_;
};

std::unique_ptr<ScreenPainter> VanishingDriverTest::painter_;

TEST_F(VanishingDriverTest, DriverGoneDuringScreenshotResponse) {
  struct Case {
    const char* what;
    bool readFirstByte;  // of the response, before the driver closes
  };
  const Case cases[] = {
      {"closed right after the request", false},
      {"closed after the first byte of the response", true},
  };
  startLauncher();
  handshake();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectAnswered(TestDriver::START, LauncherStartRequest());
    ASSERT_TRUE(driver_.send(TestDriver::SCREENSHOT, nullptr)) << driver_.error();
    // waitForClose reads one byte: the response has begun, and most of it is still to come.
    if (c.readFirstByte) {
      EXPECT_FALSE(driver_.waitForClose(kWaitMs)) << "closed, not answered";
    }
    driver_.closeConnection();
    // The failed send drops the connection; the launcher reconnects and serves again.
    ASSERT_TRUE(driver_.accept(kWaitMs)) << "no reconnect: " << driver_.error() << "\n"
                                         << launcher_->stderrText();
    ASSERT_TRUE(launcher_->running());
    handshake();
    expectAnswered(TestDriver::START, LauncherStartRequest());
    LauncherScreenshotResponse picture;
    expectAnswered(TestDriver::SCREENSHOT, LauncherScreenshotRequest(), &picture);
    EXPECT_EQ(picture.width(), 2560);
    EXPECT_EQ(picture.height(), 1600);
    // More than the socket buffers hold, which is what makes the send above fail.
    EXPECT_GT(picture.imagedata().size(), size_t{10} << 20);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(driver_.send(TestDriver::QUIT, nullptr));
  expectCleanExit("after QUIT");
}

}  // namespace
