#ifndef SCREENSHOT_DEFERRED_LOG_H_
#define SCREENSHOT_DEFERRED_LOG_H_

#include <cstdint>
#include <string>
#include <vector>

// Log lines held back by a thread that must not log (the screenshot readers), for the thread
// that serves the request to log later, at the place where they belong among its own lines.
struct DeferredLine {
  int32_t level;
  std::string text;
};

class DeferredLog {
 public:
  void add(int32_t level, const std::string& text) { lines_.push_back({level, text}); }
  // Logs the held lines in the order they were added and forgets them.
  void flush();
  void clear() { lines_.clear(); }
  bool empty() const { return lines_.empty(); }
  const std::vector<DeferredLine>& lines() const { return lines_; }

 private:
  std::vector<DeferredLine> lines_;
};

#endif  // SCREENSHOT_DEFERRED_LOG_H_
