#include "screenshot/damage_tracker.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/shutdown.h"
#include "base/time_util.h"
#include "screenshot/x_wait.h"

namespace {
// The DAMAGE extension's minor opcode of DamageSubtract.
constexpr uint8_t kDamageSubtract = 3;
}  // namespace

void DamageTracker::DisplayCloser::operator()(Display* display) const { XCloseDisplay(display); }

void DamageTracker::Area::unite(const Area& other) {
  if (other.empty()) return;
  if (empty()) {
    *this = other;
    return;
  }
  x0 = std::min(x0, other.x0);
  y0 = std::min(y0, other.y0);
  x1 = std::max(x1, other.x1);
  y1 = std::max(y1, other.y1);
}

DamageTracker::Area DamageTracker::takeArea() {
  Area area = area_;
  area_ = carried_;
  carried_ = Area();
  return area;
}

DamageTracker::DamageTracker(const char* displayName, bool withAreas) : withAreas_(withAreas) {
  display_.reset(XOpenDisplay(displayName));
  if (display_ == nullptr) return;
  Display* display = display_.get();
  KeepProcessOnXIoError(display);
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XDamageQueryExtension(display, &eventBase_, &errorBase) ||
      !XDamageQueryVersion(display, &major, &minor)) {
    display_.reset();
    return;
  }
  // One event whenever the damage goes from none to some; reset() empties it again.
  // With areas: one whenever the drawing's bounding box grows, carrying the box.
  damage_ = XDamageCreate(display, DefaultRootWindow(display),
                          withAreas_ ? XDamageReportBoundingBox : XDamageReportNonEmpty);
  int firstEvent = 0;
  int firstError = 0;
  if (!XQueryExtension(display, "DAMAGE", &damageOpcode_, &firstEvent, &firstError)) {
    damageOpcode_ = 0;
  }
  if (BoundedRoundTrip(display, kXServerTimeoutMs) != XWait::kAnswered) {
    GiveUpXConnection(display);
    damage_ = 0;
    display_.reset();
  }
}

DamageTracker::~DamageTracker() {
  if (display_ == nullptr) return;
  Display* display = display_.get();
  // A connection that broke or hangs is given up first, so that closing it does not wait.
  if (lost_ || XConnectionBroken(display) || XPeerEnded(display)) {
    GiveUpXConnection(display);
  } else if (damage_ != 0) {
    XDamageDestroy(display, damage_);
  }
}

bool DamageTracker::drainEvents(unsigned int subtract, bool* after) {
  Display* display = display_.get();
  bool damaged = false;
  while (XEventsQueued(display, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != eventBase_ + XDamageNotify) continue;
    // The watch's reports are read by readWatch(), not here.
    if (reinterpret_cast<const XDamageNotifyEvent&>(event).damage != damage_) continue;
    const bool counted = withAreas_ && !hidden_;
    Area area;
    if (counted) {
      const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
      area = {notify.area.x, notify.area.y, notify.area.x + notify.area.width,
              notify.area.y + notify.area.height};
      area_.unite(area);
    }
    // An event carries the sequence number of the last request of this connection that the
    // server had begun when it sent the event. Drawing that it handled once the subtract had
    // begun, that is after the region was emptied, has the subtract's number or a later one
    // (compared modulo 2^32, as the numbers wrap).
    if (after != nullptr &&
        static_cast<int32_t>(static_cast<uint32_t>(event.xany.serial) - subtract) >= 0) {
      *after = true;
      if (counted) carried_.unite(area);
    } else {
      damaged = true;
    }
  }
  if (hidden_) {
    if (after != nullptr) *after = false;
    return false;
  }
  return damaged;
}

bool DamageTracker::roundTrip(unsigned int* sequence) {
  if (lost_) return false;
  if (BoundedRoundTrip(display_.get(), kXServerTimeoutMs, sequence) == XWait::kAnswered) {
    return true;
  }
  lost_ = true;
  return false;
}

bool DamageTracker::reset() {
  if (!active()) return true;
  if (lost_) return true;
  Display* display = display_.get();
  bool damaged = damaged_ || drainEvents(0, nullptr);
  XDamageSubtract(display, damage_, 0, 0);
  // The round trip's request follows the subtract directly, so the subtract's number is one
  // less than its own.
  unsigned int sync = 0;
  if (!roundTrip(&sync)) return true;
  // Everything that arrived before the reply was sent before the server had handled the round
  // trip's request, but not all of it stands for drawing done before the subtract: drawing the
  // server handled between the subtract and the round trip raises its one event (the region
  // goes from empty to non-empty) there too. That drawing may be under way while the next grab
  // runs, and since the region stays non-empty no later event would tell of it, so it counts
  // as damage after this reset: the next reset reports it and the grab is not reused.
  bool after = false;
  damaged = drainEvents(sync - 1, &after) || damaged;
  damaged_ = after;
  return damaged;
}

bool DamageTracker::changed() {
  if (!active()) return true;
  if (damaged_) return true;
  if (lost_) return true;
  // The reply comes after every event for drawing the server handled before this request.
  if (!roundTrip(nullptr)) return true;
  damaged_ = drainEvents(0, nullptr);
  return damaged_;
}

