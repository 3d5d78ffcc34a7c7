#ifndef PROCESS_DUMP_REQUESTS_H_
#define PROCESS_DUMP_REQUESTS_H_

#include <pthread.h>

#include "process/browser_monitor.h"

// Hands the dump requests of the launcher (RequestDump, from its SIGUSR1 handler) to the monitor
// threads: while registered, a monitor is asked for each new request through its control and
// woken from its wait by |wakeSignal| until it has carried the request out (one signal may come
// just before it enters its wait). One thread of the launcher does this for every monitor, while
// any is registered.
class DumpRequestRegistration {
 public:
  // |control| and |thread| belong to a monitor that runs until this registration ends.
  DumpRequestRegistration(MonitorControl& control, pthread_t thread, int wakeSignal);
  ~DumpRequestRegistration();
  DumpRequestRegistration(const DumpRequestRegistration&) = delete;
  DumpRequestRegistration& operator=(const DumpRequestRegistration&) = delete;

 private:
  MonitorControl& control_;
};

// Starts the thread that hands the requests on now and keeps it for good (otherwise it runs only
// while a monitor is registered), so that a request while no browser runs gets a line that says
// so.
void ServeDumpRequests();

#endif  // PROCESS_DUMP_REQUESTS_H_
