#ifndef SOAK_FLIP_FLOP_BROWSER_H_
#define SOAK_FLIP_FLOP_BROWSER_H_

#include <string>

// Writes an executable shell script to |path| that stands in for the browser: on odd starts it
// runs the crash helper |helper| in mode "segv", on even ones in mode "sleep", counting starts
// in the file |path| + ".count". It uses shell built-ins only and execs the helper, so the
// traced browser is the helper itself. One -bin thus both crashes and keeps running. A start
// that is stopped before the script has run its few lines is not counted.
bool WriteFlipFlopBrowser(const std::string& path, const std::string& helper);

#endif  // SOAK_FLIP_FLOP_BROWSER_H_
