#ifndef PROCESS_PROCESS_H_
#define PROCESS_PROCESS_H_

#include <cstdint>

#include "crash/crashlog.h"

// State of one supervised browser process.
enum ProcessState : int32_t {
  NotStarted = 0,
  UnableToStart = 1,  // also the provisional state while a start is under way
  Running = 2,
  Exited = 3,
  Crashed = 4,  // stopped on SIGILL, SIGBUS, SIGFPE or SIGSEGV; crash log written, killed
  Frozen = 5,   // stopped on SIGABRT; crash log written, killed
};

// One supervised browser process. All methods are called from the launcher's main thread.
class Process {
 public:
  virtual ~Process() = default;

  // Only from NotStarted; blocks until the browser runs or the start failed. True when running.
  virtual bool start() = 0;
  // Ends a running browser (SIGTERM, then SIGKILL after 3000 ms) and joins the monitor thread of
  // the last start. True when the browser was running when the call began.
  virtual bool stop() = 0;
  // stop(), then back to NotStarted with no crash log and exit code -1; UnableToStart remains.
  virtual void reset() = 0;
  virtual ProcessState getState() = 0;
  virtual bool isRunning() = 0;
  virtual bool isUnableToStart() = 0;
  virtual bool hasExited() = 0;
  virtual bool hasCrashed() = 0;
  virtual bool isFrozen() = 0;
  // -1 when none was recorded.
  virtual int32_t getExitCode() = 0;
  // The crash log of the last crash or freeze, still owned by the process; null when none.
  virtual const CrashlogBuffer* getCrashlog() = 0;
  // When set, destroying the object leaves the browser running.
  virtual void setKeepRunning(bool keepRunning) = 0;
};

#endif  // PROCESS_PROCESS_H_
