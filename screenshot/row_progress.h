#ifndef SCREENSHOT_ROW_PROGRESS_H_
#define SCREENSHOT_ROW_PROGRESS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// How many rows of a picture are final, for readers on other threads that consume a picture
// while it is still being grabbed. One producer publishes a growing count of finished top rows
// (or gives up); any number of readers wait for more rows. A picture that is made whole at
// construction is complete from the start, so waiting on it never blocks.
class RowProgress {
 public:
  // |total| rows, of which |ready| are final already.
  RowProgress(uint64_t total, uint64_t ready);
  RowProgress(const RowProgress&) = delete;
  RowProgress& operator=(const RowProgress&) = delete;

  // Producer: rows [0, |rows|) are final and will not change again. Counts only grow and are
  // capped at the total; a smaller count than before is ignored.
  void publish(uint64_t rows);
  // Producer: no further rows will come (the grab failed). Wakes every reader.
  void abandon();

  // Reader: waits until more than |have| rows are final, or all of them are, or the producer
  // gave up. Returns the number of final rows, which stays valid after abandonment: false
  // then, true otherwise. Rows below the returned count may be read without further locking.
  bool waitBeyond(uint64_t have, uint64_t* ready) const;

  uint64_t total() const { return total_; }
  uint64_t ready() const { return ready_.load(std::memory_order_acquire); }
  bool complete() const { return ready() == total_; }
  bool abandoned() const;

 private:
  const uint64_t total_;
  // Written under |mutex_|; read without it on the fast path.
  std::atomic<uint64_t> ready_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool abandoned_ = false;
};

#endif  // SCREENSHOT_ROW_PROGRESS_H_
