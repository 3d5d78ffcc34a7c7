/*
 * Appends socket bytes to one buffer and takes finished frames off its front, so the first used_
 * bytes start at a frame boundary and leftovers carry over between receive() calls. Each
 * constructor settles connected_, which receive() and send() check before touching the socket.
 */
#include "protocol/communicator.h"

#include <cstring>

Communicator::Communicator(const std::string& host, uint16_t port)
    : socket_(std::make_unique<Socket>()),
      isClient_(true),
      connected_(true),
      buffer_(kInitialCapacity) {
  connected_ = socket_->connect(host, port);
}

Communicator::Communicator(uint16_t port)
    : isClient_(false), connected_(false), buffer_(kInitialCapacity) {
  ServerSocket listener(port);
  socket_ = listener.accept();
  connected_ = socket_ != nullptr;
}

Communicator::Communicator(ServerSocket& listener, int64_t acceptTimeoutMs)
    : isClient_(false), connected_(false), buffer_(kInitialCapacity) {
  socket_ = listener.accept(acceptTimeoutMs);
  connected_ = socket_ != nullptr;
}

Communicator::Communicator(std::unique_ptr<Socket> socket, bool isClient)
    : socket_(std::move(socket)),
      isClient_(isClient),
      connected_(socket_ != nullptr && socket_->fd() != -1),
      buffer_(kInitialCapacity) {}

bool Communicator::receive(std::unique_ptr<Message::Parser>* frame) {
  if (!connected_ || socket_ == nullptr) return false;
  for (;;) {
    // Look at what is held before reading: when the driver wrote two requests at once, the
    // second is already here and must be served without waiting for more bytes that will
    // only come after its answer.
    if (used_ >= kFrameHeaderSize) {
      Message::Parser examined(buffer_.data(), used_, !isClient_);
      if (!examined.valid()) {
        close();
        return false;
      }
      if (examined.complete()) {
        uint64_t size = examined.frameSize();
        *frame = examined.copyFrame();
        // The ranges can overlap, hence memmove: with used_ 150 and size 50, 100 bytes shift down
        // by 50. The frame must be copied out first, since this overwrites it.
        std::memmove(buffer_.data(), buffer_.data() + size, used_ - size);
        used_ -= size;
        return true;
      }
      // A full buffer would make the next read ask for zero bytes, and a zero count is taken as
      // the connection's end.
      if (used_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    }
    int64_t count = socket_->read(buffer_.data() + used_, buffer_.size() - used_);
    // A partial frame is dropped from service here, but the socket stays held until close() or
    // destruction.
    if (count <= 0) {
      connected_ = false;
      return false;
    }
    used_ += static_cast<uint64_t>(count);
  }
}

bool Communicator::send(const Message::Parser& frame) {
  if (!connected_ || socket_ == nullptr || !frame.complete()) return false;
  // A failed write is only reported; connected_ keeps its value.
  return socket_->write(frame.frameData(), frame.frameSize());
}

void Communicator::close() {
  socket_.reset();
  connected_ = false;
}
