#ifndef PROCESS_UNIX_PROCESS_H_
#define PROCESS_UNIX_PROCESS_H_

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "process/browser_monitor.h"
#include "process/process.h"

// The browser as a traced child process. Each start() runs one monitor thread that forks the
// browser and traces it with every thread and every helper process it starts, keeps its state,
// writes the crash log when one of its threads faults and kills it then; the next stop() joins
// that thread. The browser stays in the launcher's process group. Once its main process has
// ended, whatever is left of its traced tree is killed and reaped, and nothing else.
//
// The argument array is copied when the object is made; the strings it points to, the
// executable path among them, are borrowed and must outlive the object. All methods are called
// from one thread.
class UnixProcess : public Process {
 public:
  // Gives none when |executablePath| fails the access(X_OK) check.
  static std::unique_ptr<UnixProcess> create(const char* executablePath,
                                             const char* const* arguments, int32_t count);

  // The argument vector is the path itself, then |count| arguments, then a null entry.
  UnixProcess(const char* executablePath, const char* const* arguments, int32_t count);
  // Stops the browser unless keep running is set; then the browser's whole tree is left
  // running, detached from the trace with the signals its tasks were stopped with handed on,
  // and the monitor thread is joined (or, should the release take more than a few seconds,
  // left to end with the launcher; it shares the state it needs).
  ~UnixProcess() override;
  UnixProcess(const UnixProcess&) = delete;
  UnixProcess& operator=(const UnixProcess&) = delete;

  // True when the browser was running at the moment the monitor handed the start back, even if
  // it has ended since (a browser that ends at once is Exited by the next query).
  bool start() override;
  bool stop() override;
  void reset() override;
  ProcessState getState() override;
  bool isRunning() override;
  bool isUnableToStart() override;
  bool hasExited() override;
  bool hasCrashed() override;
  bool isFrozen() override;
  int32_t getExitCode() override;
  const CrashlogBuffer* getCrashlog() override;
  void setKeepRunning(bool keepRunning) override;

  // Process id of the browser of the last start; -1 before a start and after stop().
  pid_t getPid() const;
  // How many threads of the browser's tree are traced at the moment, for tests.
  size_t tracedTaskCount() const;
  // The monitor's stops by kind and how long it held them, over every start of this object.
  const StopFigures& stopFiguresForBenchmark() const;

  // Whether later starts trace the whole tree (the default) or the browser's main thread only.
  // Only for the benchmark that measures what tracing the tree costs.
  static void SetTraceWholeTreeForBenchmark(bool wholeTree);

  // State shared with the monitor thread; it lives as long as either of them holds it.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  bool keepRunning_ = false;
  bool hasMonitor_ = false;
  pthread_t monitor_{};
  pthread_attr_t threadAttributes_{};
};

#endif  // PROCESS_UNIX_PROCESS_H_
