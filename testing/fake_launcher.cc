/*
 * Serves launcher requests from the public settings and records what was asked, so a test sets the
 * fields, runs the code that calls this object and reads the records afterwards. The four request
 * handlers note the call first, then log their configured lines through the shared Logger
 * instance, then fill the response.
 */
#include "testing/fake_launcher.h"

#include "logging/logger.h"

namespace {

void LogAll(const FakeLauncher::Lines& lines) {
  for (const std::string& line : lines) Logger::instance()->log(INFO, line);
}

}  // namespace

bool FakeLauncher::handshake(const LauncherHandshakeRequest&, LauncherHandshakeResponse* response) {
  calls.push_back("handshake");
  LogAll(handshakeLog);
  response->set_identifier("fake:1");
  response->set_device("x86_64");
  response->set_platform("Linux");
  return handshakeResult;
}

bool FakeLauncher::start(const LauncherStartRequest&, LauncherStatusResponse* response) {
  calls.push_back("start");
  LogAll(startLog);
  response->set_status(startResult ? LauncherStatusResponse::RUNNING
                                   : LauncherStatusResponse::STOPPED);
  return startResult;
}

bool FakeLauncher::stop(const LauncherStopRequest&, LauncherStatusResponse* response) {
  calls.push_back("stop");
  ++stopCalls;
  LogAll(stopLog);
  response->set_status(LauncherStatusResponse::STOPPED);
  response->set_exitcode(stopExitCode);
  return true;
}

bool FakeLauncher::status(const LauncherStatusRequest& request, LauncherStatusResponse* response) {
  // A request without a process id is recorded with the field's default value; statusWithProcessId
  // is what tells the two cases apart.
  calls.push_back("status " + IntToString(request.processid()));
  ++statusCalls;
  if (request.has_processid()) ++statusWithProcessId;
  lastProcessId = request.processid();
  LogAll(statusLog);
  // The counter already includes this call: with runningCalls 2, calls 1 and 2 answer RUNNING and
  // call 3 does not; with 0 even the first does not.
  const bool running = runningCalls < 0 || statusCalls <= runningCalls;
  if (running) {
    response->set_status(LauncherStatusResponse::RUNNING);
    return true;
  }
  if (setStatus) response->set_status(notRunningStatus);
  if (!crashLog.empty()) response->set_crashlog(crashLog);
  return result;
}

void FakeLauncher::quitBrowser() {
  ++quitCalls;
  if (logOnQuit) Logger::instance()->log(INFO, "browser stopped " + IntToString(quitCalls));
}
