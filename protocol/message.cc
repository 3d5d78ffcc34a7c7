/*
 * Turns received bytes into a checked view of a frame, and messages into frames ready to send. The
 * viewing constructor reads the header in place and records two separate facts: valid_ for the
 * header's contents, complete_ for the byte count. The building constructor writes header and
 * payload into ownedData_. copyFrame turns a view into an owner, and createMessage parses the
 * payload into the class chosen by type and status once both flags hold.
 */
#include "protocol/message.h"

#include <limits>

#include "generated/launcher.pb.h"

namespace {

uint32_t ReadBigEndian32(const uint8_t* bytes) {
  // The casts come before the shifts because a byte promotes to signed int, where 0xFF << 24 does
  // not fit. Bytes 00 00 01 2C give 256 + 44 = 300.
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void WriteBigEndian32(uint32_t value, uint8_t* bytes) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

bool HeaderFits(const uint8_t* header, int32_t type, int32_t status, bool expectsResponses) {
  if (header[0] != kFrameMagic0 || header[1] != kFrameMagic1) return false;
  // No lower bound is needed: received values come from unsigned bytes, so 0xFF arrives as 255 and
  // fails here.
  if (type > QUIT || status > FAILURE) return false;
  return expectsResponses ? (status == SUCCESS || status == FAILURE) : status == REQUEST;
}

std::unique_ptr<google::protobuf::Message> NewRequest(int32_t type) {
  switch (type) {
    case HANDSHAKE:
      return std::make_unique<LauncherHandshakeRequest>();
    case START:
      return std::make_unique<LauncherStartRequest>();
    case STATUS:
      return std::make_unique<LauncherStatusRequest>();
    case SCREENSHOT:
      return std::make_unique<LauncherScreenshotRequest>();
    case STOP:
      return std::make_unique<LauncherStopRequest>();
    default:
      return nullptr;
  }
}

std::unique_ptr<google::protobuf::Message> NewResponse(int32_t type) {
  switch (type) {
    case HANDSHAKE:
      return std::make_unique<LauncherHandshakeResponse>();
    case START:
    case STATUS:
    case STOP:
      return std::make_unique<LauncherStatusResponse>();
    case SCREENSHOT:
      return std::make_unique<LauncherScreenshotResponse>();
    default:
      return nullptr;
  }
}

}  // namespace

namespace Message {

Parser::Parser(const uint8_t* bytes, uint64_t count, bool expectsResponses) : data_(bytes) {
  if (count < kFrameHeaderSize) return;
  length_ = ReadBigEndian32(bytes + kFrameLengthOffset);
  type_ = bytes[kFrameTypeOffset];
  status_ = bytes[kFrameStatusOffset];
  valid_ = HeaderFits(bytes, type_, status_, expectsResponses);
  // The sum is 64-bit, so a length of 0xFFFFFFFF asks for 4294967303 bytes instead of wrapping to
  // 7. Surplus bytes are accepted, since the next frame may already follow.
  complete_ = count >= length_ + kFrameHeaderSize;
}

Parser::Parser(int32_t type, int32_t status, const google::protobuf::Message* message)
    : complete_(true), valid_(true), ownsBuffer_(true), type_(type), status_(status) {
  size_t size = message == nullptr ? 0 : message->ByteSizeLong();
  // The library serialises at most a signed 32-bit count of bytes, and treats a missing
  // required field as a fatal error at best; such a frame is left incomplete so that
  // Communicator::send refuses it.
  bool serialisable =
      message == nullptr ||
      (size <= static_cast<size_t>(std::numeric_limits<int>::max()) && message->IsInitialized());
  if (!serialisable) size = 0;
  length_ = size;
  ownedData_.resize(kFrameHeaderSize + size);
  // Taken after the resize, which allocates the storage that data_ has to point into.
  data_ = ownedData_.data();
  ownedData_[0] = kFrameMagic0;
  ownedData_[1] = kFrameMagic1;
  ownedData_[kFrameTypeOffset] = static_cast<uint8_t>(type);
  ownedData_[kFrameStatusOffset] = static_cast<uint8_t>(status);
  WriteBigEndian32(static_cast<uint32_t>(size), ownedData_.data() + kFrameLengthOffset);
  if (!serialisable ||
      (size != 0 &&
       !message->SerializeToArray(ownedData_.data() + kFrameHeaderSize, static_cast<int>(size)))) {
    complete_ = false;
  }
}

std::unique_ptr<Parser> Parser::copyFrame() const {
  if (!complete_) return nullptr;
  // The direction is inferred from the status, which can make the copy look valid where the source
  // was not, such as a request seen by the end that expects responses. The source's valid_
  // therefore replaces the result.
  auto copy = std::make_unique<Parser>(data_, frameSize(), status_ != REQUEST);
  copy->valid_ = valid_;
  copy->ownedData_.assign(data_, data_ + frameSize());
  // Until this line data_ still points at the source's bytes, which the copy must be able to
  // outlive.
  copy->data_ = copy->ownedData_.data();
  copy->ownsBuffer_ = true;
  return copy;
}

std::unique_ptr<google::protobuf::Message> Parser::createMessage() const {
  if (!complete_ || !valid_) return nullptr;
  std::unique_ptr<google::protobuf::Message> message =
      status_ == REQUEST ? NewRequest(type_) : NewResponse(type_);
  if (message == nullptr) return nullptr;
  // ParseFromArray takes an int, and a larger length would not survive the cast below.
  if (length_ > static_cast<uint64_t>(std::numeric_limits<int>::max())) return nullptr;
  // ParseFromArray also fails when a required field is missing.
  if (!message->ParseFromArray(payloadData(), static_cast<int>(length_))) return nullptr;
  return message;
}

}  // namespace Message
