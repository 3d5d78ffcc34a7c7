/*
 * Turns the lines of the shared argument list into a browser's command line; a line holds a
 * browser's name, a blank and one argument.
 */
#include "testing/browser_args.h"

#include <unistd.h>

#include <sstream>

#include "base/read_file.h"

namespace {

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a value that contains its own placeholder is
  // not replaced again.
  for (size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

}  // namespace

std::vector<std::string> BrowserArguments(const std::string& browser, const std::string& profile,
                                          int width, int height) {
  std::vector<std::string> words;
  std::istringstream lines(ReadWholeFile(RUVEX_BROWSER_ARGS_PATH));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t blank = line.find(' ');
    // The name must match the whole first word, and the rest stays one argument even with blanks
    // in it: "chromium --a={width}" with width 1280 gives "--a=1280".
    if (blank == std::string::npos || line.compare(0, blank, browser) != 0) continue;
    std::string word = line.substr(blank + 1);
    ReplaceAll(&word, "{profile}", profile);
    ReplaceAll(&word, "{width}", std::to_string(width));
    ReplaceAll(&word, "{height}", std::to_string(height));
    words.push_back(word);
  }
  return words;
}

std::vector<std::string> BrowserArgumentsForPage(const std::string& browser,
                                                 const std::string& profile, int width, int height,
                                                 const std::string& page) {
  std::vector<std::string> words = BrowserArguments(browser, profile, width, height);
  if (browser == "chromium" && geteuid() == 0) words.emplace_back("--no-sandbox");
  words.push_back(page);
  return words;
}
