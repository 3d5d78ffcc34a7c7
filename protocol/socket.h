#ifndef PROTOCOL_SOCKET_H_
#define PROTOCOL_SOCKET_H_

#include <cstdint>
#include <memory>
#include <string>

// Owns one socket descriptor (close-on-exec) from its creation or adoption until close() or the
// destructor closes it, exactly once. No socket class logs or reports the error number: every
// failure is a result (false, none, or a negative count).
class SocketBase {
 public:
  // Creates a TCP stream socket over IPv4; fd() is -1 when the system refuses.
  SocketBase();
  // Adopts |fd| (may be -1 for none).
  explicit SocketBase(int32_t fd);
  virtual ~SocketBase();
  SocketBase(const SocketBase&) = delete;
  SocketBase& operator=(const SocketBase&) = delete;

  // Closes the descriptor if there is one; calling it again does nothing.
  virtual void close();

  // The descriptor, or -1 when there is none or it has been closed.
  int32_t fd() const { return fd_; }

 protected:
  int32_t fd_;
};

// A connected (or connecting) TCP stream, read and written by the framing layer.
class Socket : public SocketBase {
 public:
  Socket() = default;
  // Adopts the descriptor of an accepted connection.
  explicit Socket(int32_t fd) : SocketBase(fd) {}
  ~Socket() override = default;

  // Resolves |host| (a name or a dotted IPv4 address) and connects to its first address. Blocks
  // until the connection is made or refused. On failure the descriptor stays open.
  virtual bool connect(const std::string& host, uint16_t port);
  // Sends all |count| bytes, continuing after partial sends. False on the first send error,
  // including a peer that has gone (never SIGPIPE); bytes already sent stay sent.
  virtual bool write(const void* bytes, uint64_t count);
  // One receive into |buffer|: the number of bytes received (1..size), 0 when the peer has
  // closed the connection, negative on error.
  virtual int64_t read(void* buffer, uint64_t size);
  // Each of the three also gives up (false, or negative for read) once a shutdown of the
  // launcher is requested (base/shutdown.h), before or while it waits.

 private:
  // Waits for a connect under way to succeed or fail.
  bool awaitConnect();
};

// Listens on a port on all local IPv4 addresses and hands out accepted connections.
class ServerSocket : public SocketBase {
 public:
  // Binds |port| (0 lets the system choose a free one, see port()) and listens with a backlog
  // of 5. On failure fd() is -1.
  explicit ServerSocket(uint16_t port);
  ~ServerSocket() override = default;

  // Waits for one connection; none on failure.
  std::unique_ptr<Socket> accept();
  // As accept(), but gives up and returns none when no connection has come within |timeoutMs|
  // milliseconds (a negative value waits for ever).
  std::unique_ptr<Socket> accept(int64_t timeoutMs);

  // The port the socket is bound to, or 0 when it holds no descriptor.
  uint16_t port() const;
};

#endif  // PROTOCOL_SOCKET_H_
