#include "screenshot/row_progress.h"

RowProgress::RowProgress(uint64_t total, uint64_t ready)
    : total_(total), ready_(ready < total ? ready : total) {}

void RowProgress::publish(uint64_t rows) {
  if (rows > total_) rows = total_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rows <= ready_.load(std::memory_order_relaxed)) return;
    // Release: the pixels of these rows were written before, and a reader that sees the count
    // sees them.
    ready_.store(rows, std::memory_order_release);
  }
  changed_.notify_all();
}

void RowProgress::abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
}

bool RowProgress::waitBeyond(uint64_t have, uint64_t* ready) const {
  // The common cases need no lock: the rows are there, or the picture is complete.
  uint64_t now = ready_.load(std::memory_order_acquire);
  if (now > have || now == total_) {
    *ready = now;
    return true;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] {
    now = ready_.load(std::memory_order_acquire);
    return now > have || now == total_ || abandoned_;
  });
  *ready = now;
  return !abandoned_;
}

bool RowProgress::abandoned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandoned_;
}
