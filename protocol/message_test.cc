/*
 * Pins down the frame format from both sides: frames built from messages are compared with literal
 * wire bytes, and byte sequences are fed to the viewing constructor as a receiver would do.
 * Reparse joins the two halves, sending a built frame's bytes back through a view and
 * createMessage. The remaining tests cover what must be refused, namely bad headers, short input,
 * payloads that do not parse and messages lacking a required field, and check that a copied frame
 * no longer depends on the buffer it came from.
 */
#include "protocol/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "generated/launcher.pb.h"

namespace {

// Copies frameSize() bytes out, so the result outlives the frame. A view must be complete before
// it is passed here, or the range would run past the bytes that arrived.
std::vector<uint8_t> Bytes(const Message::Parser& frame) {
  return std::vector<uint8_t>(frame.frameData(), frame.frameData() + frame.frameSize());
}

// Receives |frame|'s bytes as the given end would and parses its message.
std::unique_ptr<google::protobuf::Message> Reparse(const Message::Parser& frame,
                                                   bool expectsResponses) {
  // Has to stay alive as long as the view below, which keeps a pointer into it. The returned
  // message holds its own parsed data and does not need it.
  std::vector<uint8_t> bytes = Bytes(frame);
  Message::Parser received(bytes.data(), bytes.size(), expectsResponses);
  EXPECT_TRUE(received.valid());
  EXPECT_TRUE(received.complete());
  return received.createMessage();
}

TEST(MessageParser, QuitFrameIsTheEightHeaderBytes) {
  Message::Parser quit(QUIT, REQUEST, nullptr);
  EXPECT_TRUE(quit.complete());
  EXPECT_EQ(quit.payloadLength(), 0u);
  // The third byte is the type, QUIT = 5; the fourth is the status, REQUEST = 0; the last four are
  // a zero length.
  EXPECT_EQ(Bytes(quit), (std::vector<uint8_t>{0x4C, 0x31, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}));

  // Received, it is a valid complete request that gives no message.
  std::vector<uint8_t> bytes = Bytes(quit);
  Message::Parser received(bytes.data(), bytes.size(), false);
  EXPECT_TRUE(received.valid());
  EXPECT_TRUE(received.complete());
  EXPECT_EQ(received.payloadLength(), 0u);
  // Null here does not signal a bad frame: both flags are set, but NewRequest has no class for
  // QUIT. A receiver has to check the type to tell the two apart.
  EXPECT_EQ(received.createMessage(), nullptr);
}

TEST(MessageParser, StatusRequestWireBytes) {
  LauncherStatusRequest request;
  request.set_processid(7);
  Message::Parser frame(STATUS, REQUEST, &request);
  // The payload is two bytes: 0x08 is the tag for field 1 as a varint (1 << 3 | 0), and 0x07 is
  // the value. Hence the length field ends in 0x02 and the frame takes 10 bytes.
  EXPECT_EQ(Bytes(frame),
            (std::vector<uint8_t>{0x4C, 0x31, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x08, 0x07}));
  EXPECT_EQ(frame.payloadData(), frame.frameData() + 8);
}

TEST(MessageParser, PayloadLengthIsBigEndian) {
  LauncherScreenshotResponse response;
  // Field 5 (bytes): one tag byte, two length bytes (297 > 127), 297 data bytes = 300.
  response.set_imagedata(std::string(297, 'x'));
  Message::Parser frame(SCREENSHOT, SUCCESS, &response);
  ASSERT_EQ(frame.payloadLength(), 300u);
  std::vector<uint8_t> bytes = Bytes(frame);
  // 300 is 0x012C, 1 * 256 + 44. A value above 255 is needed to expose a swapped byte order in the
  // low half of the field.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 8),
            (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x2C}));

  Message::Parser received(bytes.data(), bytes.size(), true);
  EXPECT_EQ(received.payloadLength(), 300u);
  EXPECT_EQ(received.frameSize(), 308u);
}

