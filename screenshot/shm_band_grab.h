#ifndef SCREENSHOT_SHM_BAND_GRAB_H_
#define SCREENSHOT_SHM_BAND_GRAB_H_

#include <cstdint>
#include <string>

#include "screenshot/rgb_image.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): Xlib's own name, declared to keep Xlib.h out
struct _XDisplay;
typedef struct _XDisplay Display;

// Grabs the screen into a MIT-SHM segment with every band requested at once, so that the
// server's work on later bands overlaps with the conversion of earlier ones and no band waits
// for a round trip of its own. |full| is the screen-sized image whose pixels live in the segment
// |segment| (the server's id of it); the server writes each band where it lies in the segment.
// Each band is converted into |picture| by the screen's pixel |format| and published as its reply
// arrives: first |firstRows| rows, then |rows| at a time.
//
// The server is held (GrabServer) from the first band to the last, unless |holdServer| is false.
// Each reply is waited for until kXServerTimeoutMs after the requests went out.
//
// False when a request failed, with |*why| saying how (as the server's error text and the
// request's codes); rows published before the failure stay published. |*lost| turns true when
// the connection broke or the server did not answer in time. Logs nothing.
bool GrabSharedBandsAtOnce(Display* display, unsigned long root, const XImage* full,
                           uint32_t segment, int firstRows, int rows, const XPixelFormat& format,
                           RgbImage* picture, std::string* why, bool* lost, bool holdServer = true);

#endif  // SCREENSHOT_SHM_BAND_GRAB_H_
