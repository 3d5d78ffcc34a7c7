#include "protocol/communicator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/time_util.h"
#include "generated/launcher.pb.h"

namespace {

std::vector<uint8_t> FrameBytes(int32_t type, int32_t status,
                                const google::protobuf::Message* message) {
  Message::Parser frame(type, status, message);
  return std::vector<uint8_t>(frame.frameData(), frame.frameData() + frame.frameSize());
}

std::vector<uint8_t> StatusRequestBytes(int32_t processId) {
  LauncherStatusRequest request;
  request.set_processid(processId);
  return FrameBytes(STATUS, REQUEST, &request);
}

int32_t ProcessIdOf(const Message::Parser& frame) {
  std::unique_ptr<google::protobuf::Message> message = frame.createMessage();
  auto* request = dynamic_cast<LauncherStatusRequest*>(message.get());
  return request == nullptr ? -1 : request->processid();
}

// A socket whose reads return scripted chunks (at most what the caller has room for), then the
// end of the stream. Counts the reads. Its descriptor is /dev/null, only so that it counts as
// open.
class ScriptedSocket : public Socket {
 public:
  ScriptedSocket(std::deque<std::vector<uint8_t>> chunks, int* reads)
      : Socket(open("/dev/null", O_RDONLY | O_CLOEXEC)),
        chunks_(std::move(chunks)),
        reads_(reads) {}

  int64_t read(void* buffer, uint64_t size) override {
    ++*reads_;
    if (chunks_.empty()) return 0;
    std::vector<uint8_t>& chunk = chunks_.front();
    uint64_t count = chunk.size() < size ? chunk.size() : size;
    std::memcpy(buffer, chunk.data(), count);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    if (chunk.empty()) chunks_.pop_front();
    return static_cast<int64_t>(count);
  }
  bool write(const void*, uint64_t) override { return true; }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  int* reads_;
};

std::unique_ptr<Socket> Scripted(std::deque<std::vector<uint8_t>> chunks, int* reads) {
  return std::make_unique<ScriptedSocket>(std::move(chunks), reads);
}

// Both ends of a socketpair: |near| inside a Communicator, |far| for the test to write to.
struct Pair {
  std::unique_ptr<Communicator> communicator;
  int far = -1;

