#include "protocol/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/retry_on_eintr.h"
#include "base/shutdown.h"

namespace {

int32_t NewTcpSocket() {
  // Close-on-exec from the start: the browser is forked from this process and must not inherit
  // the driver connection.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

// A driver host that dies without closing the connection sends nothing more: after 60 s of
// silence the system probes it every 10 s and ends the connection after 6 probes without an
// answer, so a read or a wait on the connection ends within about two minutes.
void KeepAlive(int32_t fd) {
  const int on = 1;
  const int idleS = 60;
  const int intervalS = 10;
  const int probes = 6;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

SocketBase::SocketBase() : fd_(NewTcpSocket()) {}

SocketBase::SocketBase(int32_t fd) : fd_(fd) {}

SocketBase::~SocketBase() { SocketBase::close(); }

void SocketBase::close() {
  if (fd_ == -1) return;
  // Not retried on EINTR: on Linux the descriptor is released even when close is interrupted,
  // and a second close could hit a descriptor another thread has just opened.
  ::close(fd_);
  fd_ = -1;
}

bool Socket::connect(const std::string& host, uint16_t port) {
  if (fd_ == -1 || ShutdownRequested()) return false;
  // gethostbyname accepts names and dotted addresses; the launcher resolves from one thread.
  const hostent* entry = gethostbyname(host.c_str());
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
    return false;
  }
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof(address.sin_addr));
  // Non-blocking for the connect alone, so that the wait for its outcome can also end on a
  // request to end the launcher (a driver host that does not answer takes minutes to fail).
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected =
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  // EINTR too: an interrupted connect goes on in the background, and calling connect again
  // reports EALREADY; wait for the outcome instead.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) connected = awaitConnect();
  if (::fcntl(fd_, F_SETFL, flags) != 0) return false;
  if (connected) KeepAlive(fd_);
  return connected;
}

bool Socket::awaitConnect() {
  pollfd waiters[2] = {{fd_, POLLOUT, 0}, {ShutdownFd(), POLLIN, 0}};
  for (;;) {
    if (ShutdownRequested()) return false;
    const int ready = ::poll(waiters, 2, -1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && waiters[0].revents != 0) break;
  }
  int error = 0;
  socklen_t errorLength = sizeof(error);
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) return false;
  return error == 0;
}

bool Socket::write(const void* bytes, uint64_t count) {
  if (fd_ == -1) return false;
  const uint8_t* next = static_cast<const uint8_t*>(bytes);
  uint64_t left = count;
  while (left > 0) {
    // MSG_NOSIGNAL: a peer that has gone shows up as EPIPE here instead of a SIGPIPE that would
    // end the process. MSG_DONTWAIT: a driver that does not read fills the send buffer, and
    // the wait for room must also end on a request to end the launcher.
    ssize_t sent =
        RetryOnEintr([&] { return ::send(fd_, next, left, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd waiters[2] = {{fd_, POLLOUT, 0}, {ShutdownFd(), POLLIN, 0}};
      if (ShutdownRequested()) return false;
      const int ready = ::poll(waiters, 2, -1);
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0 && waiters[1].revents != 0) return false;
      continue;
    }
    next += sent;
    left -= static_cast<uint64_t>(sent);
  }
  return true;
}

int64_t Socket::read(void* buffer, uint64_t size) {
  if (fd_ == -1) return -1;
  // Waits for the peer or for a request to end the launcher, whichever comes first: a read
  // that only the driver could end would keep a SIGTERM waiting for ever.
  pollfd waiters[2] = {{fd_, POLLIN, 0}, {ShutdownFd(), POLLIN, 0}};
  for (;;) {
    if (ShutdownRequested()) return -1;
    const int ready = ::poll(waiters, 2, -1);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0 && waiters[0].revents != 0) break;
  }
  if (ShutdownRequested()) return -1;
  return RetryOnEintr([&] { return ::recv(fd_, buffer, size, 0); });
}

ServerSocket::ServerSocket(uint16_t port) {
  if (fd_ == -1) return;
  int on = 1;
  // Lets a listener bind again at once to a port whose earlier connections are in TIME_WAIT.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd_, 5) != 0) {
    close();
  }
}

std::unique_ptr<Socket> ServerSocket::accept() { return accept(-1); }

std::unique_ptr<Socket> ServerSocket::accept(int64_t timeoutMs) {
  if (fd_ == -1) return nullptr;
  if (timeoutMs >= 0) {
    // poll counts in int milliseconds; longer waits are cut into pieces.
    constexpr int64_t kMaxSlice = std::numeric_limits<int>::max();
    int64_t left = timeoutMs;
    for (;;) {
      pollfd waiter{fd_, POLLIN, 0};
      int slice = static_cast<int>(left < kMaxSlice ? left : kMaxSlice);
      int ready = RetryOnEintr([&] { return ::poll(&waiter, 1, slice); });
      if (ready < 0) return nullptr;
      if (ready > 0) break;
      left -= slice;
      if (left <= 0) return nullptr;
    }
  }
  // The peer's address is not used, but accept gets room for any address family.
  sockaddr_storage peer;
  socklen_t peerLength = sizeof(peer);
  int32_t connection = RetryOnEintr([&] {
    return ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  });
  if (connection < 0) return nullptr;
  return std::make_unique<Socket>(connection);
}

uint16_t ServerSocket::port() const {
  if (fd_ == -1) return 0;
  sockaddr_in address;
  socklen_t length = sizeof(address);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}
