#include "record/vp8_encoder.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "record/frame_planes.h"
#include "testing/vp8_frames.h"

namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 120;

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

// Frames coded by the encoder, decoded by libvpx's own decoder: each frame shows the planes it
// was given, a frame in which a small area changed leaves every other block exactly as it was,
// and the stream is of the profile without a loop filter (the frame tag's version 2), so that
// neither the encoder nor a player filters a picture whose blocks nearly all stand still.
TEST(Vp8EncoderTest, FramesDecodeToTheirPlanesWithoutALoopFilter) {
  FramePlanes planes(kWidth, kHeight);
  Vp8Encoder encoder;
  std::string error;
  ASSERT_TRUE(encoder.open(kWidth, kHeight, 10, &error)) << error;
  Vp8FrameDecoder decoder;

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
    const std::vector<CodedFrame> out =
        EncodeFrame(&encoder, planes, int64_t{100} * frame, frame == 0, &error);
    ASSERT_EQ(out.size(), 1u) << error;
    ASSERT_GE(out[0].bytes.size(), 3u);
    // Frame tag: bit 0 clear for a key frame, bits 1 to 3 the version.
    EXPECT_EQ((out[0].bytes[0] & 1) == 0, out[0].key);
    EXPECT_EQ((out[0].bytes[0] >> 1) & 7, 2);
    keys.push_back(out[0].key);
    const vpx_image_t* image = decoder.decode(out[0].bytes, &error);
    ASSERT_NE(image, nullptr) << error;
    decoded.push_back(PackedPlanes(*image, kWidth, kHeight));
    given.emplace_back(planes.yuv(), planes.yuv() + decoded.back().size());
    EXPECT_GE(Psnr(decoded.back().data(), given.back().data(), given.back().size()), 40.0);
  }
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
