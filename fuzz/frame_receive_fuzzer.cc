// Fuzzes the receive path of the framing: an arbitrary byte stream, cut into arbitrary read
// sizes, goes through a real socket into a Communicator, and every frame it hands out is turned
// into a message with Message::Parser::createMessage.
//
// Input layout:
//   byte 0        bit 0: the receiving end (0: the connecting end, which receives requests, as
//                 the launcher does; 1: the accepting end, which receives responses, as the
//                 driver does); bits 1..3: number of read sizes minus 1
//   next n bytes  the read sizes, used in turn (see ReadSize)
//   the rest      the bytes the peer sends before it closes the connection
//
// The frames the Communicator hands out are checked against a framer written out here on its
// own: the same frames, byte for byte, in the same order, and then a failed receive exactly
// where the stream ends or breaks the protocol.

#include <google/protobuf/stubs/logging.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "generated/launcher.pb.h"
#include "protocol/communicator.h"
#include "protocol/message.h"
#include "protocol/socket.h"

namespace {

// The library logs every response that lacks a required field; such payloads are part of the
// input space, and the lines would drown the fuzzer's own output.
const bool kLibraryLogOff = (google::protobuf::SetLogHandler(nullptr), true);

// More than the fuzz runs hand in (-max_len), and less than a socket buffer holds, so that the
// whole stream can be written before the Communicator reads.
constexpr size_t kMaxStream = size_t{64} * 1024;

// 1..64, 8..512, 64..4096 or 512..32768 bytes: single bytes, headers split anywhere, and reads
// larger than the first receive buffer.
size_t ReadSize(uint8_t code) {
  return (static_cast<size_t>(code & 0x3F) + 1) << (3 * (code >> 6));
}

// A Socket whose reads return at most the next of a cycle of sizes, so the Communicator sees
// the stream in exactly the pieces the input chose.
class ChunkedSocket : public Socket {
 public:
  ChunkedSocket(int fd, std::vector<size_t> sizes) : Socket(fd), sizes_(std::move(sizes)) {}

  int64_t read(void* buffer, uint64_t size) override {
    size_t limit = sizes_[next_++ % sizes_.size()];
    return Socket::read(buffer, size < limit ? size : limit);
  }

