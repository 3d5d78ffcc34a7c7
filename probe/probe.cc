/*
 * Plays the driver's side of a launcher connection. run() accepts one launcher on the port that
 * listen() opened and passes the steps in order to request(), which sends a frame, waits for the
 * answer and hands it to print(). Sleeps send nothing, and after QUIT nothing is read. A false
 * from request() ends the loop at once, while an answer of FAILURE is only counted in failures_
 * and fails the run at its end. listen() has to succeed before run().
 */
#include "probe/probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/time_util.h"
#include "base/write_all.h"
#include "generated/launcher.pb.h"

namespace {

const char kProgram[] = "ruvexprobe: ";

// The type is used twice in request(): it goes into the outgoing frame, and the answer must carry
// the same one. The default branch would turn kSleep into QUIT as well, so request() deals with a
// sleep before it calls this.
int32_t TypeOf(ProbeStep::Kind kind) {
  switch (kind) {
    case ProbeStep::kHandshake:
      return HANDSHAKE;
    case ProbeStep::kStart:
      return START;
    case ProbeStep::kStatus:
      return STATUS;
    case ProbeStep::kScreenshot:
      return SCREENSHOT;
    case ProbeStep::kStop:
      return STOP;
    default:
      return QUIT;
  }
}

// The request message of |step|; none for QUIT.
std::unique_ptr<google::protobuf::Message> RequestOf(const ProbeStep& step) {
  switch (step.kind) {
    case ProbeStep::kHandshake:
      return std::make_unique<LauncherHandshakeRequest>();
    case ProbeStep::kStart:
      return std::make_unique<LauncherStartRequest>();
    case ProbeStep::kStop:
      return std::make_unique<LauncherStopRequest>();
    case ProbeStep::kStatus: {
      auto request = std::make_unique<LauncherStatusRequest>();
      // Set only when the word named a process, so that "status" leaves the field unset while
      // "status:0" sends a 0.
      if (step.hasProcessId) request->set_processid(step.processId);
      return request;
    }
    case ProbeStep::kScreenshot: {
      auto request = std::make_unique<LauncherScreenshotRequest>();
      for (const std::string& digest : step.knownMd5s) request->add_knownmd5s(digest);
      if (step.hasTimeout) request->set_knownmd5stimeoutms(step.timeoutMs);
      return request;
    }
    default:
      return nullptr;
  }
}

// A template because the generated response classes have logmessages() in common but no base class
// that offers it.
template <typename Response>
void PrintLogLines(const Response& response, std::ostream& out) {
  if (response.logmessages_size() == 0) return;
  out << "  log lines:\n";
  for (const std::string& line : response.logmessages()) out << "    " << line << "\n";
}

void PrintHandshake(const LauncherHandshakeResponse& handshake, std::ostream& out) {
  out << "  identifier: " << handshake.identifier() << "\n";
  if (handshake.has_device()) out << "  device: " << handshake.device() << "\n";
  if (handshake.has_platform()) out << "  platform: " << handshake.platform() << "\n";
  PrintLogLines(handshake, out);
}

// The fields of a screenshot answer that come before its picture.
void PrintScreenshotFields(const LauncherScreenshotResponse& screenshot, std::ostream& out) {
  if (screenshot.has_md5()) out << "  md5: " << screenshot.md5() << "\n";
  if (screenshot.has_blank()) out << "  blank: " << (screenshot.blank() ? "yes" : "no") << "\n";
  // One dimension is enough for the line; the other then shows its field's default.
  if (screenshot.has_width() || screenshot.has_height()) {
    out << "  size: " << screenshot.width() << " x " << screenshot.height() << "\n";
  }
}

}  // namespace

Probe::Probe(const ProbeOptions& options) : options_(options) {}

bool Probe::listen(std::string* error) {
  listener_ = std::make_unique<ServerSocket>(options_.port);
  // The ServerSocket is kept even when it could not be opened, which is why run() checks the
  // descriptor as well as the pointer.
  if (listener_->fd() == -1) {
    *error = "cannot listen on port " + std::to_string(options_.port);
    return false;
  }
  return true;
}

int Probe::run(std::ostream& out, std::ostream& err) {
  if (listener_ == nullptr || listener_->fd() == -1) {
    err << kProgram << "not listening" << std::endl;
    return kFailed;
  }
  // The command line says 0 for no limit, the Communicator is given -1 for it; 30000 is passed on
  // as 30000.
  int64_t wait = options_.waitMs == 0 ? -1 : options_.waitMs;
  // The connection is taken from the listener in this constructor, so the listener may be closed
  // only after it.
  communicator_ = std::make_unique<Communicator>(*listener_, wait);
  // One launcher per run: later connection attempts are refused.
  listener_->close();
  if (!communicator_->connected()) {
    err << kProgram << "no launcher connected within " << options_.waitMs << " ms" << std::endl;
    return kFailed;
  }
  out << "Launcher connected" << std::endl;
  failures_ = 0;
  bool completed = true;
  // Steps are numbered from 1 in the output and in file names, hence i + 1. After a step that
  // returns false the remaining ones are not sent.
  for (size_t i = 0; i < options_.steps.size() && completed; ++i) {
    completed = request(i + 1, options_.steps[i], out, err);
  }
  // The launcher sees the end of the connection now, not when the Probe is destroyed.
  communicator_->close();
  // The step that stopped the run has already written its message, so the count of failures is not
  // added to it.
  if (!completed) return kFailed;
  if (failures_ > 0) {
    err << kProgram << failures_ << " request(s) answered FAILURE" << std::endl;
    return kFailed;
  }
  return kOk;
}

