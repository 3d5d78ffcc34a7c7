#include "record/vp8_encoder.h"

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "record/frame_planes.h"

namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 120;

// A picture of flat colours with thin lines and a few coloured boxes, as a screen shows them.
std::vector<uint8_t> ScreenLike(int width, int height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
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

void FillBox(std::vector<uint8_t>* rgb, int width, int x0, int y0, int size, uint8_t r, uint8_t g,
             uint8_t b) {
  for (int y = y0; y < y0 + size; ++y) {
    for (int x = x0; x < x0 + size; ++x) {
      uint8_t* p = rgb->data() + (static_cast<size_t>(y) * width + x) * 3;
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

struct Coded {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// The I420 planes of one decoded frame, without gaps between rows.
std::vector<uint8_t> Decode(vpx_codec_ctx_t* decoder, const Coded& frame, std::string* error) {
  if (vpx_codec_decode(decoder, frame.bytes.data(), static_cast<unsigned int>(frame.bytes.size()),
                       nullptr, 0) != VPX_CODEC_OK) {
    *error = vpx_codec_error(decoder);
    return {};
  }
  vpx_codec_iter_t iterator = nullptr;
  const vpx_image_t* image = vpx_codec_get_frame(decoder, &iterator);
  if (image == nullptr) {
    *error = "no decoded frame";
    return {};
  }
  std::vector<uint8_t> planes;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 ? kWidth : (kWidth + 1) / 2;
    const int h = plane == 0 ? kHeight : (kHeight + 1) / 2;
    for (int row = 0; row < h; ++row) {
      const uint8_t* from =
          image->planes[plane] + static_cast<ptrdiff_t>(row) * image->stride[plane];
      planes.insert(planes.end(), from, from + w);
    }
  }
  return planes;
}

// Frames coded by the encoder, decoded by libvpx's own decoder: each frame shows the planes it
// was given, a frame in which a small area changed leaves every other block exactly as it was,
// and the stream is of the profile without a loop filter (the frame tag's version 2), so that
// neither the encoder nor a player filters a picture whose blocks nearly all stand still.
TEST(Vp8EncoderTest, FramesDecodeToTheirPlanesWithoutALoopFilter) {
  FramePlanes planes(kWidth, kHeight);
  Vp8Encoder encoder;
  std::string error;
  ASSERT_TRUE(encoder.open(kWidth, kHeight, 10, &error)) << error;
  vpx_codec_ctx_t decoder;
  ASSERT_EQ(vpx_codec_dec_init(&decoder, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);

  std::vector<uint8_t> picture = ScreenLike(kWidth, kHeight);
  std::vector<std::vector<uint8_t>> decoded;
  std::vector<std::vector<uint8_t>> given;
  std::vector<bool> keys;
  // The first picture as a key frame, then a small box that changes colour at each frame.
  const uint8_t colours[3][3] = {{230, 60, 40}, {250, 200, 30}, {90, 200, 90}};
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    if (frame > 0) {
      const uint8_t* c = colours[frame - 1];
      FillBox(&picture, kWidth, 104, 84, 12, c[0], c[1], c[2]);
    }
    const int changed = planes.update(picture.data(), frame == 0);
    ASSERT_GT(changed, 0);
    std::vector<Coded> out;
    ASSERT_TRUE(encoder.encode(
        planes, int64_t{100} * frame, frame == 0,
        [&out](const uint8_t* data, size_t size, bool key) {
          out.push_back(Coded{std::vector<uint8_t>(data, data + size), key});
          return true;
        },
        &error))
        << error;
    ASSERT_EQ(out.size(), 1u);
    ASSERT_GE(out[0].bytes.size(), 3u);
    // Frame tag: bit 0 clear for a key frame, bits 1 to 3 the version.
    EXPECT_EQ((out[0].bytes[0] & 1) == 0, out[0].key);
    EXPECT_EQ((out[0].bytes[0] >> 1) & 7, 2);
    keys.push_back(out[0].key);
    decoded.push_back(Decode(&decoder, out[0], &error));
    ASSERT_FALSE(decoded.back().empty()) << error;
    given.emplace_back(planes.yuv(), planes.yuv() + decoded.back().size());
    EXPECT_GE(Psnr(decoded.back().data(), given.back().data(), given.back().size()), 40.0);
  }
  vpx_codec_destroy(&decoder);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false}));

  // Outside the blocks of the box (columns 96 to 127, rows 80 to 95 of the luma plane) every
  // pixel of a later frame is the one the first frame showed.
  for (size_t frame = 1; frame < decoded.size(); ++frame) {
    int differing = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (x >= 96 && x < 128 && y >= 80 && y < 96) continue;
        const size_t i = static_cast<size_t>(y) * kWidth + x;
        differing += decoded[frame][i] != decoded[0][i] ? 1 : 0;
      }
    }
    EXPECT_EQ(differing, 0) << "frame " << frame;
  }
}

}  // namespace
