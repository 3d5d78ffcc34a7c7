#ifndef PROBE_PROBE_H_
#define PROBE_PROBE_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "probe/probe_options.h"
#include "protocol/communicator.h"
#include "protocol/message.h"
#include "protocol/socket.h"

// The driver's end of the link, for people and tests: listens on a port, waits for one launcher
// to connect, sends the requests of its options in order and prints a block for every answer,
// writing screenshots and crash logs into the output directory. Owns its listening socket and
// the connection.
class Probe {
 public:
  // Exit codes of run().
  static constexpr int kOk = 0;
  static constexpr int kFailed = 1;  // no launcher, broken connection, bad answer, FAILURE

  explicit Probe(const ProbeOptions& options);
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Starts listening; false with a one-line |error| when the port cannot be bound.
  bool listen(std::string* error);
  // The port listened on (after listen()).
  uint16_t port() const { return listener_ == nullptr ? 0 : listener_->port(); }

  // Waits for the launcher and runs every step, printing the answers to |out| and a one-line
  // message to |err| when it has to stop. Returns kOk when every request was answered with
  // SUCCESS.
  int run(std::ostream& out, std::ostream& err);

 private:
  // Sends one request and prints its answer; false (with the message written) to stop.
  bool request(size_t index, const ProbeStep& step, std::ostream& out, std::ostream& err);
  // Prints the fields of one answer; false when a file could not be written.
  bool print(size_t index, const Message::Parser& frame, const google::protobuf::Message& message,
             std::ostream& out, std::ostream& err);
  bool writeFile(const std::string& name, const std::string& bytes, std::string* path,
                 std::ostream& err);

  ProbeOptions options_;
  std::unique_ptr<ServerSocket> listener_;
  std::unique_ptr<Communicator> communicator_;
  int32_t failures_ = 0;
};

#endif  // PROBE_PROBE_H_
