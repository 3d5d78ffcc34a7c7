/*
 * Plays the driver side of the launcher protocol over a loopback TCP socket. A test calls
 * listen(), passes port() to the launcher, then accept(), and after that exchanges frames with
 * call() or with the separate send and receive methods. Incoming data goes through WaitReadable()
 * before a read, with an absolute deadline, so several partial reads share one time-out. Failures
 * in the setup and frame methods leave a text in |error_|.
 */
#include "testing/test_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/retry_on_eintr.h"
#include "base/time_util.h"
#include "testing/subprocess.h"

namespace {

constexpr char kMagic0 = 0x4C;
constexpr char kMagic1 = 0x31;
constexpr size_t kHeaderSize = 8;

// Waits until |fd| is readable or |deadlineMs| (monotonic) has passed.
bool WaitReadable(int fd, int64_t deadlineMs) {
  for (;;) {
    // The time left is worked out anew on each pass, so interrupted polls do not extend the wait.
    // With exactly 0 left, poll still makes one immediate check.
    int64_t left = deadlineMs - MonotonicMs();
    if (left < 0) return false;
    struct pollfd entry = {fd, POLLIN, 0};
    int ready = poll(&entry, 1, static_cast<int>(left));
    // A hang-up or socket error also counts as ready; the read that follows then reports it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

TestDriver::~TestDriver() {
  closeConnection();
  if (listenFd_ >= 0) close(listenFd_);
}

std::string TestDriver::Header(uint8_t type, uint8_t status, uint32_t payloadLength) {
  std::string header(kHeaderSize, '\0');
  header[0] = kMagic0;
  header[1] = kMagic1;
  header[2] = static_cast<char>(type);
  header[3] = static_cast<char>(status);
  // The length goes out with its highest byte first: 300 is 0x0000012C, so bytes 4 to 7 are 00 00
  // 01 2C.
  header[4] = static_cast<char>((payloadLength >> 24) & 0xFF);
  header[5] = static_cast<char>((payloadLength >> 16) & 0xFF);
  header[6] = static_cast<char>((payloadLength >> 8) & 0xFF);
  header[7] = static_cast<char>(payloadLength & 0xFF);
  return header;
}

bool TestDriver::listen() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error_ = std::string("socket: ") + strerror(errno);
    return false;
  }
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname() reads back after the bind.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd_, 5) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error_ = std::string("bind/listen: ") + strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  return true;
}

bool TestDriver::accept(int timeoutMs) {
  // Drops the previous connection but keeps the listener, so one driver can take several
  // connections in turn on the same port.
  closeConnection();
  if (!WaitReadable(listenFd_, MonotonicMs() + timeoutMs)) {
    error_ = "the launcher did not connect in time";
    return false;
  }
  connFd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connFd_ < 0) {
    error_ = std::string("accept: ") + strerror(errno);
    return false;
  }
  return true;
}

bool TestDriver::sendBytes(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send() may take just part of the data, so the loop goes on from |done|. MSG_NOSIGNAL turns a
    // write to a closed connection into an EPIPE error instead of a SIGPIPE that would end the
    // test process.
    const ssize_t n = RetryOnEintr(
        [&] { return ::send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL); });
    if (n <= 0) {
      error_ = std::string("send: ") + strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TestDriver::send(Type type, const google::protobuf::Message* request) {
  std::string payload;
  if (request != nullptr && !request->SerializeToString(&payload)) {
    error_ = "cannot serialise the request";
    return false;
  }
  // With a null request the payload stays empty and the frame is the 8-byte header alone.
  return sendBytes(Header(type, REQUEST, static_cast<uint32_t>(payload.size())) + payload);
}

// TCP keeps no message borders, so one frame may arrive in several pieces. They are gathered here
// against a single deadline.
bool TestDriver::readExactly(char* buffer, size_t count, int64_t deadlineMs) {
  size_t done = 0;
  while (done < count) {
    if (!WaitReadable(connFd_, deadlineMs)) {
      error_ = "no answer in time";
      return false;
    }
    const ssize_t n = RetryOnEintr([&] { return recv(connFd_, buffer + done, count - done, 0); });
    // The end of the stream does not set errno, so it gets a message of its own.
    if (n == 0) {
      error_ = "the launcher closed the connection";
      return false;
    }
    if (n < 0) {
      error_ = std::string("recv: ") + strerror(errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TestDriver::receiveFrame(int timeoutMs, uint8_t* type, uint8_t* status, std::string* payload) {
  // The header and the payload share this deadline, so |timeoutMs| covers the whole frame.
  int64_t deadline = MonotonicMs() + timeoutMs;
  char header[kHeaderSize];
  if (!readExactly(header, kHeaderSize, deadline)) return false;
  if (header[0] != kMagic0 || header[1] != kMagic1) {
    error_ = "bad magic in a response header";
    return false;
  }
  *type = static_cast<uint8_t>(header[2]);
  *status = static_cast<uint8_t>(header[3]);
  uint32_t length = 0;
  // Reverses the big-endian order of Header(): 00 00 01 2C becomes 0, 0, 1, then 1 * 256 + 44 =
  // 300. The cast to uint8_t matters where char is signed, as a byte like 0xC8 would otherwise be
  // widened to a negative number and set all higher bits.
  for (int i = 4; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(header[i]);
  payload->assign(length, '\0');
  return length == 0 || readExactly(&(*payload)[0], length, deadline);
}

bool TestDriver::call(Type type, const google::protobuf::Message& request,
                      google::protobuf::Message* response, int timeoutMs, uint8_t* frameStatus) {
  if (!send(type, &request)) return false;
  uint8_t gotType = 0;
  uint8_t gotStatus = 0;
  std::string payload;
  if (!receiveFrame(timeoutMs, &gotType, &gotStatus, &payload)) return false;
  if (gotType != type) {
    error_ = "response of type " + std::to_string(gotType) + " to a request of type " +
             std::to_string(static_cast<int>(type));
    return false;
  }
  // A response that carries the REQUEST status is rejected here as well.
  if (gotStatus != SUCCESS && gotStatus != FAILURE) {
    error_ = "response with status " + std::to_string(gotStatus);
    return false;
  }
  // A FAILURE frame still makes call() return true once its payload parses, so a test that cares
  // about the outcome must pass |frameStatus|. It is filled before parsing and is therefore set
  // even when the payload turns out to be malformed.
  if (frameStatus != nullptr) *frameStatus = gotStatus;
  if (!response->ParseFromString(payload)) {
    error_ = "response payload does not parse as " + response->GetTypeName();
    return false;
  }
  return true;
}

bool TestDriver::waitForClose(int timeoutMs) {
  int64_t deadline = MonotonicMs() + timeoutMs;
  char byte;
  if (!WaitReadable(connFd_, deadline)) return false;
  // A result of 0 is an orderly close and a negative one an error such as a reset; both count as
  // closed. If a byte does arrive, it is consumed and the answer is false.
  return RetryOnEintr([&] { return recv(connFd_, &byte, 1, 0); }) <= 0;
}

void TestDriver::closeConnection() {
  if (connFd_ >= 0) close(connFd_);
  // Resetting to -1 makes a second call harmless, which accept() and the destructor rely on.
  connFd_ = -1;
}

std::string Joined(const google::protobuf::RepeatedPtrField<std::string>& lines) {
  std::string text;
  // The newline follows each line, the last one included; no lines give an empty string.
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

bool Contains(const google::protobuf::RepeatedPtrField<std::string>& lines,
              const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
