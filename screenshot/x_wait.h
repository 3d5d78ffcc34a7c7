#ifndef SCREENSHOT_X_WAIT_H_
#define SCREENSHOT_X_WAIT_H_

#include <xcb/xcb.h>

#include <cstdint>

// NOLINTNEXTLINE(bugprone-reserved-identifier): Xlib's own name, declared to keep Xlib.h out
struct _XDisplay;
typedef struct _XDisplay Display;

// Waits for the X server that are bounded in time, and a lost connection that does not end the
// process. Xlib's default handling of a broken connection prints "XIO: fatal IO error" and exits;
// a server that is stopped (SIGSTOP) but keeps its socket open blocks every round trip for good.

// How long the screenshot code waits for any one answer of the X server before it counts the
// connection as lost.
constexpr int32_t kXServerTimeoutMs = 10000;

enum class XWait {
  kAnswered,  // the reply (or the request's error) has come
  kLost,      // the connection broke
  kTimeout,   // no answer within the time
};

// Makes a broken connection on |display| that Xlib finds by itself an error that its caller sees
// (the display's requests fail, xcb_connection_has_error turns true) instead of the end of the
// process: installs the process-wide I/O error handler that returns, once, and this display's exit
// handler that returns too (libX11 1.8 calls both; either alone still exits).
void KeepProcessOnXIoError(Display* display);

// Whether the connection of |display| has broken.
bool XConnectionBroken(Display* display);

// Waits until the reply to |sequence| on |connection| has come, the connection breaks or the
// monotonic clock reaches |deadlineMs|. On kAnswered |*reply| holds the reply (to free) or null
// with |*error| set (to free).
XWait WaitForXReply(xcb_connection_t* connection, unsigned int sequence, int64_t deadlineMs,
                    void** reply, xcb_generic_error_t** error);

// A round trip on |display|, bounded by |timeoutMs|: what Xlib has buffered goes out, then one
// request with a reply. On kAnswered the events that the server sent before the reply are in
// Xlib's queue, and |*sequence| (if given) is the request's sequence number: the server had
// handled every request before it when it sent those events.
XWait BoundedRoundTrip(Display* display, int32_t timeoutMs, unsigned int* sequence = nullptr);

// Moves every event that has arrived on |display| (read by XCB already, or waiting on the
// socket) into Xlib's queue, without blocking. XEventsQueued(QueuedAfterReading) does so only
// while Xlib's queue is empty: with an event waiting there it returns at once, and what XCB
// read with a reply stays in XCB's queue, where neither Xlib's queue nor a poll of the socket
// shows it.
void TakeInArrivedEvents(Display* display);

// Whether an X server on the local display |displayName| (":N" or ":N.S") answers the opening
// of a connection within |timeoutMs|, asked on a socket of its own before XOpenDisplay, whose
// wait for that answer has no bound. True for a display of another form, which is not asked.
bool LocalXServerAnswers(const char* displayName, int32_t timeoutMs);

// Whether the server's end of the connection has closed (the server went away). Asked before
// Xlib would find out by itself, so that Xlib's I/O error handling is never needed.
bool XPeerEnded(Display* display);

// Whether the connection was given up (GiveUpXConnection) or Xlib found it broken by itself:
// a request on it then writes into a buffer that Xlib no longer keeps, and must not be made.
bool XConnectionGivenUp(Display* display);

// Gives the connection up: Xlib makes no more requests on it, and its socket ends at once (both
// ways), so that closing the display afterwards never waits for a server that does not answer.
void GiveUpXConnection(Display* display);

#endif  // SCREENSHOT_X_WAIT_H_
