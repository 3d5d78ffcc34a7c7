#include "screenshot/ximage_convert.h"

#include <gtest/gtest.h>

// Xlib after GoogleTest: Xlib's macros (None, Bool, Status) break GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <random>
#include <vector>

#include "screenshot/rgb_image.h"

namespace {

// An XImage over a buffer of our own, set up by XInitImage so that XGetPixel and XPutPixel work
// without a display connection.
class HandMadeImage {
 public:
  HandMadeImage(int width, int height, int depth, int bitsPerPixel, int byteOrder,
                int rowPadding = 0) {
    image_.width = width;
    image_.height = height;
    image_.xoffset = 0;
    image_.format = ZPixmap;
    image_.byte_order = byteOrder;
    image_.bitmap_unit = 32;
    image_.bitmap_bit_order = byteOrder;
    image_.bitmap_pad = 8;
    image_.depth = depth;
    image_.bits_per_pixel = bitsPerPixel;
    image_.bytes_per_line = width * bitsPerPixel / 8 + rowPadding;
    if (depth == 16) {
      image_.red_mask = 0xf800;
      image_.green_mask = 0x07e0;
      image_.blue_mask = 0x001f;
    } else {
      image_.red_mask = 0xff0000;
      image_.green_mask = 0xff00;
      image_.blue_mask = 0xff;
    }
    data_.assign(static_cast<size_t>(image_.bytes_per_line) * height, 0);
    image_.data = data_.data();
    EXPECT_NE(XInitImage(&image_), 0);
  }

  XImage* get() { return &image_; }
  std::vector<char>& data() { return data_; }
  void put(int x, int y, unsigned long pixel) { XPutPixel(&image_, x, y, pixel); }

