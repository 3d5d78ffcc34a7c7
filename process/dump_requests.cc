#include "process/dump_requests.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/dump_request.h"
#include "logging/logger.h"

namespace {

// How often a monitor that has not carried out a request yet is woken again.
constexpr auto kRemindEvery = std::chrono::milliseconds(20);

struct Monitor {
  MonitorControl* control;
  pthread_t thread;
  int wakeSignal;
};

class Dispatcher {
 public:
  static Dispatcher& instance() {
    static Dispatcher* dispatcher = new Dispatcher();  // lives as long as the launcher
    return *dispatcher;
  }

  void add(const Monitor& monitor) {
    std::lock_guard<std::mutex> hold(lock_);
    monitors_.push_back(monitor);
  }
  void remove(MonitorControl* control) {
    std::lock_guard<std::mutex> hold(lock_);
    monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                   [control](const Monitor& m) { return m.control == control; }),
                    monitors_.end());
  }

 private:
  Dispatcher() {
    std::thread([this] { serve(); }).detach();
  }

  [[noreturn]] void serve() {
    uint32_t seen = DumpRequestCount();
    for (;;) {
      seen = WaitForDumpRequest(seen);
      if (!ask(seen)) {
        Logger::instance()->log(INFO, "A dump was asked for (SIGUSR1), but no browser runs.");
        continue;
      }
      // Until every monitor has carried it out, or a newer request replaces it.
      while (remind() && DumpRequestCount() == seen) std::this_thread::sleep_for(kRemindEvery);
    }
  }

  // Asks every monitor for request |count|; false when there is none.
  bool ask(uint32_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const Monitor& monitor : monitors_) {
      monitor.control->dumpWanted.store(count);
      ::pthread_kill(monitor.thread, monitor.wakeSignal);
    }
    return !monitors_.empty();
  }

  // Wakes the monitors that have not carried out their request; whether any had not.
  bool remind() {
    std::lock_guard<std::mutex> hold(lock_);
    bool pending = false;
    for (const Monitor& monitor : monitors_) {
      if (monitor.control->dumpDone.load() == monitor.control->dumpWanted.load()) continue;
      pending = true;
      ::pthread_kill(monitor.thread, monitor.wakeSignal);
    }
    return pending;
  }

  std::mutex lock_;
  std::vector<Monitor> monitors_;  // guarded by lock_
};

}  // namespace

DumpRequestRegistration::DumpRequestRegistration(MonitorControl& control, pthread_t thread,
                                                 int wakeSignal)
    : control_(control) {
  // Requests made before the monitor existed are not its business.
  const uint32_t now = DumpRequestCount();
  control_.dumpWanted.store(now);
  control_.dumpDone.store(now);
  Dispatcher::instance().add(Monitor{&control_, thread, wakeSignal});
}

DumpRequestRegistration::~DumpRequestRegistration() { Dispatcher::instance().remove(&control_); }

void ServeDumpRequests() { Dispatcher::instance(); }
