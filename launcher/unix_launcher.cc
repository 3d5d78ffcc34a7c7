/*
 * Answers the driver's requests by steering one Process object and translating its state into
 * response fields. The object is made at the first start and then kept: a stop or a new start
 * resets it instead of replacing it, while quitBrowser leaves its end state for a later status.
 * Start, stop and status share fillStatus, which maps the process state to a status, an exit code
 * or a crash log. A recording, when configured, begins after a successful start and is ended
 * before a stop or once a status finds the browser no longer running.
 */
#include "launcher/unix_launcher.h"

#include <sys/utsname.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "crash/crash_dump.h"
#include "crash/minidump_inputs.h"
#include "crash/start_checks.h"
#include "logging/logger.h"
#include "process/unix_process.h"

namespace {

void Log(int32_t level, const char* text) { Logger::instance()->log(level, text); }

}  // namespace

UnixLauncher::UnixLauncher(const Config& config) : config_(config) {
  // The browser inherits the environment and so runs on this display.
  if (!config_.display.empty()) ::setenv("DISPLAY", config_.display.c_str(), 1);
  // Every crash of the browser's tree from now on is dumped there, up to the launcher's bound.
  MinidumpStore::instance().configure(config_.crashDir);
  SetMinidumpStackSanitizing(config_.sanitizeDumps);
  if (!config_.recordDir.empty()) {
    ScreenRecorder::Settings settings;
    settings.directory = config_.recordDir;
    // Read after the setenv above, so a -display value wins over the inherited one; an unset
    // variable becomes an empty name, since a std::string must not be built from null.
    const char* display = std::getenv("DISPLAY");
    settings.displayName = display != nullptr ? display : "";
    settings.fps = config_.recordFps;
    // Widened before multiplying: 4096 MiB is 4,294,967,296 bytes, one more than 32 bits can hold.
    settings.limitBytes = static_cast<uint64_t>(config_.recordLimitMiB) * 1024 * 1024;
    recorder_ = std::make_unique<ScreenRecorder>(settings);
  }
}

UnixLauncher::~UnixLauncher() { endRecording(); }

// Reached from stop, status, quitBrowser and the destructor, so end() can be called several times
// for one run and also when no run was begun.
void UnixLauncher::endRecording() {
  if (recorder_ != nullptr) recorder_->end();
}

bool UnixLauncher::handshake(const LauncherHandshakeRequest& /*request*/,
                             LauncherHandshakeResponse* response) {
  struct utsname system {};
  ::uname(&system);
  response->set_platform(system.sysname);
  if (!config_.id.empty()) {
    response->set_identifier(config_.id);
  } else {
    // Without an id the node name and port stand in: node "farm3" with port 9999 gives
    // "farm3:9999".
    response->set_identifier(std::string(system.nodename) + ":" +
                             IntToString(static_cast<int32_t>(config_.port)));
  }
  response->set_device(system.machine);
  return true;
}

bool UnixLauncher::start(const LauncherStartRequest& /*request*/,
                         LauncherStatusResponse* response) {
  if (!process_) {
    process_ = createProcess();
    if (!process_) {
      Log(WARNING, "Unable to start.");
      response->set_status(LauncherStatusResponse::STOPPED);
      return false;
    }
  }
  if (process_->isRunning()) {
    Log(INFO, "Ruvex is already running.");
    response->set_status(LauncherStatusResponse::RUNNING);
    return true;
  }
  // Forgets how the previous run ended, so that fillStatus below reports on this attempt.
  process_->reset();
  // What will make the browser fail here, told with the answer to this request.
  for (const std::string& warning : RunStartChecks(config_.arguments)) {
    Logger::instance()->log(WARNING, warning);
  }
  if (process_->start()) {
    response->set_status(LauncherStatusResponse::RUNNING);
    // The pid is taken from UnixProcess, not through the Process interface; with another
    // implementation the cast gives null and the run goes unrecorded.
    auto* browser = dynamic_cast<UnixProcess*>(process_.get());
    if (recorder_ != nullptr && browser != nullptr) recorder_->begin(browser->getPid());
    return true;
  }
  fillStatus(response);
  return false;
}

bool UnixLauncher::stop(const LauncherStopRequest& /*request*/, LauncherStatusResponse* response) {
  response->set_status(LauncherStatusResponse::STOPPED);
  if (process_) {
    // The video ends on the browser's last screen, not on the empty screen it leaves.
    endRecording();
    process_->stop();
    // Reports how the browser ended, before reset forgets it.
    fillStatus(response);
    process_->reset();
  } else {
    Log(INFO, "Ruvex is already stopped.");
  }
  return true;
}

bool UnixLauncher::status(const LauncherStatusRequest& request, LauncherStatusResponse* response) {
  // Zero and negative ids are not probed, because kill would take them as process groups; they
  // fall through to the launcher's own browser.
  if (request.has_processid() && request.processid() > 0) {
    response->set_status(IsProcessAlive(request.processid()) ? LauncherStatusResponse::RUNNING
                                                             : LauncherStatusResponse::STOPPED);
  } else if (process_) {
    if (!fillStatus(response)) endRecording();
  } else {
    Log(INFO, "Status: Ruvex is not running.");
    response->set_status(LauncherStatusResponse::STOPPED);
  }
  return true;
}

void UnixLauncher::quitBrowser() {
  endRecording();
  if (process_) process_->stop();
}

bool UnixLauncher::fillStatus(LauncherStatusResponse* response) {
  auto setCrashlog = [this, response] {
    const CrashlogBuffer* log = process_->getCrashlog();
    if (log != nullptr) response->set_crashlog(log->data(), log->length());
    return log != nullptr;
  };
  switch (process_->getState()) {
    case NotStarted:
      Log(INFO, "Not started.");
      response->set_status(LauncherStatusResponse::STOPPED);
      return false;
    case UnableToStart:
      Log(WARNING, "Unable to start.");
      response->set_status(LauncherStatusResponse::STOPPED);
      return false;
    case Running:
      response->set_status(LauncherStatusResponse::RUNNING);
      return true;
    case Exited:
      Log(INFO, "Exited.");
      response->set_status(LauncherStatusResponse::STOPPED);
      response->set_exitcode(process_->getExitCode());
      return false;
    case Crashed:
      Log(INFO, "Crashed.");
      response->set_status(LauncherStatusResponse::CRASHED);
      // The call that fills in the crash log also decides which line is logged.
      Log(INFO, setCrashlog() ? "Crashlog found." : "Crashlog not found.");
      return false;
    case Frozen:
      Log(INFO, "Frozen.");
      response->set_status(LauncherStatusResponse::FROZEN);
      setCrashlog();
      return false;
  }
  return false;
}

std::unique_ptr<Process> UnixLauncher::createProcess() {
  // Borrowed: the strings stay owned by the Config, which outlives the process.
  std::vector<const char*> arguments;
  arguments.reserve(config_.arguments.size());
  for (const std::string& argument : config_.arguments) arguments.push_back(argument.c_str());
  std::unique_ptr<Process> process = UnixProcess::create(config_.binary.c_str(), arguments.data(),
                                                         static_cast<int32_t>(arguments.size()));
  if (process) process->setKeepRunning(config_.noquit);
  return process;
}

// A zombie that its parent has not reaped yet still counts as alive. |pid| must be positive, which
// status checks beforehand.
bool IsProcessAlive(pid_t pid) {
  if (::kill(pid, 0) == 0) return true;
  // EPERM and the like: the process exists, it is only not ours to signal.
  return errno != ESRCH;
}
