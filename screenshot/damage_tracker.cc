#include "screenshot/damage_tracker.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <cerrno>
#include <ctime>

#include "base/time_util.h"
#include "protocol/shutdown.h"

void DamageTracker::DisplayCloser::operator()(Display* display) const { XCloseDisplay(display); }

DamageTracker::DamageTracker(const char* displayName) {
  display_.reset(XOpenDisplay(displayName));
  if (display_ == nullptr) return;
  Display* display = display_.get();
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XDamageQueryExtension(display, &eventBase_, &errorBase) ||
      !XDamageQueryVersion(display, &major, &minor)) {
    display_.reset();
    return;
  }
  // One event whenever the damage goes from none to some; reset() empties it again.
  damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
  XSync(display, False);
}

DamageTracker::~DamageTracker() {
  if (damage_ != 0) XDamageDestroy(display_.get(), damage_);
}

bool DamageTracker::drainEvents() {
  Display* display = display_.get();
  bool damaged = false;
  while (XEventsQueued(display, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == eventBase_ + XDamageNotify) damaged = true;
  }
  return damaged && !hidden_;
}

bool DamageTracker::reset() {
  if (!active()) return true;
  Display* display = display_.get();
  bool damaged = damaged_ || drainEvents();
  XDamageSubtract(display, damage_, 0, 0);
  // Damage reported before the server emptied the region arrives ahead of the reply; it stands
  // for drawing done before the grab that follows, which shows it.
  XSync(display, False);
  damaged = drainEvents() || damaged;
  damaged_ = false;
  return damaged;
}

bool DamageTracker::changed() {
  if (!active()) return true;
  if (damaged_) return true;
  // The reply comes after every event for drawing the server handled before this request.
  XSync(display_.get(), False);
  damaged_ = drainEvents();
  return damaged_;
}

DamageTracker::Wake DamageTracker::waitForChange(int32_t timeoutMs) {
  if (ShutdownRequested()) return Wake::kShutdown;
  if (active() && !damaged_) damaged_ = drainEvents();
  if (damaged_) return Wake::kChanged;
  const int64_t deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return Wake::kTimeout;
    pollfd fds[2] = {{ShutdownFd(), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (active()) {
      fds[1].fd = ConnectionNumber(display_.get());
      count = 2;
    }
    const int ready = poll(fds, count, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return Wake::kTimeout;
    if (ShutdownRequested()) return Wake::kShutdown;
    if (ready > 0 && count == 2 && fds[1].revents != 0) {
      // Reads what arrived; a lost connection ends the process in Xlib's own handler.
      XEventsQueued(display_.get(), QueuedAfterReading);
      damaged_ = drainEvents();
      if (damaged_) return Wake::kChanged;
    }
  }
}