 private:
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

// One frame as the independent framer sees it.
struct ExpectedFrame {
  size_t offset;
  size_t size;
  uint8_t type;
  uint8_t status;
};

// Cuts |stream| into frames by the header rules: magic "L1", type at most 5, status at most 2
// and fitting the receiving end. Stops at the first malformed or incomplete frame.
std::vector<ExpectedFrame> ExpectedFrames(const uint8_t* stream, size_t count,
                                          bool expectsResponses) {
  std::vector<ExpectedFrame> frames;
  size_t offset = 0;
  while (count - offset >= 8) {
    const uint8_t* h = stream + offset;
    bool statusFits = expectsResponses ? (h[3] == 1 || h[3] == 2) : h[3] == 0;
    if (h[0] != 'L' || h[1] != '1' || h[2] > 5 || !statusFits) break;
    uint64_t length =
        (uint64_t{h[4]} << 24) | (uint64_t{h[5]} << 16) | (uint64_t{h[6]} << 8) | uint64_t{h[7]};
    if (length > count - offset - 8) break;
    frames.push_back({offset, static_cast<size_t>(8 + length), h[2], h[3]});
    offset += 8 + length;
  }
  return frames;
}

// The message of a received frame: present exactly when its class parses the payload, and then
// it survives being built into a frame and parsed again unchanged.
void CheckMessage(const Message::Parser& frame) {
  std::unique_ptr<google::protobuf::Message> message = frame.createMessage();
  if (frame.type() == QUIT) {
    FUZZ_CHECK(message == nullptr);
    return;
  }
  std::unique_ptr<google::protobuf::Message> reference;
  if (frame.status() == REQUEST) {
    switch (frame.type()) {
      case HANDSHAKE:
        reference = std::make_unique<LauncherHandshakeRequest>();
        break;
      case START:
        reference = std::make_unique<LauncherStartRequest>();
        break;
      case STATUS:
        reference = std::make_unique<LauncherStatusRequest>();
        break;
      case SCREENSHOT:
        reference = std::make_unique<LauncherScreenshotRequest>();
        break;
      default:
        reference = std::make_unique<LauncherStopRequest>();
        break;
    }
  } else {
    switch (frame.type()) {
      case HANDSHAKE:
        reference = std::make_unique<LauncherHandshakeResponse>();
        break;
      case SCREENSHOT:
        reference = std::make_unique<LauncherScreenshotResponse>();
        break;
      default:
        reference = std::make_unique<LauncherStatusResponse>();
        break;
    }
  }
  bool parses =
      reference->ParseFromArray(frame.payloadData(), static_cast<int>(frame.payloadLength()));
  FUZZ_CHECK(parses == (message != nullptr));
  if (message == nullptr) return;
  FUZZ_CHECK(message->GetDescriptor() == reference->GetDescriptor());

  Message::Parser built(frame.type(), frame.status(), message.get());
  FUZZ_CHECK(built.complete());
  FUZZ_CHECK(built.frameSize() == built.payloadLength() + 8);
  Message::Parser examined(built.frameData(), built.frameSize(), frame.status() != REQUEST);
  FUZZ_CHECK(examined.valid());
  FUZZ_CHECK(examined.complete());
  FUZZ_CHECK(examined.type() == frame.type());
  FUZZ_CHECK(examined.status() == frame.status());
  std::unique_ptr<google::protobuf::Message> again = examined.createMessage();
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(again->SerializeAsString() == message->SerializeAsString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool accepting = (data[0] & 1) != 0;
  size_t sizeCount = ((data[0] >> 1) & 7) + 1;
  if (size < 1 + sizeCount) return 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < sizeCount; ++i) sizes.push_back(ReadSize(data[1 + i]));
  const uint8_t* stream = data + 1 + sizeCount;
  size_t streamSize = size - 1 - sizeCount;
  if (streamSize > kMaxStream) streamSize = kMaxStream;

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  int buffer = static_cast<int>(2 * kMaxStream);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // The peer writes what fits without blocking and closes; the rest of the input is dropped,
  // and the expectation is made from what was actually sent.
  size_t sent = 0;
  while (sent < streamSize) {
    ssize_t n = ::send(fds[1], stream + sent, streamSize - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fds[1]);

  Communicator communicator(std::make_unique<ChunkedSocket>(fds[0], std::move(sizes)),
                            /*isClient=*/!accepting);
  std::vector<ExpectedFrame> expected = ExpectedFrames(stream, sent, accepting);
  std::vector<std::unique_ptr<Message::Parser>> received;
  for (const ExpectedFrame& want : expected) {
    std::unique_ptr<Message::Parser> frame;
    FUZZ_CHECK(communicator.receive(&frame));
    FUZZ_CHECK(frame != nullptr);
    FUZZ_CHECK(frame->complete() && frame->valid() && frame->ownsBuffer());
    FUZZ_CHECK(frame->type() == want.type && frame->status() == want.status);
    FUZZ_CHECK(frame->frameSize() == want.size);
    FUZZ_CHECK(std::memcmp(frame->frameData(), stream + want.offset, want.size) == 0);
    FUZZ_CHECK(communicator.capacity() >= Communicator::kInitialCapacity);
    CheckMessage(*frame);
    received.push_back(std::move(frame));
  }
  std::unique_ptr<Message::Parser> none;
  FUZZ_CHECK(!communicator.receive(&none));
  FUZZ_CHECK(!communicator.connected());
  FUZZ_CHECK(!communicator.receive(&none));
  // Frames handed out earlier keep their own bytes, whatever the buffer did since.
  for (size_t i = 0; i < received.size(); ++i) {
    FUZZ_CHECK(
        std::memcmp(received[i]->frameData(), stream + expected[i].offset, expected[i].size) == 0);
  }
  return 0;
}
