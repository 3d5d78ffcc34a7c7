#ifndef SCREENSHOT_SHARED_SCREEN_H_
#define SCREENSHOT_SHARED_SCREEN_H_

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class RgbImage;

// The last whole picture of the screen that another reader (a recording) has put together, for
// the screenshot service to take instead of grabbing the screen again while nothing has been
// drawn since.
//
// The ordering between the two readers' connections rests on a damage object of the service's
// (the watch): the reader empties it on its own connection just before each grab, and the
// service empties it again, reading what it held, before it takes the picture. A picture is
// taken only when every such reading since the reader emptied the watch found it empty; any
// drawing the server handled after the reader emptied it, before or during the reader's grab
// or after it, makes the service grab. A new watch (the service's connection made again) or a
// reader's grab under way withdraws the picture.
//
// Both sides wait for nothing on each other beyond the lock, which the service only tries.
class SharedScreen {
 public:
  // What the service found in its watch.
  enum class Watch { kEmpty, kDrawn, kFailed };
  // For takeIfUnchanged(): no drawing is known.
  static constexpr int64_t kNoDrawingKnown = INT64_MIN;

  // --- the service's side ---

  // While the service's requests come no further apart than this, the reader empties the watch
  // before its grabs. Each emptying costs the service's connection one report of the next
  // drawing, which it reads at its next request: an idle service gathers no more than this
  // time's worth of them.
  static constexpr int64_t kRequestsApartMs = 10000;

  // The service's watch from now on (0: none); withdraws the picture.
  void setWatch(uint32_t watch);
  // The service serves a request now.
  void requestServed(int64_t nowMs) { lastRequestMs_.store(nowMs); }
  // The picture, when one is there and the watch has stayed empty since the reader emptied it:
  // |readWatch| empties the watch and tells what it held. Null (and the picture withdrawn when
  // the watch held drawing) otherwise, also when the reader holds the lock. Drawing known to
  // have been done after the monotonic time |drawnAfterMs| (MonotonicMs()), when the reader
  // had emptied the watch before it, withdraws the picture without a reading.
  std::shared_ptr<RgbImage> takeIfUnchanged(const std::function<Watch(uint32_t watch)>& readWatch,
                                            int64_t drawnAfterMs = kNoDrawingKnown);

  // --- the reader's side ---

  // Whether the service watches (a picture may be taken).
  bool watched() const { return static_cast<uint32_t>(watch_.load()) != 0; }
  // Whether the service has served a request lately, so that a picture is worth publishing.
  bool wanted(int64_t nowMs) const { return nowMs - lastRequestMs_.load() < kRequestsApartMs; }

  // Just before a grab: withdraws the picture and empties the watch with |emptyWatch| (false
  // when that failed). Returns the mark to publish the grab's picture with; 0 when there is no
  // watch or it could not be emptied (the picture is then not to be published).
  uint64_t beginGrab(const std::function<bool(uint32_t watch)>& emptyWatch);
  // After the grab begun with |mark|: |picture| shows the whole screen as the grab found it,
  // and its pixels never change from now on.
  void publish(std::shared_ptr<RgbImage> picture, uint64_t mark);
  // The reader has no whole picture of the screen (any more).
  void withdraw();

  // Pictures taken by the service so far, and published by the reader.
  uint64_t taken() const { return taken_.load(); }
  uint64_t published() const { return published_.load(); }

 private:
  // The watch (low 32 bits) and its number (high 32 bits), so that one read gives both.
  std::atomic<uint64_t> watch_{0};
  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> published_{0};
  std::atomic<int64_t> lastRequestMs_{INT64_MIN / 2};
  std::mutex lock_;
  std::shared_ptr<RgbImage> picture_;
  // The mark of the last emptying of the watch by the reader, and whether every reading of the
  // service since found it empty.
  uint64_t emptied_ = 0;
  bool clean_ = false;
  // When the reader's emptying of the watch had been done (MonotonicMs()).
  int64_t emptiedByMs_ = 0;
};

#endif  // SCREENSHOT_SHARED_SCREEN_H_
