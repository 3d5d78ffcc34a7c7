#ifndef SCREENSHOT_WORKER_THREAD_H_
#define SCREENSHOT_WORKER_THREAD_H_

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>

// One long-lived thread that runs one piece of work at a time for its owner. The thread is
// made by the first run() and kept, since a thread made afresh for every screenshot costs more
// than the work it would overlap (the new thread lands next to the grabbing one and slows it).
// The destructor lets the thread finish its work and joins it.
class WorkerThread {
 public:
  WorkerThread();
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Hands |work| to the thread, after the previous work has finished. False when no thread
  // could be made: |work| has not run then, and the caller does it itself.
  bool run(std::function<void()> work);
  // Waits until the work handed over last has finished; what it wrote is then visible to the
  // caller. Returns at once when there is none.
  void wait();

 private:
  static void* loop(void* self);

  pthread_t thread_{};
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> work_;  // set while work is waiting or running
  bool quit_ = false;
};

#endif  // SCREENSHOT_WORKER_THREAD_H_
