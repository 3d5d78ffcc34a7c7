#ifndef LOGGING_LOGGER_H_
#define LOGGING_LOGGER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Log levels. A level is a plain number: the filter compares numbers, and numbers outside
// FINEST..SEVERE are accepted and logged without a tag.
enum LogLevel : int32_t {
  FINEST = 0,
  FINE = 1,
  INFO = 2,
  WARNING = 3,
  SEVERE = 4,
};

// The process-wide sink for log lines. A line that passes the threshold is captured (runs of
// equal lines are counted and reported by one "Last message repeated N time(s)" line), appended
// to the log file when one is set (opened and closed again for each line, close-on-exec), and
// written to the console when console output is on. The runner copies the captured lines into
// every response it sends and then clears them.
//
// Every call is serialised by a lock inside the Logger, so any thread may log: the main thread,
// the browser monitor (a failed start, a crashed helper process) and the screenshot workers.
class Logger {
 public:
  // Returns the process-wide instance, creating it with the default settings (INFO, console on,
  // no file) when there is none.
  static Logger* instance();

  // Makes this logger the instance that instance() returns (empty file path, no captured lines).
  Logger(int32_t threshold, bool console);
  // Drops the captured lines without a repeat line; when this is the instance, the next
  // instance() call creates a new one.
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(int32_t level, const std::string& text);
  void setVerbosity(int32_t level);
  void setConsole(bool console);
  void setLogFile(const std::string& path);

  // Flushes a pending repeat line first, then counts.
  uint32_t getMessageCount();
  // index must be below the count last returned by getMessageCount(). A copy: another thread
  // may log, and so grow the list, right after the call.
  std::string getMessage(uint32_t index) const;
  // Empties the captured lines and forgets a pending repeat count without a repeat line.
  void clearMessages();
  // Appends the pending "Last message repeated N time(s)" line, if any.
  void flushRepeats();
  // Flushes a pending repeat line, then hands out every captured line, oldest first, and
  // empties the list, all in one step: a line another thread logs meanwhile is either among
  // them or kept for the next call, never lost between a count and a clear.
  std::vector<std::string> takeMessages();

 private:
  void flushRepeatsLocked();

  mutable std::mutex lock_;  // guards every field below
  std::vector<std::string> messages_;
  int32_t threshold_;
  bool console_;
  uint64_t repeatCount_ = 0;
  std::string logFile_;
};

// Decimal text of a signed 32-bit number: "-" for negatives, no plus sign, no padding.
std::string IntToString(int32_t value);

#endif  // LOGGING_LOGGER_H_