bool Probe::request(size_t index, const ProbeStep& step, std::ostream& out, std::ostream& err) {
  const std::string name = std::to_string(index) + " " + step.word;
  if (step.kind == ProbeStep::kSleep) {
    SleepMs(step.sleepMs);
    // Printed after the pause and flushed, so the line shows that the sleep is over.
    out << name << "\n" << std::flush;
    return true;
  }
  std::unique_ptr<google::protobuf::Message> message = RequestOf(step);
  int32_t type = TypeOf(step.kind);
  if (!communicator_->send(Message::Parser(type, REQUEST, message.get()))) {
    err << kProgram << "connection lost sending request " << name << std::endl;
    return false;
  }
  if (step.kind == ProbeStep::kQuit) {
    out << name << " (no answer)\n" << std::flush;
    return true;
  }
  std::unique_ptr<Message::Parser> frame;
  // receive() has one result for a closed connection and for a malformed frame, so the message has
  // to name both.
  if (!communicator_->receive(&frame)) {
    err << kProgram << "connection closed (or a malformed frame arrived) before the answer to "
        << name << std::endl;
    return false;
  }
  // The type is what ties an answer to its request: once a status request of type 2 gets an answer
  // of type 1, later answers could not be matched either, so the run stops.
  if (frame->type() != type) {
    err << kProgram << "answer of type " << frame->type() << " to request " << name << " of type "
        << type << std::endl;
    return false;
  }
  std::unique_ptr<google::protobuf::Message> response = frame->createMessage();
  // The frame itself was readable, but its content does not make a message of its type, for
  // example because a required field is missing.
  if (response == nullptr) {
    err << kProgram << "malformed answer to request " << name << std::endl;
    return false;
  }
  // Only counted: the answer is still printed and the next step still runs.
  if (frame->status() == FAILURE) ++failures_;
  return print(index, *frame, *response, out, err);
}

bool Probe::print(size_t index, const Message::Parser& frame,
                  const google::protobuf::Message& message, std::ostream& out, std::ostream& err) {
  // index counts from 1. It also goes into the file names, so screenshots at steps 2 and 5 of one
  // run become screenshot-2.png and screenshot-5.png.
  const ProbeStep& step = options_.steps[index - 1];
  out << index << " " << step.word << " " << (frame.status() == SUCCESS ? "SUCCESS" : "FAILURE")
      << "\n";
  bool ok = true;
  // The class of the message decides what is printed, not the kind of the step: start and stop are
  // answered with a LauncherStatusResponse too and share that branch.
  if (const auto* handshake = dynamic_cast<const LauncherHandshakeResponse*>(&message)) {
    PrintHandshake(*handshake, out);
  } else if (const auto* status = dynamic_cast<const LauncherStatusResponse*>(&message)) {
    out << "  status: " << LauncherStatusResponse::StatusType_Name(status->status()) << "\n";
    if (status->has_exitcode()) out << "  exit code: " << status->exitcode() << "\n";
    if (status->has_crashlog()) {
      std::string path;
      // A failed write does not return here. The log lines are still printed, and the false result
      // then stops the run through request().
      ok = writeFile("crashlog-" + std::to_string(index) + ".txt", status->crashlog(), &path, err);
      if (ok) out << "  crash log: " << path << "\n";
    }
    PrintLogLines(*status, out);
  } else if (const auto* screenshot = dynamic_cast<const LauncherScreenshotResponse*>(&message)) {
    PrintScreenshotFields(*screenshot, out);
    if (screenshot->has_imagedata()) {
      std::string path;
      ok = writeFile("screenshot-" + std::to_string(index) + ".png", screenshot->imagedata(), &path,
                     err);
      if (ok) out << "  picture: " << path << "\n";
    }
    PrintLogLines(*screenshot, out);
  }
  out << std::flush;
  return ok;
}

bool Probe::writeFile(const std::string& name, const std::string& bytes, std::string* path,
                      std::ostream& err) {
  *path = options_.outDir + "/" + name;
  // O_TRUNC empties a file of the same name from an earlier run, so no old tail remains behind
  // shorter content.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) {
    err << kProgram << "cannot write " << *path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  bool written = WriteAll(fd, bytes);
  // Closed whether or not the write succeeded, so that the descriptor is not leaked; an error from
  // close() counts as a failed write too.
  int closed = ::close(fd);
  if (!written || closed != 0) {
    err << kProgram << "cannot write " << *path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  return true;
}
