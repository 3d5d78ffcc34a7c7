#ifndef TESTING_GRAB_CONNECTION_H_
#define TESTING_GRAB_CONNECTION_H_

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "screenshot/x11_capture.h"

// A grab connection that a test or benchmark cannot go on without: when |display| cannot be
// opened, the program ends as the launcher does, with the same text and exit status 1.
inline std::unique_ptr<X11Capture> OpenGrabOrExit(const std::string& display) {
  std::unique_ptr<X11Capture> capture = X11Capture::Open(display.c_str());
  if (capture == nullptr) {
    std::fputs(X11Capture::UnusableDisplayText(display).c_str(), stderr);
    std::exit(1);
  }
  return capture;
}

#endif  // TESTING_GRAB_CONNECTION_H_
