/*
 * Replays held lines through the logger singleton.
 */
#include "screenshot/deferred_log.h"

#include "logging/logger.h"

void DeferredLog::flush() {
  Logger* logger = Logger::instance();
  for (const DeferredLine& line : lines_) logger->log(line.level, line.text);
  // Keeps a second flush from repeating them.
  lines_.clear();
}
