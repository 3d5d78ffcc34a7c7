#include "record/vp8_patch_coder.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "record/frame_planes.h"
#include "record/vp8_encoder.h"
#include "testing/vp8_frames.h"

namespace {

// Neither side a whole number of macroblocks, so the edge blocks are partly outside.
constexpr int kWidth = 200;
constexpr int kHeight = 120;

// Counts the pixels of |image| that differ from |plane| (|stride| a row) over |width| x |height|.
int Differing(const vpx_image_t& image, int index, const uint8_t* plane, int stride, int width,
              int height) {
  int differing = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = image.planes[index] + static_cast<ptrdiff_t>(y) * image.stride[index];
    for (int x = 0; x < width; ++x) differing += row[x] != plane[y * stride + x] ? 1 : 0;
  }
  return differing;
}

// Paints a rectangle of |rgb| with flat colour, with noise (large coefficients of every
// category) or with a gradient, by |kind|.
void Paint(std::vector<uint8_t>* rgb, int x0, int y0, int w, int h, int kind,
           std::mt19937* random) {
  const uint8_t colour[3] = {static_cast<uint8_t>((*random)() & 255),
                             static_cast<uint8_t>((*random)() & 255),
                             static_cast<uint8_t>((*random)() & 255)};
  for (int y = y0; y < std::min(kHeight, y0 + h); ++y) {
    for (int x = x0; x < std::min(kWidth, x0 + w); ++x) {
      uint8_t* p = rgb->data() + (static_cast<size_t>(y) * kWidth + x) * 3;
      for (int c = 0; c < 3; ++c) {
        if (kind == 0) {
          p[c] = colour[c];
        } else if (kind == 1) {
          p[c] = static_cast<uint8_t>((*random)() & 255);
        } else {
          p[c] = static_cast<uint8_t>((x * 7 + y * 3 + colour[c]) & 255);
        }
      }
    }
  }
}

// Frames of the patch coder after a key frame of libvpx's, each with other changed areas (at
// the picture's edges too, with flat colour, noise and gradients, or none at all), decoded by
// libvpx's decoder: every decoded picture is the coder's reference bit for bit, so a stream of
// such frames never drifts from what the coder predicts from; and it shows the pictures given.
TEST(Vp8PatchCoderTest, FramesDecodeToTheCodersReferenceBitForBit) {
  FramePlanes planes(kWidth, kHeight);
  Vp8Encoder encoder;
  std::string error;
  ASSERT_TRUE(encoder.open(kWidth, kHeight, 10, &error)) << error;
  std::vector<uint8_t> picture = ScreenLike(kWidth, kHeight);
  planes.update(picture.data(), true);
  const std::vector<CodedFrame> key = EncodeFrame(&encoder, planes, 0, true, &error);
  ASSERT_EQ(key.size(), 1u) << error;
  Vp8FrameDecoder decoder;
  const vpx_image_t* image = decoder.decode(key[0].bytes, &error);
  ASSERT_NE(image, nullptr) << error;

  constexpr int kQuantizer = 40;
  Vp8PatchCoder coder(kWidth, kHeight, kQuantizer);
  // The decoder's buffers, like libvpx's encoder's, hold whole macroblocks.
  coder.setReference(image->planes[0], image->stride[0], image->planes[1], image->planes[2],
                     image->stride[1]);
  std::mt19937 random(7);
  std::vector<uint8_t> frame;
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    const int areas = n % 10 == 0 ? 0 : 1 + static_cast<int>(random() % 3);
    for (int a = 0; a < areas; ++a) {
      const int w = 4 + static_cast<int>(random() % 40);
      const int h = 4 + static_cast<int>(random() % 30);
      // Every fourth area reaches into the bottom right corner.
      const int x = a == 0 && n % 4 == 0 ? kWidth - w / 2 : static_cast<int>(random() % kWidth);
      const int y = a == 0 && n % 4 == 0 ? kHeight - h / 2 : static_cast<int>(random() % kHeight);
      Paint(&picture, x, y, w, h, static_cast<int>(random() % 3), &random);
    }
    planes.update(picture.data());
    coder.code(planes, planes.changedBlocks(), &frame);
    ASSERT_GE(frame.size(), 3u);
    EXPECT_EQ(frame[0] & 1, 1) << "an inter frame";
    EXPECT_EQ((frame[0] >> 1) & 7, 2) << "of the profile without a loop filter";
    image = decoder.decode(frame, &error);
    ASSERT_NE(image, nullptr) << error;
    const int chromaWidth = (kWidth + 1) / 2;
    const int chromaHeight = (kHeight + 1) / 2;
    EXPECT_EQ(Differing(*image, 0, coder.y(), coder.yStride(), kWidth, kHeight), 0);
    EXPECT_EQ(Differing(*image, 1, coder.u(), coder.uvStride(), chromaWidth, chromaHeight), 0);
    EXPECT_EQ(Differing(*image, 2, coder.v(), coder.uvStride(), chromaWidth, chromaHeight), 0);
    const std::vector<uint8_t> shown = PackedPlanes(*image, kWidth, kHeight);
    // Noise at this quantizer is shown well short of exactly; screen content far better.
    EXPECT_GE(Psnr(shown.data(), planes.yuv(), shown.size()), 30.0);
  }
}

// Through the encoder: a small change goes to the patch coder, a large one to libvpx, which
// then codes a key frame (its own reference is not the decoder's last frame any more), and the
// next small change goes to the patch coder again from libvpx's picture, after a key frame or
// an inter frame of libvpx's. Every frame shows the picture it was given.
TEST(Vp8PatchCoderTest, TheEncoderSwitchesBetweenTheCodersWithoutDrift) {
  FramePlanes planes(kWidth, kHeight);
  Vp8Encoder encoder;
  std::string error;
  ASSERT_TRUE(encoder.open(kWidth, kHeight, 10, &error)) << error;
  Vp8FrameDecoder decoder;
  std::vector<uint8_t> picture = ScreenLike(kWidth, kHeight);
  std::mt19937 random(11);
  std::vector<bool> keys;
  // 0: the first picture; 1-3, 5-7 and 10: a small box; 4, 8 and 9: most of the picture.
  for (int n = 0; n < 11; ++n) {
    SCOPED_TRACE("frame " + std::to_string(n));
    if (n == 4 || n == 8 || n == 9) {
      Paint(&picture, 0, 0, kWidth, kHeight - 20, 2, &random);
    } else if (n > 0) {
      Paint(&picture, 60 + n * 10, 40, 12, 12, 0, &random);
    }
    planes.update(picture.data(), n == 0);
    const std::vector<CodedFrame> out =
        EncodeFrame(&encoder, planes, int64_t{100} * n, n == 0, &error);
    ASSERT_EQ(out.size(), 1u) << error;
    keys.push_back(out[0].key);
    const vpx_image_t* image = decoder.decode(out[0].bytes, &error);
    ASSERT_NE(image, nullptr) << error;
    const std::vector<uint8_t> shown = PackedPlanes(*image, kWidth, kHeight);
    EXPECT_GE(Psnr(shown.data(), planes.yuv(), shown.size()), 40.0);
  }
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false, false, false, true,
                                     false, false}));
  EXPECT_EQ(encoder.patchFrames(), 7u);
}

}  // namespace
