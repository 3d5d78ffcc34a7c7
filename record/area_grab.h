#ifndef RECORD_AREA_GRAB_H_
#define RECORD_AREA_GRAB_H_

#include <cstdint>
#include <vector>

// NOLINTNEXTLINE(bugprone-reserved-identifier): Xlib's own name, declared to keep Xlib.h out
struct _XDisplay;
typedef struct _XDisplay Display;

// Grabs of a part of the root window, for a screen whose pixels are 32-bit words of 8-bit
// red, green and blue in the server's byte order (a depth-24 TrueColor visual, as Xvfb and most
// servers have).
class AreaGrabber {
 public:
  // Whether grabs of parts work on |display|'s default screen.
  explicit AreaGrabber(Display* display);

  bool usable() const { return usable_; }

  // The packed RGB pixels of the rectangle at (|x|, |y|) of |width| x |height| into |*rgb|.
  // Waits for the server at most kXServerTimeoutMs; false when it failed or did not answer
  // (|*lost| then true when the connection is of no more use).
  bool grab(int x, int y, int width, int height, std::vector<uint8_t>* rgb, bool* lost);

 private:
  Display* display_;
  bool usable_ = false;
  bool serverLsbFirst_ = true;
  unsigned long root_ = 0;
};

#endif  // RECORD_AREA_GRAB_H_
