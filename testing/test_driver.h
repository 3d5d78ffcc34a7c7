#ifndef TESTING_TEST_DRIVER_H_
#define TESTING_TEST_DRIVER_H_

#include <cstdint>
#include <string>

#include "generated/launcher.pb.h"

// The driver's end of a launcher connection, for end-to-end tests. Listens on a free loopback
// port, accepts the launcher, writes request frames and reads response frames. Every wait has a
// time-out, so a launcher that hangs or dies fails the test instead of blocking it.
//
// The frame layout is written out here on its own (header "L1", type, status, big-endian
// payload length) rather than taken from the launcher's protocol code, so that the tests check
// the bytes the launcher really sends. Owns its two descriptors.
class TestDriver {
 public:
  // Frame type codes.
  enum Type : uint8_t { HANDSHAKE = 0, START = 1, STATUS = 2, SCREENSHOT = 3, STOP = 4, QUIT = 5 };
  // Frame status codes.
  enum Status : uint8_t { REQUEST = 0, SUCCESS = 1, FAILURE = 2 };

  TestDriver() = default;
  ~TestDriver();
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;

  // Listens on 127.0.0.1 with a port chosen by the system.
  bool listen();
  uint16_t port() const { return port_; }

  // Waits up to |timeoutMs| for the launcher to connect.
  bool accept(int timeoutMs);

  // Sends a request frame; |request| may be null (QUIT).
  bool send(Type type, const google::protobuf::Message* request);
  // Sends raw bytes (for malformed frames).
  bool sendBytes(const std::string& bytes);

  // Reads one frame within |timeoutMs|. On success fills |*type|, |*status| and |*payload|.
  bool receiveFrame(int timeoutMs, uint8_t* type, uint8_t* status, std::string* payload);

  // Sends a request and reads its response into |response|; checks that the response frame
  // carries the request's type. |*frameStatus| (optional) receives the frame status. False with
  // |error()| set on any failure.
  bool call(Type type, const google::protobuf::Message& request,
            google::protobuf::Message* response, int timeoutMs = 30000,
            uint8_t* frameStatus = nullptr);

  // True when the launcher closes the connection within |timeoutMs| without sending anything.
  bool waitForClose(int timeoutMs);

  // Closes the connection (not the listener).
  void closeConnection();

  const std::string& error() const { return error_; }

  // The 8-byte header of a frame.
  static std::string Header(uint8_t type, uint8_t status, uint32_t payloadLength);

 private:
  // Reads exactly |count| bytes; false on time-out, end of stream or error.
  bool readExactly(char* buffer, size_t count, int64_t deadlineMs);

  int listenFd_ = -1;
  int connFd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

// The log lines of a response, one a line, for failure messages.
std::string Joined(const google::protobuf::RepeatedPtrField<std::string>& lines);

// Whether |lines| holds |line| exactly.
bool Contains(const google::protobuf::RepeatedPtrField<std::string>& lines,
              const std::string& line);

#endif  // TESTING_TEST_DRIVER_H_