DamageTracker::Wake DamageTracker::waitForChange(int32_t timeoutMs, int peerFd) {
  if (ShutdownRequested()) return Wake::kShutdown;
  const bool watching = active() && !lost_;
  if (watching && !damaged_) {
    // An event that XCB read along with an earlier reply is not on the socket any more: the
    // poll below would not wake for it, and no later drawing into the same box reports again.
    if (!XPeerEnded(display_.get())) TakeInArrivedEvents(display_.get());
    damaged_ = drainEvents(0, nullptr);
  }
  if (damaged_) return Wake::kChanged;
  const int64_t deadline = MonotonicMs() + std::max(0, timeoutMs);
  // The peer's socket is watched for its end only: a request that waits there already is read
  // after this one has been answered.
  pollfd fds[3] = {{ShutdownFd(), POLLIN, 0},
                   {peerFd, POLLRDHUP, 0},
                   {watching ? ConnectionNumber(display_.get()) : -1, POLLIN | POLLRDHUP, 0}};
  for (int64_t left = deadline - MonotonicMs(); left > 0; left = deadline - MonotonicMs()) {
    const int ready = poll(fds, 3, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ShutdownRequested()) return Wake::kShutdown;
    if (ready <= 0) continue;
    if ((fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return Wake::kPeerGone;
    if (fds[2].revents != 0 && readArrived()) return lost_ ? Wake::kLost : Wake::kChanged;
  }
  return Wake::kTimeout;
}

bool DamageTracker::readArrived() {
  // Reads what arrived, unless it is the end of the connection; a connection that broke
  // otherwise shows in XCB's error state.
  if (!XPeerEnded(display_.get())) TakeInArrivedEvents(display_.get());
  if (XPeerEnded(display_.get()) || XConnectionBroken(display_.get())) {
    lost_ = true;
    return true;
  }
  damaged_ = drainEvents(0, nullptr);
  return damaged_;
}

uint32_t DamageTracker::openWatch() {
  if (!active() || lost_) return 0;
  if (watch_ != 0) return static_cast<uint32_t>(watch_);
  Display* display = display_.get();
  int fixesEvent = 0;
  int fixesError = 0;
  int major = 5;
  int minor = 0;
  if (!XFixesQueryExtension(display, &fixesEvent, &fixesError) ||
      !XFixesQueryVersion(display, &major, &minor) || major < 2) {
    return 0;
  }
  watchParts_ = XFixesCreateRegion(display, nullptr, 0);
  watch_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
  if (!roundTrip(nullptr)) {
    watch_ = 0;
    return 0;
  }
  return static_cast<uint32_t>(watch_);
}

bool DamageTracker::readWatch(bool* drawn) {
  *drawn = true;
  if (watch_ == 0 || lost_) return false;
  Display* display = display_.get();
  // The watch's region goes into the parts region and the watch is empty again; the round trip
  // bounds the wait before Xlib's own, unbounded one for the region's contents.
  XDamageSubtract(display, watch_, 0, watchParts_);
  if (!roundTrip(nullptr)) return false;
  int rectangles = 0;
  XRectangle* parts = XFixesFetchRegion(display, watchParts_, &rectangles);
  if (parts != nullptr) XFree(parts);
  *drawn = rectangles > 0;
  // Its reports, taken off the queue with the damage of this tracker.
  if (!damaged_) damaged_ = drainEvents(0, nullptr);
  return true;
}

bool DamageTracker::emptyOthersDamage(uint32_t damage) {
  if (!active() || lost_ || damageOpcode_ == 0) return false;
  Display* display = display_.get();
  xcb_connection_t* connection = XGetXCBConnection(display);
  // Sent through XCB as a checked request, so that an object gone with its connection comes
  // back as this request's error instead of going to Xlib's error handler.
  // DamageSubtract: the damage object, no repair region (all of it), no parts region.
  struct {
    uint8_t major;
    uint8_t minor;
    uint16_t length;
    uint32_t damage;
    uint32_t repair;
    uint32_t parts;
  } request{0, kDamageSubtract, 0, damage, 0, 0};
  iovec parts[3];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  xcb_protocol_request_t protocol{};
  protocol.count = 1;
  protocol.ext = nullptr;
  protocol.opcode = static_cast<uint8_t>(damageOpcode_);
  protocol.isvoid = 1;
  // Xlib's buffered requests go first; XCB sets the major opcode and the length, the minor
  // opcode stays as written.
  XFlush(display);
  const unsigned int sequence =
      xcb_send_request(connection, XCB_REQUEST_CHECKED, &parts[2], &protocol);
  if (sequence == 0 || !roundTrip(nullptr)) return false;
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  const XWait wait =
      WaitForXReply(connection, sequence, MonotonicMs() + kXServerTimeoutMs, &reply, &error);
  std::free(reply);
  const bool failed = error != nullptr;
  std::free(error);
  return wait == XWait::kAnswered && !failed;
}
