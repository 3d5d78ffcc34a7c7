#ifndef RECORD_VP8_ENCODER_H_
#define RECORD_VP8_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class FramePlanes;

// libvpx's VP8 encoder in its real-time mode, tuned for screen content. Frames carry their own
// timestamps in milliseconds; only blocks that changed since the last frame are coded (the
// others are skipped), apart from key frames, which code the whole picture. A frame in
// which few blocks changed goes to a coder of its own whose cost grows with the changed area
// alone (Vp8PatchCoder).
class Vp8Encoder {
 public:
  // One coded frame: its bytes (valid only for the call), whether it is a key frame.
  using Sink = std::function<bool(const uint8_t* data, size_t size, bool key)>;

  Vp8Encoder();
  ~Vp8Encoder();
  Vp8Encoder(const Vp8Encoder&) = delete;
  Vp8Encoder& operator=(const Vp8Encoder&) = delete;

  // Sets the encoder up for pictures of |width| x |height| at most |fps| frames a second.
  // False with |*error| set when libvpx refuses.
  bool open(int width, int height, int fps, std::string* error);

  // Codes |planes| as the frame at |ptsMs| (increasing from frame to frame); |key| asks for a
  // key frame. Every coded frame goes to |sink|; false when libvpx failed (|*error| set) or
  // the sink returned false.
  bool encode(const FramePlanes& planes, int64_t ptsMs, bool key, const Sink& sink,
              std::string* error);

  // How many of the frames coded since open() the patch coder took.
  uint64_t patchFrames() const;

 private:
  // Codes |planes| with the patch coder when few enough blocks changed, |*accepted| telling
  // whether the sink took the frame; false when the frame is for libvpx.
  bool codePatch(const FramePlanes& planes, const Sink& sink, bool* accepted);

  struct State;
  std::unique_ptr<State> state_;
};

#endif  // RECORD_VP8_ENCODER_H_
