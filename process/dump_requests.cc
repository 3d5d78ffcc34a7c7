#include "process/dump_requests.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// One thread hands the requests on while any monitor is registered (or for good, once
// ServeDumpRequests was called): a process whose last monitor has ended has no thread of it
// left, as before dumps on request existed.
class Dispatcher {
 public:
  static Dispatcher& instance() {
    static Dispatcher* dispatcher = new Dispatcher();  // lives as long as the launcher
    return *dispatcher;
  }

  void add(const Monitor& monitor) {
    std::lock_guard<std::mutex> hold(lock_);
    monitors_.push_back(monitor);
    startLocked();
  }
  void remove(MonitorControl* control) {
    std::unique_ptr<Server> ending;
    {
      std::lock_guard<std::mutex> hold(lock_);
      monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                     [control](const Monitor& m) { return m.control == control; }),
                      monitors_.end());
      if (monitors_.empty() && !always_) ending = std::move(server_);
    }
    if (!ending) return;
    ending->stop.store(true);
    WakeDumpRequestWaiters();
    ending->thread.join();
  }
  void serveAlways() {
    std::lock_guard<std::mutex> hold(lock_);
    always_ = true;
    startLocked();
  }

 private:
  struct Server {
    std::atomic<bool> stop{false};
    std::thread thread;
  };

  void startLocked() {
    if (server_) return;
    server_ = std::make_unique<Server>();
    Server* server = server_.get();
    server->thread = std::thread([this, server] { serve(server->stop); });
  }

  void serve(const std::atomic<bool>& stop) {
    uint32_t seen = DumpRequestCount();
    while (!stop.load()) {
      const uint32_t now = WaitForDumpRequest(seen, &stop);
      if (now == seen) continue;  // woken to stop
      seen = now;
      if (!ask(seen)) {
        Logger::instance()->log(INFO, "A dump was asked for (SIGUSR1), but no browser runs.");
        continue;
      }
      // Until every monitor has carried it out, or a newer request replaces it.
      while (!stop.load() && remind() && DumpRequestCount() == seen) {
        std::this_thread::sleep_for(kRemindEvery);
      }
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
  std::vector<Monitor> monitors_;   // guarded by lock_
  std::unique_ptr<Server> server_;  // guarded by lock_; none while no thread runs
  bool always_ = false;             // guarded by lock_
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

void ServeDumpRequests() { Dispatcher::instance().serveAlways(); }
