/*
 * Drives a real runner over a loopback socket and checks what the driver sees, which handlers are
 * called, how often the browser is stopped and which log lines travel in which response. A test
 * sets up a Harness, changes its config or fakes, starts the runner on its own thread and accepts
 * the connection as a Driver, which sends frames and checks the answers. The fakes and the logger
 * are shared with the runner's thread, so their call records and remaining lines are read after
 * run has returned. Expected log lists depend on each response taking the lines captured so far
 * with it.
 */
#include "launcher/launcher_runner.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/shutdown.h"
#include "base/time_util.h"
#include "generated/launcher.pb.h"
#include "logging/logger.h"
#include "protocol/communicator.h"
#include "protocol/socket.h"
#include "testing/fake_launcher.h"

namespace {

using Lines = std::vector<std::string>;

// Stands in for the screenshot service and overrides only capture; the other calls the runner
// makes on it use what the interface provides. The calls list is filled on the runner's thread, so
// it is read after the join.
class FakeCapture final : public CapturescreenInterface {
 public:
  bool capture(const LauncherScreenshotRequest& request,
               LauncherScreenshotResponse* response) override {
    // One known MD5 and a time-out of 900 are recorded as "capture 1 900".
    calls.push_back("capture " + IntToString(request.knownmd5s_size()) + " " +
                    IntToString(request.knownmd5stimeoutms()));
    // Echoing the first known MD5 lets a test see that the request's content reached the handler
    // and the handler's response reached the driver.
    response->set_md5(request.knownmd5s_size() > 0 ? request.knownmd5s(0) : "0xnone");
    return true;
  }
  Lines calls;
};

// The driver's end of one connection. Its reads give up after 20 s, so that a missing answer
// fails the test instead of hanging it.
class Driver {
 public:
  // When no connection arrives within 20 s, communicator_ stays null. The other methods
  // dereference it unchecked, so a test must assert connected() first.
  explicit Driver(ServerSocket& listener) {
    std::unique_ptr<Socket> socket = listener.accept(20000);
    if (socket == nullptr) return;
    // Read before the socket is moved into the Communicator below; sendRaw and the receive
    // time-out need the plain descriptor.
    fd_ = socket->fd();
    timeval limit{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    communicator_ = std::make_unique<Communicator>(std::move(socket), false);
  }
  bool connected() const { return communicator_ != nullptr; }

  // Without a message the frame has no payload. The tests send HANDSHAKE, START, STATUS and STOP
  // this way and expect them to be served as requests with default values.
  bool send(int32_t type, const google::protobuf::Message* request = nullptr) {
    return communicator_->send(Message::Parser(type, REQUEST, request));
  }
  // Writes past the Communicator, for bytes that are not a valid request or for two frames in one
  // write. A short write counts as failure, and MSG_NOSIGNAL turns a closed peer into an error
  // instead of a SIGPIPE that would end the test program.
  bool sendRaw(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next response; none when the launcher closed the connection.
  std::unique_ptr<Message::Parser> receive() {
    std::unique_ptr<Message::Parser> frame;
    if (!communicator_->receive(&frame)) return nullptr;
    return frame;
  }
  // The message of the next response, which must be a |Response| of |type| with |status|.
  template <typename Response>
  std::unique_ptr<Response> expect(int32_t type, int32_t status) {
    std::unique_ptr<Message::Parser> frame = receive();
    // The checks here are EXPECT with a manual return, because the ASSERT macros return void and
    // do not compile in a function that returns a value.
    EXPECT_NE(frame, nullptr) << "no response to type " << type;
    if (frame == nullptr) return nullptr;
    EXPECT_EQ(frame->type(), type);
    EXPECT_EQ(frame->status(), status);
    std::unique_ptr<google::protobuf::Message> message = frame->createMessage();
    // The class is checked while the message still owns the object, so a mismatch frees it on
    // return. Only after that does release hand it over to the typed pointer.
    if (dynamic_cast<Response*>(message.get()) == nullptr) {
      ADD_FAILURE() << "response of type " << type << " is not a " << Response().GetTypeName();
      return nullptr;
    }
    return std::unique_ptr<Response>(static_cast<Response*>(message.release()));
  }
  // The response also takes the lines captured so far, the runner's entering line among them.
  // Later log checks therefore see only what was logged after the handshake.
  bool handshake() {
    if (!send(HANDSHAKE)) return false;
    return expect<LauncherHandshakeResponse>(HANDSHAKE, SUCCESS) != nullptr;
  }
  void close() { communicator_->close(); }

 private:
  std::unique_ptr<Communicator> communicator_;
  // Borrowed: the socket belongs to communicator_, so this number is of use only as long as that
  // connection is open.
  int32_t fd_ = -1;
};

// Copies the repeated field into a vector, so that it can be compared with a braced list in one
// expectation.
template <typename Response>
Lines LogLines(const Response& response) {
  return Lines(response.logmessages().begin(), response.logmessages().end());
}

// The lines no response has taken yet. The count and each line are fetched in separate calls, so
// the tests use this only once run has returned and no longer logs.
Lines Captured() {
  Logger* logger = Logger::instance();
  Lines lines;
  for (uint32_t i = 0; i < logger->getMessageCount(); ++i) lines.push_back(logger->getMessage(i));
  return lines;
}

// A runner on its own thread with fake handlers, connecting to a listening port of the test.
struct Harness {
  Harness() {
    launcher.handshakeResult = false;  // the runner answers SUCCESS anyway
    // Each handler logs a line of its own, which shows in which response the lines of a request
    // end up.
    launcher.handshakeLog = {"handshake served"};
    launcher.startLog = {"start served"};
    launcher.stopLog = {"stop served"};
    launcher.statusLog = {"status served"};
    // With this and the next two settings the fake answers the status requests of these tests with
    // CRASHED and the crash log text.
    launcher.runningCalls = 0;
    launcher.notRunningStatus = LauncherStatusResponse::CRASHED;
    launcher.crashLog = "crash log text";
    config.host = "127.0.0.1";
    config.port = listener.port();
    config.retryDelayMs = 10;
    config.connectTimeoutMs = 20000;  // ends a runner that a failing test left waiting
  }
  // Destroying a joinable std::thread ends the program, so the thread is joined here also when a
  // failed ASSERT left the test early. A Driver declared after the harness is destroyed before
  // this join. A test that calls run itself has no thread to join.
  ~Harness() {
    if (runner.joinable()) runner.join();
  }
  // The thread reads config and the fakes by reference, so a test must finish changing them before
  // this call.
  void start() {
    runner = std::thread([this] { launcherRunner.run(config); });
  }
  void join() { runner.join(); }

  // A new logger for each harness, so that a test looping over several cases finds only the lines
  // of its current run.
  Logger logger{FINEST, false};
  // Port 0 lets the system pick a free port; the constructor copies the chosen one into config.
  ServerSocket listener{0};
  FakeLauncher launcher;
  FakeCapture capture;
  // Holds references to the two fakes, so it must be declared after them.
  LauncherRunner launcherRunner{launcher, capture};
  Config config;
  std::thread runner;
};

// The level tag is padded to ten characters: "[FINE]" is followed by four spaces, "[WARNING]" by
// one.
const char kEntering[] = "[FINE]    --> Entering LauncherRunner::run";
const char kLeaving[] = "[FINE]    <-- Leaving LauncherRunner::run";

// Returns a copy, because the bytes belong to the local frame and end with it.
std::vector<uint8_t> FrameBytes(int32_t type, int32_t status,
                                const google::protobuf::Message* message) {
  Message::Parser frame(type, status, message);
  return std::vector<uint8_t>(frame.frameData(), frame.frameData() + frame.frameSize());
}

TEST(LauncherRunner, NoDriverEndsAfterTimeOut) {
  for (bool noquit : {false, true}) {
    SCOPED_TRACE(noquit ? "noquit" : "quit");
    Harness harness;
    harness.listener.close();  // nothing listens on the port now
    harness.config.connectTimeoutMs = 200;
    harness.config.retryDelayMs = 20;
    harness.config.noquit = noquit;
    // Runs on the test's own thread: with nobody listening, the time-out alone ends the loop.
    harness.launcherRunner.run(harness.config);

    Lines lines = Captured();
    // At least the entering line, the warning and the leaving line, with the warning second to
    // last.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), kEntering);
    EXPECT_EQ(lines.back(), kLeaving);
    const std::string prefix = "[WARNING] Timed out waiting for connection after ";
    const std::string& warning = lines[lines.size() - 2];
    ASSERT_EQ(warning.compare(0, prefix.size(), prefix), 0) << warning;
    EXPECT_EQ(warning.substr(warning.size() - 4), " ms.");
    long elapsed = std::strtol(warning.c_str() + prefix.size(), nullptr, 10);
    // Strictly more than 200, since the runner gives up only when the elapsed time exceeds the
    // setting.
    EXPECT_GT(elapsed, 200);
    if (noquit) {
      EXPECT_EQ(harness.launcher.quitCalls, 0);
    } else {
      EXPECT_GE(harness.launcher.quitCalls, 1) << "after every refused attempt";
    }
  }
}

TEST(LauncherRunner, HandshakeThenQuitEndsRunner) {
  Harness harness;
  // Logged before the runner starts, so it must come ahead of the entering line in the first
  // response.
  Logger::instance()->log(INFO, "start-up line");
  harness.start();
  Driver driver(harness.listener);
  ASSERT_TRUE(driver.connected());
  ASSERT_TRUE(driver.send(HANDSHAKE));
  std::unique_ptr<LauncherHandshakeResponse> response =
      driver.expect<LauncherHandshakeResponse>(HANDSHAKE, SUCCESS);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->identifier(), "fake:1");
  EXPECT_EQ(LogLines(*response),
            (Lines{"[INFO]    start-up line", kEntering, "[INFO]    handshake served"}));

  ASSERT_TRUE(driver.send(QUIT));
  EXPECT_EQ(driver.receive(), nullptr) << "QUIT is not answered; the connection closes";
  harness.join();
  EXPECT_EQ(harness.launcher.quitCalls, 1);
  // The handshake response took the earlier lines, and QUIT has no response to carry this last
  // one.
  EXPECT_EQ(Captured(), Lines{kLeaving});
  EXPECT_EQ(harness.listener.accept(200), nullptr) << "no further attempt";
}

TEST(LauncherRunner, DropsConnectionAndConnectsAgain) {
  LauncherStatusRequest status;
  status.set_processid(3);
  // 0x08 announces field 1 as a varint; both 0xFF bytes have the continuation bit set, so the
  // payload ends inside the number.
  const std::vector<uint8_t> garbage = {0x08, 0xFF, 0xFF};  // a varint that never ends
  // The header by hand (a payload the frame code would never build), then the payload. The
  // bytes are appended one by one: GCC 12 at -O3 takes a vector::insert of this size for an
  // out-of-bounds copy (-Warray-bounds), wrongly.
  auto withPayload = [](int32_t type, const std::vector<uint8_t>& payload) {
    // Eight header bytes: two fixed ones, the type, the status and a four-byte length with its
    // lowest byte last. Only that byte is filled, so a payload must stay below 256 bytes; the
    // garbage gives a length of 3.
    std::vector<uint8_t> bytes = {0x4C, 0x31, static_cast<uint8_t>(type),          0x00, 0,
                                  0,    0,    static_cast<uint8_t>(payload.size())};
    for (uint8_t byte : payload) bytes.push_back(byte);
    return bytes;
  };
  struct Case {
    const char* name;
    bool handshakeFirst;
    std::vector<uint8_t> frame;
  };
  // Each frame is well formed as a frame but not acceptable at its point in the exchange, so the
  // runner leaves the connection with running_ still true. QUIT is among them twice: before the
  // handshake the handshake check comes first, and with a payload it yields no message and is
  // dropped before its type is looked at.
  const Case cases[] = {
      {"QUIT before the handshake", false, FrameBytes(QUIT, REQUEST, nullptr)},
      {"STATUS before the handshake", false, FrameBytes(STATUS, REQUEST, &status)},
      {"unparsable handshake", false, withPayload(HANDSHAKE, garbage)},
      {"second handshake", true, FrameBytes(HANDSHAKE, REQUEST, nullptr)},
      {"unparsable status", true, withPayload(STATUS, garbage)},
      {"QUIT with a payload", true, withPayload(QUIT, {0x08, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    harness.start();
    {
      Driver first(harness.listener);
      ASSERT_TRUE(first.connected());
      if (c.handshakeFirst) {
        ASSERT_TRUE(first.handshake());
      }
      ASSERT_TRUE(first.sendRaw(c.frame));
      EXPECT_EQ(first.receive(), nullptr) << "dropped without an answer";
    }
    Driver second(harness.listener);
    ASSERT_TRUE(second.connected()) << "the runner connected again";
    EXPECT_TRUE(second.handshake());
    second.close();
    harness.join();
    // Once for the dropped connection and once for the one the driver closed.
    EXPECT_EQ(harness.launcher.quitCalls, 2);
    // Without a handshake on the first connection, only the second one reaches the handler; an
    // unparsable handshake is rejected before the call.
    EXPECT_EQ(harness.launcher.calls,
              c.handshakeFirst ? (Lines{"handshake", "handshake"}) : (Lines{"handshake"}));
  }
}

// Unlike a payload that does not parse, a bad header makes the receive itself fail, which ends the
// runner instead of leading to another connection.
TEST(LauncherRunner, MalformedHeaderEndsRunner) {
  Harness harness;
  harness.start();
  Driver driver(harness.listener);
  ASSERT_TRUE(driver.connected());
  ASSERT_TRUE(driver.handshake());
  // A response status sent to the launcher.
  ASSERT_TRUE(driver.sendRaw({0x4C, 0x31, 0x02, 0x01, 0, 0, 0, 0}));
  EXPECT_EQ(driver.receive(), nullptr);
  harness.join();
  EXPECT_EQ(harness.launcher.quitCalls, 1);
  EXPECT_EQ(harness.listener.accept(200), nullptr) << "no further attempt";
}

TEST(LauncherRunner, DriverClosingEndsRunner) {
  for (bool noquit : {false, true}) {
    SCOPED_TRACE(noquit ? "noquit" : "quit");
    Harness harness;
    harness.config.noquit = noquit;
    harness.start();
    Driver driver(harness.listener);
    ASSERT_TRUE(driver.connected());
    ASSERT_TRUE(driver.handshake());
    driver.close();
    harness.join();
    EXPECT_EQ(harness.launcher.quitCalls, noquit ? 0 : 1);
    EXPECT_EQ(harness.listener.accept(200), nullptr) << "no further attempt";
  }
}

// A request to end the launcher (SIGTERM and the like) ends the runner like the end of a
// connection: from the read that waits for the driver, the browser is stopped unless -noquit;
// from the pause between attempts, it ends without another attempt.
TEST(LauncherRunner, ShutdownRequestEndsTheRunner) {
  for (bool connected : {true, false}) {
    for (bool noquit : {false, true}) {
      SCOPED_TRACE(std::string(connected ? "waiting for a request" : "pausing") +
                   (noquit ? ", noquit" : ""));
      Harness harness;
      harness.config.noquit = noquit;
      harness.config.connectTimeoutMs = 0;  // only the request can end it
      if (!connected) {
        harness.listener.close();
        // A pause of 1000 s, so the join below returns in reasonable time only if the request cuts
        // the pause short.
        harness.config.retryDelayMs = 1000000;
      }
      harness.start();
      std::unique_ptr<Driver> driver;
      if (connected) {
        driver = std::make_unique<Driver>(harness.listener);
        ASSERT_TRUE(driver->connected());
        ASSERT_TRUE(driver->handshake());
      } else {
        // Gives the runner's thread time to get into the pause.
        SleepMs(100);
      }
      RequestShutdown(SIGTERM);
      harness.join();
      // The request is seen by the whole process and would end the next case at once. It is
      // withdrawn after the join, so that the runner cannot miss it.
      ResetShutdownForTest();
      // From the pause the loop is left before an attempt is made, so the browser is not stopped
      // there, whatever noquit says.
      EXPECT_EQ(harness.launcher.quitCalls, connected && !noquit ? 1 : 0);
      const Lines lines = Captured();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), kLeaving);
      for (const std::string& line : lines) {
        EXPECT_EQ(line.find("Timed out"), std::string::npos) << line;
      }
      if (connected) {
        EXPECT_EQ(harness.listener.accept(200), nullptr) << "no further attempt";
      }
    }
  }
}

TEST(LauncherRunner, DispatchesEachRequestToItsHandler) {
  Harness harness;
  harness.launcher.startResult = false;
  harness.start();
  Driver driver(harness.listener);
  ASSERT_TRUE(driver.connected());
  ASSERT_TRUE(driver.handshake());

  // A failed start is answered with FAILURE and the handler's response; the connection stays.
  ASSERT_TRUE(driver.send(START));
  auto started = driver.expect<LauncherStatusResponse>(START, FAILURE);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->status(), LauncherStatusResponse::STOPPED);
  EXPECT_EQ(LogLines(*started), Lines{"[INFO]    start served"});

  LauncherStatusRequest status;
  status.set_processid(7);
  ASSERT_TRUE(driver.send(STATUS, &status));
  auto statusResponse = driver.expect<LauncherStatusResponse>(STATUS, SUCCESS);
  ASSERT_NE(statusResponse, nullptr);
  EXPECT_EQ(statusResponse->status(), LauncherStatusResponse::CRASHED);
  EXPECT_EQ(statusResponse->crashlog(), "crash log text");
  EXPECT_EQ(LogLines(*statusResponse), Lines{"[INFO]    status served"});

  LauncherScreenshotRequest screenshot;
  screenshot.add_knownmd5s("0x0123456789abcdef0123456789abcdef");
  screenshot.set_knownmd5stimeoutms(900);
  ASSERT_TRUE(driver.send(SCREENSHOT, &screenshot));
  auto captured = driver.expect<LauncherScreenshotResponse>(SCREENSHOT, SUCCESS);
  ASSERT_NE(captured, nullptr);
  EXPECT_EQ(captured->md5(), "0x0123456789abcdef0123456789abcdef");
  EXPECT_EQ(captured->logmessages_size(), 0) << "nothing was logged since the last response";

  ASSERT_TRUE(driver.send(STOP));
  auto stopped = driver.expect<LauncherStatusResponse>(STOP, SUCCESS);
  ASSERT_NE(stopped, nullptr);
  EXPECT_TRUE(stopped->has_exitcode());

  ASSERT_TRUE(driver.send(QUIT));
  harness.join();
  // The order shows that requests are served one after the other; "status 7" carries the process
  // id of the request.
  EXPECT_EQ(harness.launcher.calls, (Lines{"handshake", "start", "status 7", "stop"}));
  EXPECT_EQ(harness.capture.calls, Lines{"capture 1 900"});
}

TEST(LauncherRunner, LinesCapturedBetweenConnectionsArriveInOrder) {
  Harness harness;
  // Makes the fake log a numbered line at each stop, so that there is something to capture between
  // connections.
  harness.launcher.logOnQuit = true;
  harness.start();
  // Either type is dropped when it comes before the handshake. Neither connection gets a response,
  // so the lines pile up for the third.
  for (int32_t type : {START, QUIT}) {
    Driver dropped(harness.listener);
    ASSERT_TRUE(dropped.connected());
    ASSERT_TRUE(dropped.send(type));
    EXPECT_EQ(dropped.receive(), nullptr);
  }
  Driver driver(harness.listener);
  ASSERT_TRUE(driver.connected());
  ASSERT_TRUE(driver.send(HANDSHAKE));
  auto response = driver.expect<LauncherHandshakeResponse>(HANDSHAKE, SUCCESS);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(LogLines(*response),
            (Lines{kEntering, "[INFO]    browser stopped 1", "[INFO]    browser stopped 2",
                   "[INFO]    handshake served"}));
  // The next response carries only what came after.
  ASSERT_TRUE(driver.send(STATUS));
  auto status = driver.expect<LauncherStatusResponse>(STATUS, SUCCESS);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(LogLines(*status), Lines{"[INFO]    status served"});
  // Lets the runner's receive fail, so that the join in the harness's destructor can return.
  driver.close();
}

TEST(LauncherRunner, AnswersTwoRequestsWrittenAtOnce) {
  Harness harness;
  harness.start();
  Driver driver(harness.listener);
  ASSERT_TRUE(driver.connected());
  ASSERT_TRUE(driver.handshake());
  LauncherStatusRequest first;
  first.set_processid(1);
  LauncherStatusRequest second;
  second.set_processid(2);
  std::vector<uint8_t> both = FrameBytes(STATUS, REQUEST, &first);
  std::vector<uint8_t> next = FrameBytes(STATUS, REQUEST, &second);
  // One write for both frames, so that the runner may read the second together with the first and
  // must keep it for its next receive.
  both.insert(both.end(), next.begin(), next.end());
  ASSERT_TRUE(driver.sendRaw(both));
  EXPECT_NE(driver.expect<LauncherStatusResponse>(STATUS, SUCCESS), nullptr);
  EXPECT_NE(driver.expect<LauncherStatusResponse>(STATUS, SUCCESS), nullptr)
      << "the second request was held in the buffer";
  driver.close();
  harness.join();
  EXPECT_EQ(harness.launcher.calls, (Lines{"handshake", "status 1", "status 2"}));
}

TEST(LauncherRunner, ConnectionDroppedAfterTimeOutEndsRunner) {
  Harness harness;
  harness.config.connectTimeoutMs = 300;
  harness.start();
  {
    Driver driver(harness.listener);
    ASSERT_TRUE(driver.connected());
    ASSERT_TRUE(driver.handshake());
    // 400 ms is past the limit of 300, yet the open connection is still served, because the limit
    // is checked only between connections.
    SleepMs(400);  // the time-out counts from the start of run, not from this connection
    // A second handshake drops the connection without ending the runner, so the loop goes back to
    // its time-out check, which now ends it.
    ASSERT_TRUE(driver.send(HANDSHAKE));
    EXPECT_EQ(driver.receive(), nullptr);
  }
  harness.join();
  EXPECT_EQ(harness.launcher.quitCalls, 1);
  Lines lines = Captured();
  // The entering line left with the handshake response; the warning and the leaving line remain.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[WARNING] Timed out waiting for connection after ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], kLeaving);
  EXPECT_EQ(harness.listener.accept(200), nullptr) << "no further attempt";
}

}  // namespace