  explicit Pair(bool isClient) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    communicator = std::make_unique<Communicator>(std::make_unique<Socket>(fds[0]), isClient);
    far = fds[1];
  }
  ~Pair() {
    if (far != -1) ::close(far);
  }
  bool write(const std::vector<uint8_t>& bytes) const {
    return ::write(far, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // True when the near end has been closed: the far end reads the end of the stream.
  bool nearClosed() const {
    char byte;
    return ::read(far, &byte, 1) == 0;
  }
};

TEST(Communicator, AssemblesFrameSplitAcrossReads) {
  std::vector<uint8_t> frame = StatusRequestBytes(300);
  // Header split after 3 bytes, then the rest of the header, then the payload byte by byte.
  std::deque<std::vector<uint8_t>> chunks = {{frame.begin(), frame.begin() + 3},
                                             {frame.begin() + 3, frame.begin() + 8}};
  for (size_t i = 8; i < frame.size(); ++i) chunks.push_back({frame[i]});
  int reads = 0;
  Communicator communicator(Scripted(chunks, &reads), true);
  std::unique_ptr<Message::Parser> received;
  ASSERT_TRUE(communicator.receive(&received));
  EXPECT_EQ(reads, static_cast<int>(2 + frame.size() - 8));
  EXPECT_TRUE(received->ownsBuffer());
  EXPECT_EQ(ProcessIdOf(*received), 300);
  EXPECT_EQ(communicator.used(), 0u);
  EXPECT_FALSE(communicator.receive(&received)) << "end of stream";
  EXPECT_FALSE(communicator.connected());
}

TEST(Communicator, HandsOutBufferedFrameWithoutReading) {
  std::vector<uint8_t> both = StatusRequestBytes(1);
  std::vector<uint8_t> second = StatusRequestBytes(2);
  both.insert(both.end(), second.begin(), second.end());
  int reads = 0;
  Communicator communicator(Scripted({both}, &reads), true);

  std::unique_ptr<Message::Parser> first;
  ASSERT_TRUE(communicator.receive(&first));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(communicator.used(), second.size());
  std::unique_ptr<Message::Parser> next;
  ASSERT_TRUE(communicator.receive(&next));
  EXPECT_EQ(reads, 1) << "the second frame was already held";
  // The first frame's bytes are its own, not a view of the buffer that has moved on.
  EXPECT_EQ(ProcessIdOf(*first), 1);
  EXPECT_EQ(ProcessIdOf(*next), 2);
}

TEST(Communicator, BufferDoublesForLargeFrame) {
  Pair pair(false);
  ASSERT_NE(pair.far, -1);
  LauncherScreenshotResponse response;
  response.set_imagedata(std::string(10000 - 3, 'p'));  // tag and two length bytes: 10000
  std::vector<uint8_t> bytes = FrameBytes(SCREENSHOT, SUCCESS, &response);
  ASSERT_EQ(bytes.size(), 10008u);
  EXPECT_EQ(pair.communicator->capacity(), 4096u);

  std::thread writer([&] { EXPECT_TRUE(pair.write(bytes)); });
  std::unique_ptr<Message::Parser> received;
  bool ok = pair.communicator->receive(&received);
  writer.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(pair.communicator->capacity(), 16384u);
  std::unique_ptr<google::protobuf::Message> message = received->createMessage();
  auto* parsed = dynamic_cast<LauncherScreenshotResponse*>(message.get());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->imagedata(), response.imagedata());

  // The buffer keeps its size for the frames that follow.
  ASSERT_TRUE(pair.write(FrameBytes(SCREENSHOT, FAILURE, nullptr)));
  ASSERT_TRUE(pair.communicator->receive(&received));
  EXPECT_EQ(received->status(), FAILURE);
  EXPECT_EQ(pair.communicator->capacity(), 16384u);
}

TEST(Communicator, MalformedHeaderClosesConnection) {
  struct Case {
    const char* name;
    bool isClient;
    std::vector<uint8_t> bytes;  // whole frames, payload included
  };
  const Case cases[] = {
      {"first magic byte", true, {0x4D, 0x31, 0x02, 0x00, 0, 0, 0, 2, 0x08, 0x07}},
      {"second magic byte", true, {0x4C, 0x00, 0x02, 0x00, 0, 0, 0, 0}},
      {"type 6", true, {0x4C, 0x31, 0x06, 0x00, 0, 0, 0, 0}},
      {"status 3", false, {0x4C, 0x31, 0x02, 0x03, 0, 0, 0, 0}},
      {"response sent to the launcher", true, {0x4C, 0x31, 0x02, 0x01, 0, 0, 0, 0}},
      {"failure sent to the launcher", true, {0x4C, 0x31, 0x00, 0x02, 0, 0, 0, 0}},
      {"request sent to the driver", false, {0x4C, 0x31, 0x02, 0x00, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.isClient);
    ASSERT_NE(pair.far, -1);
    // A good frame first: the bad one behind it is found when it is reached.
    std::vector<uint8_t> bytes =
        c.isClient ? StatusRequestBytes(5) : FrameBytes(STOP, SUCCESS, nullptr);
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    ASSERT_TRUE(pair.write(bytes));
    std::unique_ptr<Message::Parser> received;
    ASSERT_TRUE(pair.communicator->receive(&received));
    EXPECT_FALSE(pair.communicator->receive(&received));
    EXPECT_FALSE(pair.communicator->connected());
    EXPECT_TRUE(pair.nearClosed());
    EXPECT_FALSE(pair.communicator->receive(&received));
    EXPECT_FALSE(pair.communicator->send(Message::Parser(QUIT, REQUEST, nullptr)));
  }
}

TEST(Communicator, SendWritesWholeFrame) {
  Pair pair(false);
  ASSERT_NE(pair.far, -1);
  LauncherStatusRequest request;
  request.set_processid(7);
  ASSERT_TRUE(pair.communicator->send(Message::Parser(STATUS, REQUEST, &request)));
  uint8_t bytes[16];
  ASSERT_EQ(::read(pair.far, bytes, sizeof(bytes)), 10);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 10), StatusRequestBytes(7));

