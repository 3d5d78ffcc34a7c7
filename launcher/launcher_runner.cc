#include "launcher/launcher_runner.h"

#include <limits>
#include <string>
#include <utility>

#include "base/shutdown.h"
#include "base/time_util.h"
#include "generated/launcher.pb.h"
#include "logging/logger.h"

namespace {

// The pause is a 64-bit setting, the sleep helper takes 32 bits.
int32_t PauseMs(int64_t ms) {
  if (ms <= 0) return 0;
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(ms);
}

// The request parsed from a frame as the class its handler takes; none when it is not one.
template <typename Request>
const Request* As(const google::protobuf::Message* message) {
  return dynamic_cast<const Request*>(message);
}

}  // namespace

LauncherRunner::LauncherRunner(LauncherInterface& launcher,
                               CapturescreenInterface& screenshotService)
    : launcher_(launcher), screenshotService_(screenshotService) {}

void LauncherRunner::run(const Config& config) {
  Logger* logger = Logger::instance();
  logger->log(FINE, "--> Entering LauncherRunner::run");
  running_ = true;
  const int64_t start = GetCurrentTimeMs();
  while (running_) {
    if (config.connectTimeoutMs != 0) {
      // Unsigned on purpose: a negative time-out never expires.
      uint64_t elapsed = static_cast<uint64_t>(GetCurrentTimeMs() - start);
      if (elapsed > static_cast<uint64_t>(config.connectTimeoutMs)) {
        logger->log(WARNING, "Timed out waiting for connection after " +
                                 IntToString(static_cast<int32_t>(elapsed)) + " ms.");
        break;
      }
    }
    // A request to end the launcher cuts the pause short and ends the loop.
    if (!SleepUnlessShutdown(PauseMs(config.retryDelayMs))) break;

    communicator_ = std::make_unique<Communicator>(config.host, config.port);
    handshakeDone_ = false;
    driverGone_ = false;
    if (communicator_->connected()) {
      screenshotService_.setDriverConnection(communicator_->socketFd());
      serveConnection(config);
      // A driver that went away while its request was served: as if the next receive failed.
      if (driverGone_ && config.quitOnDisconnect) running_ = false;
    }

    // End of the connection, also after an attempt that was refused.
    screenshotService_.setDriverConnection(-1);
    communicator_.reset();
    if (!config.noquit) launcher_.quitBrowser();
    if (ShutdownRequested()) break;
  }
  logger->log(FINE, "<-- Leaving LauncherRunner::run");
}

void LauncherRunner::serveConnection(const Config& config) {
  for (;;) {
    std::unique_ptr<Message::Parser> frame;
    if (!communicator_->receive(&frame)) {
      if (config.quitOnDisconnect) running_ = false;
      return;
    }
    std::unique_ptr<google::protobuf::Message> request = frame->createMessage();
    // No message from an empty payload is a QUIT; anything else that does not parse drops
    // the connection.
    if (request == nullptr && frame->payloadLength() != 0) return;

    if (!handshakeDone_) {
      const auto* handshake = As<LauncherHandshakeRequest>(request.get());
      if (frame->type() != HANDSHAKE || handshake == nullptr) return;
      LauncherHandshakeResponse response;
      // The result is not looked at: a handshake is always answered with SUCCESS.
      launcher_.handshake(*handshake, &response);
      if (!respond(HANDSHAKE, true, &response)) return;
      handshakeDone_ = true;
      continue;
    }
    if (frame->type() == QUIT) {
      running_ = false;
      return;
    }
    if (!dispatch(*frame, request.get())) return;
  }
}

bool LauncherRunner::dispatch(const Message::Parser& frame,
                              const google::protobuf::Message* request) {
  switch (frame.type()) {
    case START: {
      const auto* start = As<LauncherStartRequest>(request);
      if (start == nullptr) return false;
      LauncherStatusResponse response;
      bool served = launcher_.start(*start, &response);
      return respond(START, served, &response);
    }
    case STATUS: {
      const auto* status = As<LauncherStatusRequest>(request);
      if (status == nullptr) return false;
      LauncherStatusResponse response;
      bool served = launcher_.status(*status, &response);
      return respond(STATUS, served, &response);
    }
    case SCREENSHOT: {
      const auto* screenshot = As<LauncherScreenshotRequest>(request);
      if (screenshot == nullptr) return false;
      LauncherScreenshotResponse response;
      bool served = screenshotService_.capture(*screenshot, &response);
      if (screenshotService_.driverGone()) {
        driverGone_ = true;
        return false;
      }
      return respond(SCREENSHOT, served, &response);
    }
    case STOP: {
      const auto* stop = As<LauncherStopRequest>(request);
      if (stop == nullptr) return false;
      LauncherStatusResponse response;
      bool served = launcher_.stop(*stop, &response);
      return respond(STOP, served, &response);
    }
    default:
      // A second HANDSHAKE: the connection is dropped without an answer.
      return false;
  }
}

template <typename Response>
bool LauncherRunner::respond(int32_t type, bool served, Response* response) {
  // Taken in one step: the monitor thread may log while the lines are copied, and its line must
  // land either in this response or in the next one.
  for (std::string& line : Logger::instance()->takeMessages()) {
    response->add_logmessages(std::move(line));
  }
  Message::Parser frame(type, served ? SUCCESS : FAILURE, response);
  return communicator_->send(frame);
}
