#ifndef SCREENSHOT_DAMAGE_TRACKER_H_
#define SCREENSHOT_DAMAGE_TRACKER_H_

#include <cstdint>
#include <memory>

// NOLINTNEXTLINE(bugprone-reserved-identifier): Xlib's own name, declared to keep Xlib.h out
struct _XDisplay;
typedef struct _XDisplay Display;

// Watches the screen for drawing with the X DAMAGE extension: one damage object on the root
// window of the default screen, on a connection of its own, reporting any damage. The grabber
// calls reset() just before each grab; changed() then tells whether anything has been drawn
// since, and waitForChange() sleeps until something is.
//
// Without the extension (or without a connection) the tracker is inactive: changed() is always
// true, so every request grabs, and waitForChange() waits for the time-out alone.
class DamageTracker {
 public:
  // A rectangle of the screen, x0 <= x < x1 and y0 <= y < y1; empty when x0 >= x1.
  struct Area {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    void unite(const Area& other);
  };

  enum class Wake {
    kChanged,   // drawing was reported
    kShutdown,  // the launcher is asked to end
    kTimeout,   // the time ran out
    kPeerGone,  // the watched peer's connection ended
    kLost,      // the connection to the X server broke
  };

  // Opens its connection on |displayName|. Never ends the process, also not when the connection
  // breaks later: a display or a server that does not serve the extension gives an inactive
  // tracker.
  // With |withAreas| the server also tells where it drew (see takeArea()), at the cost of an
  // event each time the drawing's bounding box grows.
  explicit DamageTracker(const char* displayName, bool withAreas = false);
  ~DamageTracker();
  DamageTracker(const DamageTracker&) = delete;
  DamageTracker& operator=(const DamageTracker&) = delete;

  bool active() const { return damage_ != 0; }

  // Forgets the damage reported so far and returns once the server has done so, so that any
  // drawing it handles later is reported. Returns whether damage had been reported since the
  // last reset, up to this point (true when inactive). Everything drawn before the return is
  // in a grab made after it.
  bool reset();

  // Whether anything has been drawn since the last reset(), as far as the server has handled
  // drawing before this call (one round trip). True when inactive.
  bool changed();

  // Waits until drawing is reported, ShutdownFd() turns readable, the connection |peerFd| (-1
  // for none) ends or reports an error, or |timeoutMs| have passed. Returns at once when damage
  // is already pending or a shutdown was requested.
  Wake waitForChange(int32_t timeoutMs, int peerFd = -1);

  // Takes the connection for lost from now on: the destructor then cuts it instead of closing
  // it with the server.
  void giveUp() { lost_ = true; }
  // Whether the connection to the server broke or the server stopped answering (within
  // kXServerTimeoutMs). A lost tracker reports damage all the time and makes no more requests.
  bool lost() const { return lost_; }

  // With areas: the bounding box of all drawing reported since the last call (empty without
  // areas, or when none was reported). Drawing that a reset() counted as coming after it is in
  // this call's box and in the next one's too.
  Area takeArea();
  bool reportsAreas() const { return withAreas_ && active(); }

  // A second damage object on this connection, for another connection's reader to empty before
  // its grabs (see SharedScreen): its X id, 0 when it could not be made. Its reports never
  // count as damage of this tracker.
  uint32_t openWatch();
  // Empties the watch and tells whether it held drawing (|*drawn|); false when the server
  // failed or did not answer. Everything the server drew before the call is in the answer.
  bool readWatch(bool* drawn);
  // Empties the damage object |damage| of another connection (its watch) on this one, and
  // returns once the server has done so; false when it failed (no such object any more) or
  // the server did not answer.
  bool emptyOthersDamage(uint32_t damage);

  // Damage is ignored from now on, as if the drawing bypassed the server: changed() and reset()
  // report none and waits end by their time-out. For tests of the reuse limits.
  void hideDamageForTest() { hidden_ = true; }

 private:
  struct DisplayCloser {
    void operator()(Display* display) const;
  };

  // Takes the events read so far off the queue; true when one of them reported damage. With
  // |after| given, damage that the server reported once it had begun the request numbered
  // |subtract| sets |*after| instead.
  bool drainEvents(unsigned int subtract, bool* after);
  // Takes in what the connection has delivered; true when that is damage or the connection's
  // end (then lost).
  bool readArrived();
  // A bounded round trip; false (and lost) when the server did not answer.
  bool roundTrip(unsigned int* sequence);

  std::unique_ptr<Display, DisplayCloser> display_;
  bool withAreas_ = false;
  Area area_;
  // Areas of drawing counted as after the last reset, kept for the box after the next.
  Area carried_;
  int eventBase_ = 0;
  unsigned long damage_ = 0;      // the XDamage handle, 0 when inactive
  unsigned long watch_ = 0;       // openWatch()'s damage object, 0 for none
  unsigned long watchParts_ = 0;  // the XFixes region its reading fills
  int damageOpcode_ = 0;          // the DAMAGE extension's major opcode
  bool damaged_ = false;
  bool hidden_ = false;
  bool lost_ = false;
};

#endif  // SCREENSHOT_DAMAGE_TRACKER_H_
