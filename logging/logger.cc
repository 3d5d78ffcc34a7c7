#include "logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

Logger* g_instance = nullptr;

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

// Writes all of |text| to |fd|, retrying short writes and EINTR; errors are ignored.
void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

Logger* Logger::instance() {
  if (g_instance == nullptr) new Logger(INFO, true);  // registers itself; lives for ever
  return g_instance;
}

Logger::Logger(int32_t threshold, bool console) : threshold_(threshold), console_(console) {
  g_instance = this;
}

Logger::~Logger() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
  repeatCount_ = 0;
  if (g_instance == this) g_instance = nullptr;
}

void Logger::log(int32_t level, const std::string& text) {
  std::string line = TagFor(level);
  line += text;

  std::lock_guard<std::mutex> lock(mutex_);
  if (level < threshold_) return;  // dropped lines do not end a run of repeats

  if (!messages_.empty() && messages_.back() == line) {
    ++repeatCount_;
  } else {
    flushRepeatsLocked();
    messages_.push_back(line);
  }

  std::string out = line;
  out += '\n';
  if (!logFile_.empty()) {
    // Opened per line so that a removed or rotated file is simply created again.
    int fd = ::open(logFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteAll(fd, out);
      ::close(fd);
    }
  }
  if (console_) {
    // Written unbuffered in one piece, which is the flushed stream write the console needs.
    WriteAll(level == WARNING || level == SEVERE ? STDERR_FILENO : STDOUT_FILENO, out);
  }
}

void Logger::setVerbosity(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  threshold_ = level;
}

void Logger::setConsole(bool console) {
  std::lock_guard<std::mutex> lock(mutex_);
  console_ = console;
}

void Logger::setLogFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  logFile_ = path;
}

uint32_t Logger::getMessageCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  flushRepeatsLocked();
  return static_cast<uint32_t>(messages_.size());
}

const std::string& Logger::getMessage(uint32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_[index];
}

void Logger::clearMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
  repeatCount_ = 0;
}

void Logger::flushRepeats() {
  std::lock_guard<std::mutex> lock(mutex_);
  flushRepeatsLocked();
}

void Logger::flushRepeatsLocked() {
  if (repeatCount_ == 0) return;
  std::string line = "Last message repeated ";
  line += IntToString(static_cast<int32_t>(repeatCount_));
  line += repeatCount_ > 1 ? " times" : " time";
  messages_.push_back(line);
  repeatCount_ = 0;
}

std::string IntToString(int32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  return buf;
}
