#ifndef RECORD_SCREEN_RECORDER_H_
#define RECORD_SCREEN_RECORDER_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "screenshot/grab_listener.h"
#include "screenshot/shared_screen.h"

// Records a video of the X screen while the browser runs: one WebM file (VP8) per run, from
// frames taken only when the screen was drawn since the last one.
//
// Each run has two threads of its own, both at a lower priority than the launcher's main
// thread: the grabber, on connections of its own to the X server (grabs and a damage watch, as
// the screenshot service makes them, opened again when the server goes away), and the encoder.
// A frame is taken only once drawing is reported, at most |fps| a second, with the time of
// the grab as its timestamp; a still screen costs no grab and no encoding, apart from a key
// frame of the last picture every kKeyFrameMs and one at the end. A grab that the screenshot
// service has just made of the same screen (shareGrab) is taken instead of a grab of its own;
// the other way, the whole screen as the recorder's grabs put it together is left in
// sharedScreen() for the screenshot service to take while nothing has been drawn since.
// Between the threads at most kQueuedFrames pictures wait; a frame due while they are all
// taken is dropped and counted.
//
// A write error (a full disk) ends the run's recording with a WARNING; the budget of
// |limitBytes| over all runs of the recorder ends it with a WARNING and lets no later run
// record. The browser and the screenshot service go on either way.
class ScreenRecorder : public GrabListener {
 public:
  static constexpr int kDefaultFps = 10;
  static constexpr int kMinFps = 1;
  static constexpr int kMaxFps = 60;
  static constexpr int64_t kKeyFrameMs = 10000;
  static constexpr int kQueuedFrames = 2;
  // Further names tried after <name>.webm: <name>-1.webm up to <name>-kMaxNameSuffix.webm.
  static constexpr int kMaxNameSuffix = 99;
  // How much lower (in nice steps) the recorder's threads run than the thread that starts them.
  static constexpr int kNiceSteps = 5;

  struct Settings {
    std::string directory;
    std::string displayName;
    int fps = kDefaultFps;
    uint64_t limitBytes = 1024ULL * 1024 * 1024;
  };

  // What one finished run recorded.
  struct Summary {
    std::string path;
    uint64_t frames = 0;
    uint64_t dropped = 0;
    int64_t durationMs = 0;
    uint64_t bytes = 0;
    // Grabs of the recorder's own, and frames taken from the screenshot service's grabs.
    uint64_t grabs = 0;
    uint64_t sharedGrabs = 0;
  };

  explicit ScreenRecorder(Settings settings);
  // Ends a run still being recorded, as end() does.
  ~ScreenRecorder() override;
  ScreenRecorder(const ScreenRecorder&) = delete;
  ScreenRecorder& operator=(const ScreenRecorder&) = delete;

  // Starts recording the run of the browser |browserPid|: creates the file and logs INFO
  // "Recording the screen to <path>". A run still being recorded is ended first. False (with
  // a WARNING) when no file could be created or the budget is spent.
  bool begin(pid_t browserPid);
  // Ends the run's recording, if any: the last frame as a key frame, the file closed, and INFO
  // "Recording ended: <path>, <frames> frames, <seconds> s, <bytes> bytes".
  void end();
  bool recording() const { return run_ != nullptr; }

  // The summary of the last run that ended.
  const Summary& lastSummary() const { return last_; }
  // Bytes written by all runs so far.
  uint64_t bytesWritten() const { return written_.load(); }

  void shareGrab(std::shared_ptr<const RgbImage> picture, int64_t drawnBeforeMs) override;
  // The whole screen as the recorder's last grab put it together, for the screenshot service.
  SharedScreen* sharedScreen() override { return &screen_; }

  // The fps setting bounded to kMinFps..kMaxFps.
  static int BoundedFps(int fps);

 private:
  class Run;
  // Creates <directory>/<name>.webm, or the first free <name>-N.webm; -1 with |*path| the last
  // name tried and errno set when none could be created.
  int createFile(const std::string& name, std::string* path) const;

  const Settings settings_;
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> budgetSpent_{false};
  // Declared before the run, which uses it.
  SharedScreen screen_;
  // begin(), end() and shareGrab() all come from the launcher's main thread.
  std::unique_ptr<Run> run_;
  Summary last_;
};

#endif  // RECORD_SCREEN_RECORDER_H_