TEST(MessageParser, FrameWithoutMessageHasEmptyPayload) {
  Message::Parser frame(STOP, REQUEST, nullptr);
  EXPECT_EQ(frame.frameSize(), 8u);
  EXPECT_EQ(Bytes(frame), (std::vector<uint8_t>{0x4C, 0x31, 0x04, 0x00, 0, 0, 0, 0}));
  // An empty payload is a request with no field set.
  std::unique_ptr<google::protobuf::Message> message = Reparse(frame, false);
  // Zero payload bytes parse successfully because this request has no required field, so a null
  // message and an empty one look the same to the receiver.
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetDescriptor()->name(), "LauncherStopRequest");
}

TEST(MessageParser, EveryMessageRoundTrips) {
  LauncherHandshakeRequest handshakeRequest;
  LauncherStartRequest startRequest;
  LauncherStatusRequest statusRequest;
  statusRequest.set_processid(4242);
  LauncherStopRequest stopRequest;
  LauncherScreenshotRequest screenshotRequest;
  screenshotRequest.add_knownmd5s("0x0123456789abcdef0123456789abcdef");
  screenshotRequest.add_knownmd5s("0xfedcba9876543210fedcba9876543210");
  screenshotRequest.set_knownmd5stimeoutms(1500);
  LauncherHandshakeResponse handshakeResponse;
  handshakeResponse.set_identifier("host:4444");
  handshakeResponse.set_device("x86_64");
  handshakeResponse.set_platform("Linux");
  handshakeResponse.add_logmessages("[FINE]    first");
  handshakeResponse.add_logmessages("[INFO]    second");
  LauncherStatusResponse statusResponse;
  statusResponse.set_status(LauncherStatusResponse::CRASHED);
  // A negative value checks that the sign survives encoding and parsing.
  statusResponse.set_exitcode(-11);
  // The explicit length keeps the embedded NUL: 5 + 1 + 3 = 9 bytes. Without it the string would
  // stop after "crash".
  statusResponse.set_crashlog(std::string("crash\0log", 9));
  LauncherScreenshotResponse screenshotResponse;
  screenshotResponse.set_md5("0x0123456789abcdef0123456789abcdef");
  screenshotResponse.set_format("png");
  screenshotResponse.set_width(640);
  screenshotResponse.set_height(480);
  // The length is given for the same reason: the data holds a NUL as its fifth of 6 bytes.
  screenshotResponse.set_imagedata(std::string("\x89PNG\0\1", 6));
  screenshotResponse.set_blank(false);

  struct Case {
    int32_t type;
    int32_t status;
    const google::protobuf::Message* message;
  };
  const Case cases[] = {
      {HANDSHAKE, REQUEST, &handshakeRequest},   {START, REQUEST, &startRequest},
      {STATUS, REQUEST, &statusRequest},         {STOP, REQUEST, &stopRequest},
      {SCREENSHOT, REQUEST, &screenshotRequest}, {HANDSHAKE, SUCCESS, &handshakeResponse},
      {STATUS, FAILURE, &statusResponse},        {SCREENSHOT, SUCCESS, &screenshotResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->GetDescriptor()->name());
    Message::Parser frame(c.type, c.status, c.message);
    ASSERT_TRUE(frame.complete());
    EXPECT_EQ(frame.type(), c.type);
    EXPECT_EQ(frame.status(), c.status);
    // The receiving end follows from the status: requests are read by the end that expects
    // requests, SUCCESS and FAILURE by the other. The wrong choice would make the header invalid
    // and the message null.
    std::unique_ptr<google::protobuf::Message> parsed = Reparse(frame, c.status != REQUEST);
    ASSERT_NE(parsed, nullptr);
    // Comparing pointers is enough, as objects of one generated class share a single descriptor.
    EXPECT_EQ(parsed->GetDescriptor(), c.message->GetDescriptor());
    // Comparing the serialised bytes covers the fields of any message class without naming them in
    // the loop.
    EXPECT_EQ(parsed->SerializeAsString(), c.message->SerializeAsString());
  }
}

