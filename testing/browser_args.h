#ifndef TESTING_BROWSER_ARGS_H_
#define TESTING_BROWSER_ARGS_H_

#include <string>
#include <vector>

// The arguments that demo/browser-args.txt gives |browser| ("chromium" or "firefox-esr"), with
// |profile| and the window's size filled in; the same list the container entry and the demo
// read. Empty when the list cannot be read or has no words for |browser|. The caller adds the
// page, and --no-sandbox where Chromium runs as root.
std::vector<std::string> BrowserArguments(const std::string& browser, const std::string& profile,
                                          int width, int height);

// The arguments of |browser| as above, --no-sandbox when it is Chromium and this process runs as
// root, and |page| last.
std::vector<std::string> BrowserArgumentsForPage(const std::string& browser,
                                                 const std::string& profile, int width, int height,
                                                 const std::string& page);

#endif  // TESTING_BROWSER_ARGS_H_
