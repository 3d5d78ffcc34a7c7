#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/write_all.h"

namespace {

// The instance that Logger::instance() returns: the last Logger constructed, unless it has been
// destroyed since.
Logger* g_instance = nullptr;
// Guards g_instance and g_defaultInstance: the first instance() call may come from any thread.
// Recursive, because instance() holds it while the constructor registers the new logger.
std::recursive_mutex g_instanceLock;
// The instance that Logger::instance() created itself, kept until the process ends.
std::unique_ptr<Logger> g_defaultInstance;

const char* TagFor(int32_t level) {
  switch (level) {
    case FINEST:
      return "[FINEST]  ";
    case FINE:
      return "[FINE]    ";
    case INFO:
      return "[INFO]    ";
    case WARNING:
      return "[WARNING] ";
    case SEVERE:
      return "[SEVERE]  ";
    default:
      return "";
  }
}

}  // namespace

Logger* Logger::instance() {
  std::lock_guard<std::recursive_mutex> guard(g_instanceLock);
  if (g_instance == nullptr) {
    // The constructor registers the new logger; an earlier default one that was replaced by an
    // explicitly constructed logger is released here.
    g_defaultInstance = std::make_unique<Logger>(INFO, true);
  }
  return g_instance;
}

Logger::Logger(int32_t threshold, bool console) : threshold_(threshold), console_(console) {
  std::lock_guard<std::recursive_mutex> guard(g_instanceLock);
  g_instance = this;
}

Logger::~Logger() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.clear();
    repeatCount_ = 0;
  }
  std::lock_guard<std::recursive_mutex> guard(g_instanceLock);
  if (g_instance == this) g_instance = nullptr;
}

void Logger::log(int32_t level, const std::string& text) {
  // Held across the file and console writes too, so that lines of two threads never mix.
  std::lock_guard<std::mutex> guard(lock_);
  if (level < threshold_) return;  // dropped lines do not end a run of repeats

  std::string line = TagFor(level);
  line += text;

  if (!messages_.empty() && messages_.back() == line) {
    ++repeatCount_;
  } else {
    flushRepeatsLocked();
    messages_.push_back(line);
  }

  // The file and the console get every line, including those only counted above.
  line += '\n';
  if (!logFile_.empty()) {
    // Opened per line so that a removed or rotated file is simply created again.
    int fd = ::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteAll(fd, line);
      ::close(fd);
    }
  }
  if (console_) {
    // Written unbuffered in one piece, which is the flushed stream write the console needs.
    WriteAll(level == WARNING || level == SEVERE ? STDERR_FILENO : STDOUT_FILENO, line);
  }
}

void Logger::setVerbosity(int32_t level) {
  std::lock_guard<std::mutex> guard(lock_);
  threshold_ = level;
}

void Logger::setConsole(bool console) {
  std::lock_guard<std::mutex> guard(lock_);
  console_ = console;
}

void Logger::setLogFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  logFile_ = path;
}

uint32_t Logger::getMessageCount() {
  std::lock_guard<std::mutex> guard(lock_);
  flushRepeatsLocked();
  return static_cast<uint32_t>(messages_.size());
}

std::string Logger::getMessage(uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return messages_[index];
}

void Logger::clearMessages() {
  std::lock_guard<std::mutex> guard(lock_);
  messages_.clear();
  repeatCount_ = 0;
}

void Logger::flushRepeats() {
  std::lock_guard<std::mutex> guard(lock_);
  flushRepeatsLocked();
}

std::vector<std::string> Logger::takeMessages() {
  std::lock_guard<std::mutex> guard(lock_);
  flushRepeatsLocked();
  std::vector<std::string> taken;
  taken.swap(messages_);
  repeatCount_ = 0;
  return taken;
}

void Logger::flushRepeatsLocked() {
  if (repeatCount_ == 0) return;
  std::string line = "Last message repeated ";
  // The count is 64-bit; a 32-bit conversion would turn a very long run into a negative count.
  line += std::to_string(repeatCount_);
  line += repeatCount_ > 1 ? " times" : " time";
  messages_.push_back(line);
  repeatCount_ = 0;
}

std::string IntToString(int32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  return buf;
}
