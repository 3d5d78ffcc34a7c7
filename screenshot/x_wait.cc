#include "screenshot/x_wait.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/time_util.h"

// Xlib's internal header last, for the mark of a failed connection: it defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace {

int ReturnFromIoError(Display* /*display*/) { return 0; }

void ReturnFromIoErrorExit(Display* /*display*/, void* /*data*/) {}

}  // namespace

void KeepProcessOnXIoError(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] { XSetIOErrorHandler(ReturnFromIoError); });
  XSetIOErrorExitHandler(display, ReturnFromIoErrorExit, nullptr);
}

bool XConnectionGivenUp(Display* display) { return (display->flags & XlibDisplayIOError) != 0; }

bool XConnectionBroken(Display* display) {
  return xcb_connection_has_error(XGetXCBConnection(display)) != 0;
}

XWait WaitForXReply(xcb_connection_t* connection, unsigned int sequence, int64_t deadlineMs,
                    void** reply, xcb_generic_error_t** error) {
  *reply = nullptr;
  *error = nullptr;
  for (;;) {
    if (xcb_connection_has_error(connection) != 0) return XWait::kLost;
    // Reads what the socket holds without blocking; 1 once the reply or the error is in.
    if (xcb_poll_for_reply(connection, sequence, reply, error) != 0) {
      if (*reply == nullptr && *error == nullptr && xcb_connection_has_error(connection) != 0) {
        return XWait::kLost;
      }
      return XWait::kAnswered;
    }
    const int64_t left = deadlineMs - MonotonicMs();
    if (left <= 0) return XWait::kTimeout;
    pollfd ready = {xcb_get_file_descriptor(connection), POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (polled < 0 && errno != EINTR) return XWait::kLost;
  }
}

bool XPeerEnded(Display* display) {
  pollfd ready = {ConnectionNumber(display), POLLRDHUP, 0};
  return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

XWait BoundedRoundTrip(Display* display, int32_t timeoutMs, unsigned int* sequence) {
  if (XConnectionBroken(display) || XPeerEnded(display)) return XWait::kLost;
  xcb_connection_t* connection = XGetXCBConnection(display);
  // Xlib hands its buffered requests to XCB before XCB sends one of its own.
  XFlush(display);
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(connection);
  xcb_flush(connection);
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  const XWait wait =
      WaitForXReply(connection, cookie.sequence, MonotonicMs() + timeoutMs, &reply, &error);
  std::free(reply);
  std::free(error);
  if (wait != XWait::kAnswered) return wait;
  if (sequence != nullptr) *sequence = cookie.sequence;
  // The events read with the reply wait in XCB's queue; Xlib takes them into its own.
  TakeInArrivedEvents(display);
  return XConnectionBroken(display) ? XWait::kLost : XWait::kAnswered;
}

void TakeInArrivedEvents(Display* display) {
  if (XConnectionGivenUp(display) || XConnectionBroken(display)) return;
  // With nothing buffered, XFlush sends nothing and then reads in every event, whatever Xlib's
  // queue holds already.
  XFlush(display);
}

namespace {

// Whether |fd| has something to read within |timeoutMs|, and it is at least a byte.
bool AnswerComes(int fd, int32_t timeoutMs) {
  pollfd ready = {fd, POLLIN, 0};
  const int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled > 0) {
      unsigned char first = 0;
      return recv(fd, &first, 1, 0) == 1;
    }
    if (polled < 0 && errno != EINTR) return false;
  }
}

// The number N of a local display ":N" or ":N.S"; -1 for any other form.
long LocalDisplayNumber(const char* displayName) {
  if (displayName == nullptr || displayName[0] != ':') return -1;
  char* end = nullptr;
  const long number = std::strtol(displayName + 1, &end, 10);
  if (end == displayName + 1 || (*end != '\0' && *end != '.')) return -1;
  return number;
}

}  // namespace

bool LocalXServerAnswers(const char* displayName, int32_t timeoutMs) {
  const long number = LocalDisplayNumber(displayName);
  if (number < 0) return true;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return true;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  // The opening of a connection: byte order, protocol 11.0, no authorisation. Any answer
  // (accepted or refused) tells that the server serves its clients.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const bool answered =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup) &&
      AnswerComes(fd, timeoutMs);
  close(fd);
  return answered;
}

void GiveUpXConnection(Display* display) {
  // Xlib's own mark of a connection that failed: its requests and round trips return at once
  // from now on, and XCloseDisplay only frees. Xlib's path to that mark (its I/O error
  // handling) is not taken on purpose: with a handler that returns, libX11 1.8 releases the
  // display's lock one time more than it takes it.
  display->flags |= XlibDisplayIOError;
  shutdown(ConnectionNumber(display), SHUT_RDWR);
}