 private:
  std::vector<char> data_;
  XImage image_{};
};

std::vector<uint8_t> Bytes(const RgbImage& image) {
  return std::vector<uint8_t>(image.pixels(), image.pixels() + image.byteCount());
}

TEST(XImageConvert, ConvertsThirtyTwoBitPixelsByDepthAndByteOrder) {
  struct Case {
    int depth;
    int byteOrder;
    unsigned long pixel;
    std::vector<uint8_t> rgb;
  } cases[] = {
      {24, LSBFirst, 0x123456, {0x12, 0x34, 0x56}},
      {24, MSBFirst, 0x123456, {0x34, 0x12, 0x00}},
      {32, LSBFirst, 0xaa123456, {0x12, 0x34, 0x56}},
      {32, MSBFirst, 0xaa123456, {0x34, 0x12, 0xaa}},
      {24, LSBFirst, 0xffffff, {0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    for (auto conversion : {RgbImage::XConversion::kAuto, RgbImage::XConversion::kGenericOnly}) {
      SCOPED_TRACE(testing::Message() << "depth " << c.depth << " order " << c.byteOrder
                                      << " pixel " << std::hex << c.pixel << " generic "
                                      << (conversion == RgbImage::XConversion::kGenericOnly));
      HandMadeImage x(2, 1, c.depth, 32, c.byteOrder);
      x.put(1, 0, c.pixel);
      RgbImage image(x.get(), conversion);
      EXPECT_EQ(image.width(), 2u);
      EXPECT_EQ(image.height(), 1u);
      std::vector<uint8_t> expected = {0, 0, 0};
      expected.insert(expected.end(), c.rgb.begin(), c.rgb.end());
      EXPECT_EQ(Bytes(image), expected);
    }
  }
}

TEST(XImageConvert, ExpandsFiveSixFivePixels) {
  // Most-significant-first values are byte-exchanged before the 5-6-5 split, so the same
  // colours come from the exchanged values.
  struct Case {
    int byteOrder;
    unsigned long pixel;
    std::vector<uint8_t> rgb;
  } cases[] = {
      {LSBFirst, 0xf800, {0xff, 0x00, 0x00}}, {LSBFirst, 0x07e0, {0x00, 0xff, 0x00}},
      {LSBFirst, 0x001f, {0x00, 0x00, 0xff}}, {LSBFirst, 0xffff, {0xff, 0xff, 0xff}},
      {LSBFirst, 0x0000, {0x00, 0x00, 0x00}}, {LSBFirst, 0x8410, {132, 130, 132}},
      {MSBFirst, 0x00f8, {0xff, 0x00, 0x00}}, {MSBFirst, 0xe007, {0x00, 0xff, 0x00}},
      {MSBFirst, 0x1f00, {0x00, 0x00, 0xff}}, {MSBFirst, 0xffff, {0xff, 0xff, 0xff}},
      {MSBFirst, 0xf800, {0x00, 0x1c, 0xc6}},
  };
  for (const Case& c : cases) {
    for (auto conversion : {RgbImage::XConversion::kAuto, RgbImage::XConversion::kGenericOnly}) {
      SCOPED_TRACE(testing::Message()
                   << "order " << c.byteOrder << " pixel " << std::hex << c.pixel);
      HandMadeImage x(1, 1, 16, 16, c.byteOrder);
      x.put(0, 0, c.pixel);
      RgbImage image(x.get(), conversion);
      EXPECT_EQ(Bytes(image), c.rgb);
    }
  }
}

TEST(XImageConvert, OtherDepthsGiveAllZeroPictureOfTheImageSize) {
  for (int depth : {1, 8, 15}) {
    SCOPED_TRACE(depth);
    const int bpp = depth == 1 ? 1 : depth == 8 ? 8 : 16;
    HandMadeImage x(8, 3, depth, bpp, LSBFirst);
    x.data().assign(x.data().size(), static_cast<char>(0xff));
    RgbImage image(x.get());
    EXPECT_EQ(image.width(), 8u);
    EXPECT_EQ(image.height(), 3u);
    EXPECT_EQ(Bytes(image), std::vector<uint8_t>(8 * 3 * 3, 0));
  }
}

TEST(XImageConvert, FastLoopsMatchXGetPixelOnRandomPixels) {
  struct Layout {
    int depth, bitsPerPixel, byteOrder;
  } layouts[] = {{24, 32, LSBFirst}, {24, 32, MSBFirst}, {32, 32, LSBFirst},
                 {32, 32, MSBFirst}, {16, 16, LSBFirst}, {16, 16, MSBFirst}};
  std::mt19937 random(1234);
  for (const Layout& l : layouts) {
    // Widths around the four pixels that the 32-bit loop converts at a time.
    for (int width : {37, 1, 3, 4, 8}) {
      for (int padding : {0, 12}) {
        SCOPED_TRACE(testing::Message()
                     << "depth " << l.depth << " bpp " << l.bitsPerPixel << " order " << l.byteOrder
                     << " width " << width << " padding " << padding);
        HandMadeImage x(width, 19, l.depth, l.bitsPerPixel, l.byteOrder, padding);
        for (char& byte : x.data()) byte = static_cast<char>(random());
        ASSERT_TRUE(RgbImage::HasFastConversion(x.get()));
        RgbImage fast(x.get(), RgbImage::XConversion::kAuto);
        RgbImage generic(x.get(), RgbImage::XConversion::kGenericOnly);
        ASSERT_EQ(fast.byteCount(), static_cast<size_t>(width) * 19 * 3);
        EXPECT_EQ(Bytes(fast), Bytes(generic));
      }
    }
  }
}

TEST(XImageConvert, UnusualLayoutsTakeTheGenericPath) {
  HandMadeImage packed(4, 2, 24, 24, LSBFirst);
  EXPECT_FALSE(RgbImage::HasFastConversion(packed.get()));
  packed.put(3, 1, 0x123456);
  RgbImage image(packed.get());
  EXPECT_EQ(std::vector<uint8_t>(image.pixels() + 21, image.pixels() + 24),
            std::vector<uint8_t>({0x12, 0x34, 0x56}));

  HandMadeImage bgr(4, 2, 24, 32, LSBFirst);
  bgr.get()->red_mask = 0xff;
  bgr.get()->blue_mask = 0xff0000;
  EXPECT_FALSE(RgbImage::HasFastConversion(bgr.get()));
  HandMadeImage narrowRows(4, 2, 24, 32, LSBFirst);
  narrowRows.get()->bytes_per_line = 8;
  EXPECT_FALSE(RgbImage::HasFastConversion(narrowRows.get()));
}

// A grab converts band after band into a picture made before its pixels; the result is the
// whole image's conversion, whatever the buffer held before.
TEST(XImageConvert, BandsConvertIntoAPendingPictureAsTheWholeImage) {
  std::mt19937 random(77);
  for (int depth : {24, 16}) {
    SCOPED_TRACE(depth);
    HandMadeImage x(13, 10, depth, depth == 16 ? 16 : 32, LSBFirst, 4);
    for (char& byte : x.data()) byte = static_cast<char>(random());
    RgbImage whole(x.get());

    RgbImage pending(13, 10, std::vector<uint8_t>(13 * 10 * 3, 0xee));
    EXPECT_EQ(pending.rows().ready(), 0u);
    for (int row = 0; row < 10; row += 4) {
      XImage band = *x.get();
      band.height = std::min(4, 10 - row);
      band.data = x.get()->data + row * x.get()->bytes_per_line;
      ASSERT_TRUE(pending.convertRows(&band, static_cast<uint64_t>(row)));
    }
    EXPECT_EQ(Bytes(pending), Bytes(whole));

    // A band that is too wide or runs past the bottom is refused and writes nothing.
    HandMadeImage wide(14, 1, depth, depth == 16 ? 16 : 32, LSBFirst);
    EXPECT_FALSE(pending.convertRows(wide.get(), 0));
    XImage tail = *x.get();
    tail.height = 2;
    EXPECT_FALSE(pending.convertRows(&tail, 9));
    EXPECT_EQ(Bytes(pending), Bytes(whole));
  }
}

}  // namespace
