#ifndef TESTING_VP8_FRAMES_H_
#define TESTING_VP8_FRAMES_H_

#include <vpx/vpx_decoder.h>

#include <cstdint>
#include <string>
#include <vector>

class FramePlanes;
class Vp8Encoder;

// VP8 frames coded and read back one at a time, for the tests of the recorder's encoders.

// One coded frame.
struct CodedFrame {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// The frames |encoder| codes of |planes| at |ptsMs|; empty with |*error| set when it failed.
std::vector<CodedFrame> EncodeFrame(Vp8Encoder* encoder, const FramePlanes& planes, int64_t ptsMs,
                                    bool key, std::string* error);

// libvpx's own decoder, frame by frame.
class Vp8FrameDecoder {
 public:
  Vp8FrameDecoder();
  ~Vp8FrameDecoder();
  Vp8FrameDecoder(const Vp8FrameDecoder&) = delete;
  Vp8FrameDecoder& operator=(const Vp8FrameDecoder&) = delete;

  // The picture |frame| decodes to (valid until the next call), or null with |*error| set.
  const vpx_image_t* decode(const std::vector<uint8_t>& frame, std::string* error);

 private:
  vpx_codec_ctx_t codec_{};
  bool ok_ = false;
};

// The I420 planes of |image| over |width| x |height|, without gaps between rows, as FramePlanes
// holds them.
std::vector<uint8_t> PackedPlanes(const vpx_image_t& image, int width, int height);

// A packed RGB picture of flat colours with thin lines and a coloured box, as a screen shows
// them.
std::vector<uint8_t> ScreenLike(int width, int height);

#endif  // TESTING_VP8_FRAMES_H_
