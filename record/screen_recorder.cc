#include "record/screen_recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/shutdown.h"
#include "base/time_util.h"
#include "logging/logger.h"
#include "record/area_grab.h"
#include "record/frame_planes.h"
#include "record/vp8_encoder.h"
#include "record/webm_writer.h"
#include "screenshot/damage_tracker.h"
#include "screenshot/rgb_image.h"
#include "screenshot/shared_screen.h"
#include "screenshot/x11_capture.h"
#include "screenshot/x_wait.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1024} * 1024;
// Longest wait of the grabber between two looks at the browser and the connections.
constexpr int32_t kLongestWaitMs = 1000;

void LowerThreadPriority();

// Names the calling thread (as ps and top show it) and lowers its priority.
void BecomeRecorderThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  LowerThreadPriority();
}

void LowerThreadPriority() {
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, thread);
  if (now == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, thread, std::min(19, now + ScreenRecorder::kNiceSteps));
}

bool ProcessGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Copies |picture| into a packed picture of |width| x |height|, cut or filled with black where
// the screen's size has changed since the recording began.
void CopyPicture(const RgbImage& picture, int width, int height, std::vector<uint8_t>* out) {
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  out->resize(rowBytes * static_cast<size_t>(height));
  if (picture.width() == static_cast<uint64_t>(width) &&
      picture.height() == static_cast<uint64_t>(height)) {
    std::memcpy(out->data(), picture.pixels(), out->size());
    return;
  }
  std::fill(out->begin(), out->end(), 0);
  const size_t copyBytes = std::min<size_t>(rowBytes, picture.rowBytes());
  const uint64_t rows = std::min<uint64_t>(static_cast<uint64_t>(height), picture.height());
  for (uint64_t row = 0; row < rows; ++row) {
    std::memcpy(out->data() + row * rowBytes, picture.pixels() + row * picture.rowBytes(),
                copyBytes);
  }
}