  // A frame that could not be built is refused; after close() nothing goes out.
  LauncherStatusResponse incomplete;
  EXPECT_FALSE(pair.communicator->send(Message::Parser(STATUS, SUCCESS, &incomplete)));
  pair.communicator->close();
  EXPECT_FALSE(pair.communicator->send(Message::Parser(QUIT, REQUEST, nullptr)));
  EXPECT_TRUE(pair.nearClosed());
  pair.communicator->close();  // again: nothing happens
}

TEST(Communicator, ConnectingAndAcceptingEnds) {
  // The accepting end listens inside its constructor, so the connecting end retries until it
  // gets through. The port was free a moment ago.
  uint16_t port = ServerSocket(0).port();
  ASSERT_NE(port, 0);
  std::unique_ptr<Communicator> driver;
  std::thread accepting([&] { driver = std::make_unique<Communicator>(port); });
  std::unique_ptr<Communicator> launcher;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    launcher = std::make_unique<Communicator>("localhost", port);
    if (launcher->connected()) break;
    SleepMs(10);
  }
  accepting.join();
  ASSERT_TRUE(launcher->connected());
  ASSERT_TRUE(driver->connected());
  EXPECT_TRUE(launcher->isClient());
  EXPECT_FALSE(driver->isClient());

  ASSERT_TRUE(driver->send(Message::Parser(HANDSHAKE, REQUEST, nullptr)));
  std::unique_ptr<Message::Parser> frame;
  ASSERT_TRUE(launcher->receive(&frame));
  EXPECT_EQ(frame->type(), HANDSHAKE);
  LauncherHandshakeResponse response;
  response.set_identifier("test:1");
  ASSERT_TRUE(launcher->send(Message::Parser(HANDSHAKE, SUCCESS, &response)));
  ASSERT_TRUE(driver->receive(&frame));
  std::unique_ptr<google::protobuf::Message> message = frame->createMessage();
  auto* parsed = dynamic_cast<LauncherHandshakeResponse*>(message.get());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->identifier(), "test:1");

  // The listening socket was closed once the connection was accepted.
  Communicator late("127.0.0.1", port);
  EXPECT_FALSE(late.connected());
  EXPECT_FALSE(late.receive(&frame));
}

TEST(Communicator, RefusedConnectionFailsEveryCall) {
  uint16_t port = ServerSocket(0).port();  // free a moment ago, nothing listens now
  Communicator communicator("127.0.0.1", port);
  EXPECT_FALSE(communicator.connected());
  std::unique_ptr<Message::Parser> frame;
  EXPECT_FALSE(communicator.receive(&frame));
  EXPECT_FALSE(communicator.send(Message::Parser(QUIT, REQUEST, nullptr)));
}

TEST(Communicator, BoundedAcceptGivesUp) {
  ServerSocket listener(0);
  ASSERT_NE(listener.fd(), -1);
  Communicator nobody(listener, 50);
  EXPECT_FALSE(nobody.connected());

  Communicator launcher("127.0.0.1", listener.port());
  ASSERT_TRUE(launcher.connected());
  Communicator driver(listener, 20000);
  EXPECT_TRUE(driver.connected());
  EXPECT_FALSE(driver.isClient());
}

}  // namespace
