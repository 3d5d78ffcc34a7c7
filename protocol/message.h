#ifndef PROTOCOL_MESSAGE_H_
#define PROTOCOL_MESSAGE_H_

// Frames on the driver connection. Every protocol message travels in one frame:
//
//   offset  size  field
//   0       1     magic, first byte: 0x4C ('L')
//   1       1     magic, second byte: 0x31 ('1')
//   2       1     type (MessageType), unsigned, 0..5
//   3       1     status (MessageStatus), unsigned, 0..2
//   4       4     payload length, unsigned 32-bit, big-endian, header not included
//   8       n     payload: the message in Protocol Buffers binary encoding; empty for QUIT
//
// Frames follow each other directly, with no padding, checksum or terminator. The driver sends
// requests (status REQUEST); the launcher answers each one, except QUIT, with a frame of the
// same type and status SUCCESS or FAILURE. A header is valid when the magic matches, the type
// is at most QUIT, the status is at most FAILURE, and the status fits the receiving end:
// REQUEST for the end that receives requests, SUCCESS or FAILURE for the one that receives
// responses. The payload length is not limited.

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <vector>

constexpr uint8_t kFrameMagic0 = 0x4C;
constexpr uint8_t kFrameMagic1 = 0x31;
constexpr uint64_t kFrameHeaderSize = 8;
constexpr uint64_t kFrameTypeOffset = 2;
constexpr uint64_t kFrameStatusOffset = 3;
constexpr uint64_t kFrameLengthOffset = 4;

// The type code of a frame; it names the message class of the payload.
enum MessageType : int32_t {
  HANDSHAKE = 0,   // LauncherHandshakeRequest / LauncherHandshakeResponse
  START = 1,       // LauncherStartRequest / LauncherStatusResponse
  STATUS = 2,      // LauncherStatusRequest / LauncherStatusResponse
  SCREENSHOT = 3,  // LauncherScreenshotRequest / LauncherScreenshotResponse
  STOP = 4,        // LauncherStopRequest / LauncherStatusResponse
  QUIT = 5,        // no payload, no response
};

// The status code of a frame: its direction, and for a response whether it was served.
enum MessageStatus : int32_t {
  REQUEST = 0,
  SUCCESS = 1,
  FAILURE = 2,
};

namespace Message {

// One frame: either the header examined in bytes that have arrived (a view of the caller's
// bytes, which must outlive the Parser), or a frame that owns its bytes, built from a message
// to send or copied out of a receive buffer.
class Parser {
 public:
  // Examines |count| received bytes. |expectsResponses| tells which statuses fit: SUCCESS and
  // FAILURE when true, REQUEST when false. The bytes are not copied.
  Parser(const uint8_t* bytes, uint64_t count, bool expectsResponses);
  // Builds the frame for |message| (none for an empty payload). The frame is not complete,
  // and so cannot be sent, when the message lacks a required field or cannot be serialised.
  Parser(int32_t type, int32_t status, const google::protobuf::Message* message);
  virtual ~Parser() = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // A Parser that owns a copy of this complete frame's bytes; none when it is not complete.
  std::unique_ptr<Parser> copyFrame() const;

  // A new message of the class that the type and status name, parsed from the payload; none
  // for QUIT (or any type above STOP), for an incomplete or invalid frame, and for a payload
  // that does not parse or lacks a required field.
  std::unique_ptr<google::protobuf::Message> createMessage() const;

  bool complete() const { return complete_; }
  bool valid() const { return valid_; }
  bool ownsBuffer() const { return ownsBuffer_; }
  int32_t type() const { return type_; }
  int32_t status() const { return status_; }

  uint64_t payloadLength() const { return length_; }
  uint64_t frameSize() const { return length_ + kFrameHeaderSize; }
  // The frame's bytes, header first (frameSize() of them when complete).
  const uint8_t* frameData() const { return data_; }
  const uint8_t* payloadData() const {
    return data_ == nullptr ? nullptr : data_ + kFrameHeaderSize;
  }

 private:
  bool complete_ = false;
  bool valid_ = false;
  bool ownsBuffer_ = false;
  uint64_t length_ = 0;
  const uint8_t* data_ = nullptr;
  int32_t type_ = 0;
  int32_t status_ = 0;
  std::vector<uint8_t> ownedData_;  // the bytes data_ points into when ownsBuffer_ is set
};

}  // namespace Message

#endif  // PROTOCOL_MESSAGE_H_
