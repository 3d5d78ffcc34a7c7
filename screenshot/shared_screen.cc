#include "screenshot/shared_screen.h"

#include <utility>

#include "base/time_util.h"
#include "screenshot/rgb_image.h"

void SharedScreen::setWatch(uint32_t watch) {
  const uint64_t number = (watch_.load() >> 32) + 1;
  // The picture's ordering was against the old watch: it is neither taken nor published from
  // now on, whatever the lock, which the reader may hold while it waits for the server.
  watch_.store((number << 32) | watch);
  std::shared_ptr<RgbImage> old;
  std::unique_lock<std::mutex> lock(lock_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  std::swap(old, picture_);
  clean_ = false;
}

std::shared_ptr<RgbImage> SharedScreen::takeIfUnchanged(
    const std::function<Watch(uint32_t watch)>& readWatch, int64_t drawnAfterMs) {
  std::unique_lock<std::mutex> lock(lock_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  const uint64_t watch = watch_.load();
  if (picture_ == nullptr || !clean_ || emptied_ != watch || static_cast<uint32_t>(watch) == 0) {
    return nullptr;
  }
  // Read under the lock, so that the reader's emptying of the watch never falls between this
  // reading and the verdict on the picture. Drawing after the emptying had been done is
  // drawing after the reader's grab began: no need to ask.
  const Watch found =
      drawnAfterMs > emptiedByMs_ ? Watch::kDrawn : readWatch(static_cast<uint32_t>(watch));
  if (found != Watch::kEmpty) {
    clean_ = false;
    std::shared_ptr<RgbImage> old;
    std::swap(old, picture_);
    lock.unlock();
    return nullptr;
  }
  taken_.fetch_add(1);
  return picture_;
}

uint64_t SharedScreen::beginGrab(const std::function<bool(uint32_t watch)>& emptyWatch) {
  std::shared_ptr<RgbImage> old;
  std::lock_guard<std::mutex> lock(lock_);
  std::swap(old, picture_);
  clean_ = false;
  emptied_ = 0;
  const uint64_t watch = watch_.load();
  if (static_cast<uint32_t>(watch) == 0 || !emptyWatch(static_cast<uint32_t>(watch))) return 0;
  emptied_ = watch;
  clean_ = true;
  emptiedByMs_ = MonotonicMs();
  return watch;
}

void SharedScreen::publish(std::shared_ptr<RgbImage> picture, uint64_t mark) {
  std::lock_guard<std::mutex> lock(lock_);
  if (mark == 0 || mark != emptied_ || mark != watch_.load() || !clean_) return;
  std::swap(picture, picture_);
  published_.fetch_add(1);
}

void SharedScreen::withdraw() {
  std::shared_ptr<RgbImage> old;
  std::lock_guard<std::mutex> lock(lock_);
  std::swap(old, picture_);
  clean_ = false;
}
