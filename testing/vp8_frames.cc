/*
 * Encodes to VP8 and decodes through libvpx one frame at a time, copies decoded planes into one
 * contiguous buffer and draws a synthetic RGB picture.
 */
#include "testing/vp8_frames.h"

#include <vpx/vp8dx.h>

#include <cstddef>

#include "record/vp8_encoder.h"

// The callback copies the bytes, so the result owns them. A failed encode drops whatever was
// already collected.
std::vector<CodedFrame> EncodeFrame(Vp8Encoder* encoder, const FramePlanes& planes, int64_t ptsMs,
                                    bool key, std::string* error) {
  std::vector<CodedFrame> out;
  const bool coded = encoder->encode(
      planes, ptsMs, key,
      [&out](const uint8_t* data, size_t size, bool isKey) {
        out.push_back(CodedFrame{std::vector<uint8_t>(data, data + size), isKey});
        return true;
      },
      error);
  if (!coded) out.clear();
  return out;
}

Vp8FrameDecoder::Vp8FrameDecoder() {
  ok_ = vpx_codec_dec_init(&codec_, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK;
}

Vp8FrameDecoder::~Vp8FrameDecoder() {
  if (ok_) vpx_codec_destroy(&codec_);
}

const vpx_image_t* Vp8FrameDecoder::decode(const std::vector<uint8_t>& frame, std::string* error) {
  if (!ok_) {
    *error = "no VP8 decoder";
    return nullptr;
  }
  if (vpx_codec_decode(&codec_, frame.data(), static_cast<unsigned int>(frame.size()), nullptr,
                       0) != VPX_CODEC_OK) {
    *error = vpx_codec_error(&codec_);
    return nullptr;
  }
  // A null iterator starts at the first image, and only that one is fetched. The codec owns it, so
  // use it before the next decode() or the decoder's destruction.
  vpx_codec_iter_t iterator = nullptr;
  const vpx_image_t* image = vpx_codec_get_frame(&codec_, &iterator);
  if (image == nullptr) *error = "no decoded frame";
  return image;
}

std::vector<uint8_t> PackedPlanes(const vpx_image_t& image, int width, int height) {
  std::vector<uint8_t> planes;
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma planes are half size, rounded up: 5 x 3 gives 3 x 2, so the result has 15 + 6 + 6 =
    // 27 bytes. Copying row by row leaves out the stride's padding.
    const int w = plane == 0 ? width : (width + 1) / 2;
    const int h = plane == 0 ? height : (height + 1) / 2;
    for (int row = 0; row < h; ++row) {
      const uint8_t* from = image.planes[plane] + static_cast<ptrdiff_t>(row) * image.stride[plane];
      planes.insert(planes.end(), from, from + w);
    }
  }
  return planes;
}

std::vector<uint8_t> ScreenLike(int width, int height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
      // Grid lines win over the block, which spans x 61 to 139 and y 31 to 69, so those at x 100
      // and y 40 and 60 cut through it.
      if (y % 20 == 0 || x % 50 == 0) {
        p[0] = 40;
        p[1] = 40;
        p[2] = 40;
      } else if (y > 30 && y < 70 && x > 60 && x < 140) {
        p[0] = 30;
        p[1] = 120;
        p[2] = 220;
      }
    }
  }
  return rgb;
}