std::string LimitText(uint64_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string UtcStamp() {
  const time_t now = ::time(nullptr);
  tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

// One recorded run: the grabber's and the encoder's threads and what passes between them.
class ScreenRecorder::Run {
 public:
  Run(const Settings& settings, std::string path, int fd, pid_t browser,
      std::atomic<uint64_t>* written, std::atomic<bool>* budgetSpent, SharedScreen* screen)
      : settings_(settings),
        screen_(screen),
        path_(std::move(path)),
        writer_(fd),
        browser_(browser),
        written_(written),
        budgetSpent_(budgetSpent),
        fps_(BoundedFps(settings.fps)),
        startMs_(MonotonicMs()) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      stopRead_ = ends[0];
      stopWrite_ = ends[1];
    }
    grabber_ = std::thread([this] { grabLoop(); });
    encoder_ = std::thread([this] { encodeLoop(); });
  }

  ~Run() {
    finish();
    if (stopRead_ >= 0) ::close(stopRead_);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Asks both threads to end and waits for them.
  Summary finish() {
    if (stopWrite_ >= 0) {
      ::close(stopWrite_);  // the read end now reports the hang-up to every wait
      stopWrite_ = -1;
    }
    stopping_.store(true);
    if (grabber_.joinable()) grabber_.join();
    if (encoder_.joinable()) encoder_.join();
    Summary summary;
    summary.path = path_;
    summary.frames = frames_;
    summary.dropped = dropped_.load();
    summary.durationMs = lastPtsMs_ < 0 ? 0 : lastPtsMs_;
    summary.bytes = writer_.bytes();
    summary.grabs = grabs_;
    summary.sharedGrabs = sharedFrames_;
    return summary;
  }

  const std::string& path() const { return path_; }

  void share(std::shared_ptr<const RgbImage> picture, int64_t drawnBeforeMs) {
    const int64_t wanted = wantedSince_.load();
    if (picture == nullptr || wanted < 0 || drawnBeforeMs < wanted || width_.load() <= 0) return;
    std::unique_lock<std::mutex> lock(sharedLock_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // The picture itself, not a copy: the grabber's thread cuts out what it needs at the
    // frame's slot, after the screenshot has been answered. The one it replaces, if the grabber
    // has not taken it, goes when |picture| does.
    std::swap(sharedPicture_, picture);
    sharedDrawnBeforeMs_ = drawnBeforeMs;
    sharedAtMs_ = MonotonicMs();
    lock.unlock();
  }

 private:
  struct Frame {
    std::vector<uint8_t> rgb;  // empty: the last picture again
    // Whether |rgb| holds only the rectangle at (x, y) of w x h, the rest being unchanged.
    bool patch = false;
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    int64_t atMs = 0;
    bool key = false;
    bool end = false;

    // |rgb| holds |area| alone.
    void setPatch(const DamageTracker::Area& area) {
      patch = true;
      x = area.x0;
      y = area.y0;
      w = area.x1 - area.x0;
      h = area.y1 - area.y0;
    }
  };

  // --- the grabber's thread ---

  bool connected() const {
    return capture_ != nullptr && !capture_->connectionLost() && damage_ != nullptr &&
           !damage_->lost() && !areaLost_;
  }

  // Closes both connections, cut first: closing a connection to a stopped server would wait for
  // it for good, and one to a server that has gone unnoticed would take Xlib's I/O error path on
  // the way, which releases the display's lock once too often. A connection that is dropped has
  // nothing left to say to its server.
  void dropConnections() {
    if (capture_ != nullptr) {
      GiveUpXConnection(capture_->display());
      capture_->giveUp();
    }
    if (damage_ != nullptr) damage_->giveUp();
    forgetScreen();
    areas_.reset();
    damage_.reset();
    capture_.reset();
  }

  bool connect() {
    dropConnections();
    const char* display = settings_.displayName.c_str();
    if (LocalXServerAnswers(display, kXServerTimeoutMs)) capture_ = X11Capture::Open(display);
    if (capture_ == nullptr) {
      if (!warnedNoServer_) {
        Logger::instance()->log(WARNING, "No X server answers on display " + settings_.displayName +
                                             "; no frames recorded");
        warnedNoServer_ = true;
      }
      return false;
    }
    damage_ = std::make_unique<DamageTracker>(display, true);
    areas_ = std::make_unique<AreaGrabber>(capture_->display());
    areaLost_ = false;
    needWhole_ = true;
    pending_ = DamageTracker::Area();
    warnedNoServer_ = false;
    if (width_.load() <= 0) {
      height_.store(std::max(2, capture_->height()));
      width_.store(std::max(2, capture_->width()));
    }
    return true;
  }

  // Waits until |untilMs| or the end of the run; false at the end of the run.
  bool sleepUntil(int64_t untilMs) const {
    for (;;) {
      if (stopping_.load() || ShutdownRequested()) return false;
      const int64_t left = untilMs - MonotonicMs();
      if (left <= 0) return true;
      pollfd fds[2] = {{stopRead_, POLLIN, 0}, {ShutdownFd(), POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, kLongestWaitMs)));
    }
  }

  bool queueFull() {
    std::lock_guard<std::mutex> lock(queueLock_);
    return static_cast<int>(queue_.size()) >= kQueuedFrames;
  }

  std::vector<uint8_t> spareBuffer() {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (spare_.empty()) return {};
    std::vector<uint8_t> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  void push(Frame frame, bool waitForRoom) {
    std::unique_lock<std::mutex> lock(queueLock_);
    if (waitForRoom) {
      room_.wait(lock, [this] { return static_cast<int>(queue_.size()) < kQueuedFrames; });
    }
    queue_.push_back(std::move(frame));
    ready_.notify_one();
  }

  // Forgets the damage reported so far, keeping where it was; whether there was any.
  bool resetDamage() {
    const bool damaged = damage_->reset();
    pending_.unite(damage_->takeArea());
    return damaged;
  }

  // A grab of the drawn area alone, when the server tells where that is and it is a small part
  // of the screen. False when the whole screen is to be grabbed (or the connection was lost).
  bool grabDrawnArea(Frame* frame) {
    DamageTracker::Area area = pending_;
    const int width = std::min(width_.load(), capture_->width());
    const int height = std::min(height_.load(), capture_->height());
    area.x0 = std::max(0, area.x0);
    area.y0 = std::max(0, area.y0);
    area.x1 = std::min(width, area.x1);
    area.y1 = std::min(height, area.y1);
    // While the screenshot service takes whole pictures of the recorder's, one that has none
    // (the first grab, or after a failure) grabs the whole screen.
    const bool wholeForService = mirror_ == nullptr && screen_->watched();
    if (needWhole_ || wholeForService || !damage_->reportsAreas() || !areas_->usable() ||
        area.empty() ||
        static_cast<int64_t>(area.x1 - area.x0) * (area.y1 - area.y0) * 2 >
            static_cast<int64_t>(width) * height) {
      return false;
    }
    bool lost = false;
    if (!areas_->grab(area.x0, area.y0, area.x1 - area.x0, area.y1 - area.y0, &frame->rgb, &lost)) {
      areaLost_ = lost;
      return false;
    }
    frame->setPatch(area);
    return true;
  }

  // --- the whole screen as the grabs put it together, for the screenshot service ---

  // No whole picture of the screen from now on, until the next whole grab.
  void forgetScreen() {
    screen_->withdraw();
    mirror_.reset();
  }

  // Just before a grab of the recorder's own, ahead of its damage reset: the mark to publish
  // the grab's picture with (0: not to be published).
  uint64_t emptyServiceWatch() {
    if (!screen_->watched() || !screen_->wanted(MonotonicMs()) || damage_ == nullptr) return 0;
    DamageTracker* damage = damage_.get();
    return screen_->beginGrab(
        [damage](uint32_t watch) { return damage->emptyOthersDamage(watch); });
  }

  // A whole grab: its picture is the screen.
  void takeWholeScreen(uint64_t mark) {
    if (!screen_->watched()) {
      mirror_.reset();
      return;
    }
    mirror_ = capture_->sharedLastPicture();
    screen_->publish(mirror_, mark);
  }

  // A part of the screen grabbed anew (|frame|, a patch) over the whole picture, if there is
  // one. A picture that another reader may still hold is not changed: a copy is.
  void patchScreen(const Frame& frame, uint64_t mark) {
    if (mirror_ == nullptr) return;
    if (!screen_->watched()) {
      mirror_.reset();
      return;
    }
    // The picture published last shows the screen before this patch (a grab of the recorder's
    // own has withdrawn it already).
    if (mark == 0) screen_->withdraw();
    const size_t rowBytes = mirror_->rowBytes();
    if (frame.x < 0 || frame.y < 0 || frame.w <= 0 || frame.h <= 0 ||
        static_cast<uint64_t>(frame.x) + static_cast<uint64_t>(frame.w) > mirror_->width() ||
        static_cast<uint64_t>(frame.y) + static_cast<uint64_t>(frame.h) > mirror_->height() ||
        frame.rgb.size() < static_cast<size_t>(frame.w) * static_cast<size_t>(frame.h) * 3) {
      mirror_.reset();
      return;
    }
    if (mirror_.use_count() > 1) {
      std::vector<uint8_t> pixels(mirror_->pixels(), mirror_->pixels() + mirror_->byteCount());
      auto copy =
          std::make_shared<RgbImage>(mirror_->width(), mirror_->height(), std::move(pixels));
      copy->rows().publish(copy->height());  // every row is final
      mirror_ = std::move(copy);
    }
    const size_t patchRow = static_cast<size_t>(frame.w) * 3;
    for (int row = 0; row < frame.h; ++row) {
      std::memcpy(mirror_->mutablePixels() + static_cast<size_t>(frame.y + row) * rowBytes +
                      static_cast<size_t>(frame.x) * 3,
                  frame.rgb.data() + static_cast<size_t>(row) * patchRow, patchRow);
    }
    screen_->publish(mirror_, mark);
  }

  // Takes the screenshot service's picture off the shared slot: null when there is none, or
  // when it does not show everything drawn up to |damageSeenMs|.
  std::shared_ptr<const RgbImage> takeSharedPicture(int64_t damageSeenMs, int64_t* sharedAtMs) {
    std::shared_ptr<const RgbImage> picture;
    std::lock_guard<std::mutex> lock(sharedLock_);
    std::swap(picture, sharedPicture_);
    if (sharedDrawnBeforeMs_ < damageSeenMs) picture.reset();
    *sharedAtMs = sharedAtMs_;
    return picture;
  }

  // The area the recorder waits for, cut out of the screenshot service's |picture|: a small
  // change costs next to nothing, the whole screen a copy of the picture.
  bool cutSharedArea(const RgbImage& picture, Frame* frame) {
    DamageTracker::Area area = wantedArea_;
    area.x1 = std::min<int>(area.x1, static_cast<int>(picture.width()));
    area.y1 = std::min<int>(area.y1, static_cast<int>(picture.height()));
    if (area.empty()) return false;
    const size_t rowBytes = static_cast<size_t>(area.x1 - area.x0) * 3;
    frame->rgb.resize(rowBytes * static_cast<size_t>(area.y1 - area.y0));
    for (int y = area.y0; y < area.y1; ++y) {
      std::memcpy(frame->rgb.data() + static_cast<size_t>(y - area.y0) * rowBytes,
                  picture.pixels() + static_cast<size_t>(y) * picture.rowBytes() +
                      static_cast<size_t>(area.x0) * 3,
                  rowBytes);
    }
    frame->setPatch(area);
    return true;
  }

  // The screen as a frame: the screenshot service's grab when it shows everything drawn up to
  // |damageSeenMs| and nothing has been drawn since, a grab of its own otherwise.
  bool takeFrame(int64_t damageSeenMs, Frame* frame) {
    frame->rgb = spareBuffer();
    int64_t sharedAtMs = 0;
    std::shared_ptr<const RgbImage> shared = takeSharedPicture(damageSeenMs, &sharedAtMs);
    if (shared != nullptr && damage_->active() && !damage_->changed() &&
        cutSharedArea(*shared, frame)) {
      patchScreen(*frame, 0);
      frame->atMs = sharedAtMs;
      ++sharedFrames_;
      needWhole_ = false;
      pending_ = DamageTracker::Area();
      return true;
    }
    shared.reset();  // the service's buffer goes back to it now, not at the next frame
    // The service's watch is emptied before the damage reset: drawing after it is either in
    // the area grabbed below or reported to the service.
    const uint64_t mark = emptyServiceWatch();
    resetDamage();
    // Requests on a connection whose server went away would take Xlib's own way out of it.
    if (!connected()) return false;
    frame->atMs = MonotonicMs();
    ++grabs_;
    if (grabDrawnArea(frame)) {
      pending_ = DamageTracker::Area();
      patchScreen(*frame, mark);
      return true;
    }
    if (areaLost_) return false;
    RgbImage* picture = capture_->grab();
    if (picture == nullptr) {
      forgetScreen();
      return false;
    }
    CopyPicture(*picture, width_.load(), height_.load(), &frame->rgb);
    needWhole_ = false;
    pending_ = DamageTracker::Area();
    takeWholeScreen(mark);
    return true;
  }

  // Where the grabber stands between frames.
  struct GrabState {
    bool dirty = true;  // the first frame shows the screen as the run begins
    int64_t damageSeenMs = 0;
    int64_t lastKeyMs = 0;
    int64_t nextSlotMs = 0;
  };
  enum class Step { kOn, kAgain, kEnd };

  // The last picture again, as a key frame: no grab, one encoding.
  Step repeatKeyFrame(GrabState* state) {
    if (queueFull()) {
      dropped_.fetch_add(1);
      sleepUntil(MonotonicMs() + 1000 / fps_);
      return Step::kAgain;
    }
    Frame repeat;
    repeat.atMs = MonotonicMs();
    repeat.key = true;
    push(std::move(repeat), false);
    state->lastKeyMs = MonotonicMs();
    return Step::kAgain;
  }

  // Waits for drawing on a clean screen, or for the next key frame's time.
  Step awaitDrawing(GrabState* state) {
    const int64_t untilKey = state->lastKeyMs + kKeyFrameMs - MonotonicMs();
    if (untilKey <= 0) return repeatKeyFrame(state);
    const DamageTracker::Wake wake = damage_->waitForChange(
        static_cast<int32_t>(std::min<int64_t>(untilKey, kLongestWaitMs)), stopRead_);
    if (wake == DamageTracker::Wake::kPeerGone || wake == DamageTracker::Wake::kShutdown) {
      return Step::kEnd;
    }
    if (wake != DamageTracker::Wake::kChanged) return Step::kAgain;
    resetDamage();
    // Drawing reported so far was done before now: a grab whose damage reset came later
    // shows it.
    state->damageSeenMs = MonotonicMs();
    state->dirty = true;
    return Step::kOn;
  }

  // The frame of a dirty screen at its slot, or a dropped one when the encoder is behind.
  Step takeDueFrame(GrabState* state) {
    const int64_t intervalMs = 1000 / fps_;
    {
      // The area a grab of the screenshot service must hold to stand for this frame.
      std::lock_guard<std::mutex> lock(sharedLock_);
      const DamageTracker::Area whole{0, 0, width_.load(), height_.load()};
      wantedArea_ = needWhole_ || pending_.empty() ? whole : pending_;
      wantedArea_.x0 = std::max(0, wantedArea_.x0);
      wantedArea_.y0 = std::max(0, wantedArea_.y0);
      wantedArea_.x1 = std::min(whole.x1, wantedArea_.x1);
      wantedArea_.y1 = std::min(whole.y1, wantedArea_.y1);
    }
    wantedSince_.store(state->damageSeenMs);
    if (!sleepUntil(state->nextSlotMs)) return Step::kEnd;
    if (queueFull()) {
      dropped_.fetch_add(1);
      state->nextSlotMs = MonotonicMs() + intervalMs;
      return Step::kAgain;
    }
    Frame frame;
    if (!takeFrame(state->damageSeenMs, &frame)) return Step::kAgain;  // the connection next
    wantedSince_.store(-1);
    // A key frame at least every kKeyFrameMs, so that any part of the video shows alone.
    frame.key = frame.atMs - state->lastKeyMs >= kKeyFrameMs;
    if (frame.key) state->lastKeyMs = frame.atMs;
    const int64_t frameMs = frame.atMs;
    push(std::move(frame), false);
    state->dirty = false;
    // The rate counts from the frame's own time, not from the end of the work for it.
    state->nextSlotMs = std::max(frameMs, MonotonicMs() - intervalMs) + intervalMs;
    return Step::kOn;
  }

  // Connects when there is no connection; kAgain while no server answers.
  Step ensureConnected(GrabState* state) {
    if (connected()) return Step::kOn;
    if (!connect()) return sleepUntil(MonotonicMs() + kLongestWaitMs) ? Step::kAgain : Step::kEnd;
    state->dirty = true;  // a new server shows another screen
    state->damageSeenMs = MonotonicMs();
    return Step::kOn;
  }

  void grabLoop() {
    BecomeRecorderThread("record-grab");
    GrabState state;
    state.damageSeenMs = MonotonicMs();
    state.lastKeyMs = state.damageSeenMs;
    while (!stopping_.load() && !failed_.load() && !ShutdownRequested()) {
      Step step = ensureConnected(&state);
      if (step == Step::kOn && ProcessGone(browser_)) step = Step::kEnd;
      // Without damage reports, a frame at every slot.
      if (step == Step::kOn && !damage_->active()) state.dirty = true;
      if (step == Step::kOn && !state.dirty) step = awaitDrawing(&state);
      if (step == Step::kOn) step = takeDueFrame(&state);
      if (step == Step::kEnd) break;
    }
    wantedSince_.store(-1);
    pushLastFrame(state.dirty);
  }

  // The end of the run: the screen as it is now, as a key frame, then the end mark.
  void pushLastFrame(bool dirty) {
    Frame last;
    last.key = true;
    // A run ended before its first frame still leaves a video of the screen.
    if (!failed_.load() && !connected() && width_.load() <= 0 && connect()) dirty = true;
    // A server that does not answer costs one bounded wait here, not one for each request.
    if (!failed_.load() && connected() && (dirty || resetDamage()) && connected()) {
      takeFrame(MonotonicMs() + 1, &last);  // never the shared grab: it may be older
      last.key = true;
    }
    last.atMs = MonotonicMs();
    push(std::move(last), true);
    Frame end;
    end.end = true;
    push(std::move(end), true);
    dropConnections();
  }

  // --- the encoder's thread ---

  Frame pop() {
    std::unique_lock<std::mutex> lock(queueLock_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    Frame frame = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return frame;
  }

  void recycle(std::vector<uint8_t>* buffer) {
    if (buffer->empty()) return;
    std::lock_guard<std::mutex> lock(queueLock_);
    if (spare_.size() < static_cast<size_t>(kQueuedFrames) + 1)
      spare_.push_back(std::move(*buffer));
  }

  void stopRecording(const std::string& why) {
    Logger::instance()->log(WARNING, "Recording stopped: " + path_ + ": " + why);
    failed_.store(true);
  }

  bool setUp() {
    std::string error;
    planes_ = std::make_unique<FramePlanes>(width_.load(), height_.load());
    if (!encoder_codec_.open(planes_->width(), planes_->height(), fps_, &error) ||
        !writer_.begin(planes_->width(), planes_->height(), &error)) {
      stopRecording(error);
      return false;
    }
    countWritten();
    return true;
  }

  void countWritten() {
    const uint64_t now = writer_.bytes();
    written_->fetch_add(now - counted_);
    counted_ = now;
  }

  // Writes one coded frame within the budget.
  bool writeCoded(const uint8_t* data, size_t size, int64_t ptsMs, bool key) {
    // The frame and the cluster around it.
    if (written_->load() + size + 64 > settings_.limitBytes) {
      if (!budgetSpent_->exchange(true)) {
        Logger::instance()->log(WARNING, "Recording stopped: " + path_ +
                                             ": the recordings reached the limit of " +
                                             LimitText(settings_.limitBytes));
      }
      failed_.store(true);
      return false;
    }
    std::string error;
    const bool ok = writer_.writeFrame(data, size, ptsMs, key, &error);
    countWritten();
    if (!ok) {
      stopRecording(error);
      return false;
    }
    return true;
  }

  void encodeFrame(Frame* frame) {
    // The first frame shows the whole screen (a patch of all of it, when shared).
    if (planes_ == nullptr && (frame->rgb.empty() || !setUp())) return;
    const int64_t ptsMs = std::max(lastPtsMs_ + 1, frame->atMs - startMs_);
    const bool key = frame->key || frames_ == 0;
    if (frame->patch) {
      const int changed =
          planes_->updateArea(frame->rgb.data(), frame->x, frame->y, frame->w, frame->h);
      recycle(&frame->rgb);
      if (changed == 0 && !key) return;
    } else if (!frame->rgb.empty()) {
      // The planes are current wherever the picture did not change, key frame or not.
      const int changed = planes_->update(frame->rgb.data());
      recycle(&frame->rgb);
      // A report of drawing that left every pixel as it was makes no frame.
      if (changed == 0 && !key) return;
    } else if (!key) {
      return;
    }
    std::string error;
    const bool ok = encoder_codec_.encode(
        *planes_, ptsMs, key,
        [this, ptsMs](const uint8_t* data, size_t size, bool isKey) {
          return writeCoded(data, size, ptsMs, isKey);
        },
        &error);
    if (!ok) {
      if (!failed_.load()) stopRecording(error);
      return;
    }
    ++frames_;
    lastPtsMs_ = ptsMs;
  }

  void encodeLoop() {
    BecomeRecorderThread("record-encode");
    for (;;) {
      Frame frame = pop();
      if (frame.end) break;
      if (!failed_.load()) encodeFrame(&frame);
      recycle(&frame.rgb);
    }
    std::string error;
    if (!writer_.finish(&error) && !failed_.load()) stopRecording(error);
    countWritten();
  }

  const Settings& settings_;
  SharedScreen* const screen_;
  const std::string path_;
  WebmWriter writer_;
  const pid_t browser_;
  std::atomic<uint64_t>* written_;
  std::atomic<bool>* budgetSpent_;
  const int fps_;
  const int64_t startMs_;
  int stopRead_ = -1;
  int stopWrite_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  std::atomic<uint64_t> dropped_{0};

  // The grabber's own.
  std::unique_ptr<X11Capture> capture_;
  // The whole screen as of the last grab, while the screenshot service watches (null: none).
  std::shared_ptr<RgbImage> mirror_;
  std::unique_ptr<DamageTracker> damage_;
  std::unique_ptr<AreaGrabber> areas_;
  bool areaLost_ = false;
  // Whether the next grab must show the whole screen (the first, or the first of a server).
  bool needWhole_ = true;
  // Where drawing was reported since the last grab.
  DamageTracker::Area pending_;
  bool warnedNoServer_ = false;
  uint64_t sharedFrames_ = 0;
  uint64_t grabs_ = 0;

  // The screenshot service's last grab, while the grabber waits for a frame's slot.
  std::atomic<int64_t> wantedSince_{-1};
  std::mutex sharedLock_;
  std::shared_ptr<const RgbImage> sharedPicture_;
  DamageTracker::Area wantedArea_;
  int64_t sharedDrawnBeforeMs_ = -1;
  int64_t sharedAtMs_ = 0;

  // Between the threads.
  std::mutex queueLock_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Frame> queue_;
  std::vector<std::vector<uint8_t>> spare_;

  // The encoder's own; read by finish() once the threads have ended.
  std::unique_ptr<FramePlanes> planes_;
  Vp8Encoder encoder_codec_;
  uint64_t frames_ = 0;
  uint64_t counted_ = 0;
  int64_t lastPtsMs_ = -1;

  std::thread grabber_;
  std::thread encoder_;
};

ScreenRecorder::ScreenRecorder(Settings settings) : settings_(std::move(settings)) {}

ScreenRecorder::~ScreenRecorder() { end(); }

int ScreenRecorder::BoundedFps(int fps) { return std::min(kMaxFps, std::max(kMinFps, fps)); }

int ScreenRecorder::createFile(const std::string& name, std::string* path) const {
  const int directory = ::open(settings_.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *path = settings_.directory + "/" + name + ".webm";
  if (directory < 0) return -1;
  int fd = -1;
  for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
    const std::string file =
        suffix == 0 ? name + ".webm" : name + "-" + std::to_string(suffix) + ".webm";
    *path = settings_.directory + "/" + file;
    // Never an existing file, nor one a link points to.
    fd = ::openat(directory, file.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC,
                  0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  const int saved = errno;
  ::close(directory);
  errno = saved;
  return fd;
}

bool ScreenRecorder::begin(pid_t browserPid) {
  end();
  Logger* logger = Logger::instance();
  if (budgetSpent_.load() || written_.load() >= settings_.limitBytes) {
    logger->log(INFO, "No recording of this run: the recordings reached the limit of " +
                          LimitText(settings_.limitBytes));
    return false;
  }
  std::string path;
  const int fd = createFile(UtcStamp() + "-" + std::to_string(browserPid), &path);
  if (fd < 0) {
    logger->log(WARNING, "Unable to record the screen to " + path + ": " + std::strerror(errno));
    return false;
  }
  logger->log(INFO, "Recording the screen to " + path);
  run_ = std::make_unique<Run>(settings_, path, fd, browserPid, &written_, &budgetSpent_, &screen_);
  return true;
}

void ScreenRecorder::end() {
  if (run_ == nullptr) return;
  last_ = run_->finish();
  run_.reset();
  char seconds[32];
  std::snprintf(seconds, sizeof(seconds), "%.1f", static_cast<double>(last_.durationMs) / 1000);
  std::string line = "Recording ended: " + last_.path + ", " + std::to_string(last_.frames) +
                     " frames, " + seconds + " s, " + std::to_string(last_.bytes) + " bytes";
  if (last_.dropped > 0) line += ", " + std::to_string(last_.dropped) + " frames dropped";
  Logger::instance()->log(INFO, line);
}

void ScreenRecorder::shareGrab(std::shared_ptr<const RgbImage> picture, int64_t drawnBeforeMs) {
  if (run_ != nullptr) run_->share(std::move(picture), drawnBeforeMs);
}
