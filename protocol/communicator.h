#ifndef PROTOCOL_COMMUNICATOR_H_
#define PROTOCOL_COMMUNICATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/message.h"
#include "protocol/socket.h"

// One driver connection: owns its Socket and a receive buffer, cuts the incoming byte stream
// into frames and writes built frames out. The end that connected (the launcher) receives
// requests; the end that accepted (the driver) receives responses. A Communicator is never
// reconnected: once the peer has closed, a read has failed, a malformed header has arrived or
// close() was called, every receive and send fails.
class Communicator {
 public:
  static constexpr uint64_t kInitialCapacity = 4096;

  // The connecting end: resolves |host| and connects to |port|; connected() tells the outcome.
  Communicator(const std::string& host, uint16_t port);
  // The accepting end: listens on |port|, waits for one connection and stops listening.
  explicit Communicator(uint16_t port);
  // The accepting end on a socket that already listens (borrowed, it keeps listening): waits
  // at most |acceptTimeoutMs| milliseconds for one connection (negative: for ever).
  Communicator(ServerSocket& listener, int64_t acceptTimeoutMs);
  // Adopts a connected |socket|. |isClient| tells whether this end made the connection (and
  // so receives requests).
  Communicator(std::unique_ptr<Socket> socket, bool isClient);
  virtual ~Communicator() = default;
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  // Hands out the next complete frame, as a Parser that owns its bytes. A frame already held
  // in the buffer is handed out without reading again. Blocks until a frame is complete;
  // returns false when the connection has ended or the header is malformed (which closes the
  // socket).
  bool receive(std::unique_ptr<Message::Parser>* frame);
  // Writes the whole of a complete |frame|; true when every byte was handed to the connection.
  bool send(const Message::Parser& frame);
  // Closes and releases the socket; later receives and sends fail.
  void close();

  bool connected() const { return connected_; }
  // The socket's descriptor, for watching the connection's end; -1 once closed.
  int32_t socketFd() const { return socket_ != nullptr ? socket_->fd() : -1; }
  bool isClient() const { return isClient_; }
  // Size of the receive buffer: kInitialCapacity at first, doubled when a frame needs more.
  uint64_t capacity() const { return buffer_.size(); }
  // Bytes held in the receive buffer that are not yet handed out.
  uint64_t used() const { return used_; }

 private:
  std::unique_ptr<Socket> socket_;
  bool isClient_;
  bool connected_;
  uint64_t used_ = 0;
  std::vector<uint8_t> buffer_;
};

#endif  // PROTOCOL_COMMUNICATOR_H_
