#include "screenshot/worker_thread.h"

#include <utility>

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  pthread_join(thread_, nullptr);
}

bool WorkerThread::run(std::function<void()> work) {
  wait();
  if (!started_) {
    started_ = pthread_create(&thread_, nullptr, &WorkerThread::loop, this) == 0;
    if (!started_) return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_ = std::move(work);
  }
  changed_.notify_all();
  return true;
}

void WorkerThread::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !work_; });
}

void* WorkerThread::loop(void* self) {
  WorkerThread* worker = static_cast<WorkerThread*>(self);
  std::unique_lock<std::mutex> lock(worker->mutex_);
  for (;;) {
    worker->changed_.wait(lock, [worker] { return worker->work_ || worker->quit_; });
    // Work handed over before the quit still runs, so that wait() never waits in vain.
    if (!worker->work_) return nullptr;
    lock.unlock();
    worker->work_();
    lock.lock();
    worker->work_ = nullptr;
    worker->changed_.notify_all();
  }
}