TEST(MessageParser, ResponseTypesPickTheirClass) {
  // START and STOP are answered with a LauncherStatusResponse as well.
  LauncherStatusResponse response;
  // Setting the status is enough to make this response complete; without it the frame could not be
  // built.
  response.set_status(LauncherStatusResponse::STOPPED);
  for (int32_t type : {START, STATUS, STOP}) {
    Message::Parser frame(type, SUCCESS, &response);
    std::unique_ptr<google::protobuf::Message> parsed = Reparse(frame, true);
    ASSERT_NE(parsed, nullptr) << type;
    EXPECT_EQ(parsed->GetDescriptor()->name(), "LauncherStatusResponse");
  }
}

// The two flags are checked separately because they are independent: a wrong magic byte in 8 bytes
// is invalid yet complete, while a good header announcing 2 payload bytes with 1 present is valid
// yet incomplete. With 7 bytes the header is not examined at all, so both stay false.
TEST(MessageParser, HeaderChecks) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool expectsResponses;
    bool valid;
    bool complete;
  };
  const Case cases[] = {
      {"request at the launcher", {0x4C, 0x31, 0x02, 0x00, 0, 0, 0, 0}, false, true, true},
      {"response at the driver", {0x4C, 0x31, 0x02, 0x02, 0, 0, 0, 0}, true, true, true},
      {"quit", {0x4C, 0x31, 0x05, 0x00, 0, 0, 0, 0}, false, true, true},
      {"first magic byte", {0x4D, 0x31, 0x02, 0x00, 0, 0, 0, 0}, false, false, true},
      {"second magic byte", {0x4C, 0x32, 0x02, 0x00, 0, 0, 0, 0}, false, false, true},
      {"type 6", {0x4C, 0x31, 0x06, 0x00, 0, 0, 0, 0}, false, false, true},
      {"type 0xFF is unsigned", {0x4C, 0x31, 0xFF, 0x00, 0, 0, 0, 0}, false, false, true},
      {"status 3", {0x4C, 0x31, 0x02, 0x03, 0, 0, 0, 0}, true, false, true},
      {"response at the launcher", {0x4C, 0x31, 0x02, 0x01, 0, 0, 0, 0}, false, false, true},
      {"request at the driver", {0x4C, 0x31, 0x02, 0x00, 0, 0, 0, 0}, true, false, true},
      {"payload missing", {0x4C, 0x31, 0x02, 0x00, 0, 0, 0, 2, 0x08}, false, true, false},
      {"huge length", {0x4C, 0x31, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, false, true, false},
      {"short header", {0x4C, 0x31, 0x02, 0x00, 0, 0, 0}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message::Parser parser(c.bytes.data(), c.bytes.size(), c.expectsResponses);
    EXPECT_EQ(parser.valid(), c.valid);
    EXPECT_EQ(parser.complete(), c.complete);
    EXPECT_FALSE(parser.ownsBuffer());
    // Limited to rows with a failing flag, because the quit row passes both checks and still gives
    // no message.
    if (!c.valid || !c.complete) {
      EXPECT_EQ(parser.createMessage(), nullptr);
    }
  }
  std::vector<uint8_t> huge = {0x4C, 0x31, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  // The length is reported as the unsigned 4294967295 even though the payload is absent; a signed
  // reading would give -1.
  EXPECT_EQ(Message::Parser(huge.data(), huge.size(), false).payloadLength(), 0xFFFFFFFFu);
}

TEST(MessageParser, UnparsablePayloadGivesNoMessage) {
  // Field 1 as a varint whose continuation never ends.
  std::vector<uint8_t> bytes = {0x4C, 0x31, 0x02, 0x00, 0, 0, 0, 3, 0x08, 0xFF, 0xFF};
  Message::Parser frame(bytes.data(), bytes.size(), false);
  // The header is sound and all 3 announced bytes are present (8 + 3 = 11), so both flags hold.
  // They say nothing about the payload's encoding, which is first examined by createMessage.
  ASSERT_TRUE(frame.valid());
  ASSERT_TRUE(frame.complete());
  EXPECT_EQ(frame.createMessage(), nullptr);
}

TEST(MessageParser, ResponseWithoutRequiredFieldFailsToParse) {
  // Both responses with required fields, received with an empty payload or with only an
  // optional field set.
  LauncherStatusResponse statusResponse;
  statusResponse.set_exitcode(3);
  LauncherHandshakeResponse handshakeResponse;
  handshakeResponse.set_device("x86_64");
  for (int32_t type : {HANDSHAKE, STATUS}) {
    // The status byte 0x01 is SUCCESS, which makes createMessage choose the response classes; the
    // requests of these types would accept an empty payload.
    std::vector<uint8_t> empty = {0x4C, 0x31, static_cast<uint8_t>(type), 0x01, 0, 0, 0, 0};
    EXPECT_EQ(Message::Parser(empty.data(), empty.size(), true).createMessage(), nullptr);
  }
  // The partial variant leaves out the check for required fields, which makes it possible to
  // produce the bytes that the building constructor refuses to frame.
  std::string partial = statusResponse.SerializePartialAsString();
  std::vector<uint8_t> bytes = {0x4C, 0x31, 0x02, 0x01,
                                0,    0,    0,    static_cast<uint8_t>(partial.size())};
  bytes.insert(bytes.end(), partial.begin(), partial.end());
  EXPECT_EQ(Message::Parser(bytes.data(), bytes.size(), true).createMessage(), nullptr);

  // An empty screenshot response has no required field and parses.
  std::vector<uint8_t> screenshot = {0x4C, 0x31, 0x03, 0x01, 0, 0, 0, 0};
  EXPECT_NE(Message::Parser(screenshot.data(), screenshot.size(), true).createMessage(), nullptr);
}

TEST(MessageParser, FrameOfMessageMissingRequiredFieldIsNotComplete) {
  // Serialising it would be a fatal error of the library; the frame must not go out.
  LauncherStatusResponse response;
  response.add_logmessages("line");
  Message::Parser frame(STATUS, SUCCESS, &response);
  EXPECT_FALSE(frame.complete());
  // copyFrame refuses an incomplete frame, so the unusable frame cannot spread through a copy
  // either.
  EXPECT_EQ(frame.copyFrame(), nullptr);
}

TEST(MessageParser, CopyFrameOwnsItsBytes) {
  // An 8-byte header, the 2 payload bytes it announces, and one byte more, as when a read also
  // brings in the start of the following frame.
  std::vector<uint8_t> bytes = {0x4C, 0x31, 0x02, 0x00, 0, 0, 0, 2, 0x08, 0x07, 0xAA};
  // Declared outside the block so that the copy is still there after the view has been destroyed.
  std::unique_ptr<Message::Parser> copy;
  {
    Message::Parser view(bytes.data(), bytes.size(), false);
    copy = view.copyFrame();
  }
  // Overwrites the source. If the copy still pointed into it, the payload would now read as zeros
  // and the process id below would not be 7.
  bytes.assign(bytes.size(), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->ownsBuffer());
  EXPECT_EQ(copy->frameSize(), 10u);  // the trailing byte belongs to the next frame
  std::unique_ptr<google::protobuf::Message> message = copy->createMessage();
  ASSERT_NE(message, nullptr);
  // The cast relies on type 2 with status 0, for which createMessage builds a
  // LauncherStatusRequest.
  EXPECT_EQ(static_cast<LauncherStatusRequest*>(message.get())->processid(), 7);
}

}  // namespace
