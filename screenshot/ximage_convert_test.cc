/*
 * Checks the conversion of XImage pixels to packed RGB bytes without an X server. Images are built
 * in local memory, filled by pixel value or by raw bytes, and turned into RgbImage pictures whose
 * bytes are compared. The tests with fixed colours state what the table, mask and colour-map rules
 * must give, and the random-pixel tests then hold the fast loops to the bytes that the XGetPixel
 * route gives. Expected colours are written out as numbers, so both routes cannot drift together
 * unnoticed there. The last test feeds an image in bands into a picture allocated beforehand and
 * compares it with a conversion in one go.
 */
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
  // The fields have to be complete before XInitImage, which picks the pixel routines from them,
  // and the buffer has to exist before image_.data can point at it. rowPadding adds bytes after
  // the pixels of a row: 13 pixels of 32 bits with a padding of 4 give 13 * 4 + 4 = 56 bytes per
  // line.
  HandMadeImage(int width, int height, int depth, int bitsPerPixel, int byteOrder,
                int rowPadding = 0) {
    image_.width = width;
    image_.height = height;
    image_.xoffset = 0;
    image_.format = ZPixmap;
    image_.byte_order = byteOrder;
    image_.bitmap_unit = 32;
    image_.bitmap_bit_order = byteOrder;
    // A pad of 8 bits lets a row end on any byte. Widths such as 1 or 37 at 8 bits per pixel need
    // this, since their rows are not a multiple of 2 or 4 bytes.
    image_.bitmap_pad = 8;
    image_.depth = depth;
    image_.bits_per_pixel = bitsPerPixel;
    image_.bytes_per_line = width * bitsPerPixel / 8 + rowPadding;
    // Default masks: 5-6-5 at depth 16, 8-8-8 at every other depth. For depths such as 15 or 30
    // they do not describe the pixels, so a test that wants matching masks calls setMasks
    // afterwards.
    if (depth == 16) {
      image_.red_mask = 0xf800;
      image_.green_mask = 0x07e0;
      image_.blue_mask = 0x001f;
    } else {
      image_.red_mask = 0xff0000;
      image_.green_mask = 0xff00;
      image_.blue_mask = 0xff;
    }
    // The buffer starts as zeros, so a pixel that a test does not set has the value 0.
    data_.assign(static_cast<size_t>(image_.bytes_per_line) * height, 0);
    image_.data = data_.data();
    // XInitImage returns 0 when it rejects the fields. This is an EXPECT because GoogleTest's
    // ASSERT macros return from the function and cannot be used in a constructor.
    EXPECT_NE(XInitImage(&image_), 0);
  }

  // Sets the image's own masks, which the conversions without an explicit format go by. Tests that
  // pass a format usually copy its masks here so that the two agree.
  void setMasks(unsigned long red, unsigned long green, unsigned long blue) {
    image_.red_mask = red;
    image_.green_mask = green;
    image_.blue_mask = blue;
  }

  XImage* get() { return &image_; }
  // image_.data points into this vector, so it must not be reallocated. Overwriting bytes or
  // assigning the same size keeps the buffer in place; growing it would leave the image with a
  // dangling pointer.
  std::vector<char>& data() { return data_; }
  // Takes a pixel value, not bytes: XPutPixel stores it in the image's byte order. The same value
  // thus reads back through XGetPixel in either order, while the bytes in data() differ.
  void put(int x, int y, unsigned long pixel) { XPutPixel(&image_, x, y, pixel); }

 private:
  std::vector<char> data_;
  // Value-initialised, so fields that the constructor does not set are zero or null when
  // XInitImage sees them.
  XImage image_{};
};

// Copies the pixels out, so the result can outlive a temporary RgbImage, and GoogleTest can
// compare and print it as a vector.
std::vector<uint8_t> Bytes(const RgbImage& image) {
  return std::vector<uint8_t>(image.pixels(), image.pixels() + image.byteCount());
}

// Leaving out the colours gives an empty map, in which every pixel value is past the end.
XPixelFormat Format(int visualClass, unsigned long red, unsigned long green, unsigned long blue,
                    std::vector<uint8_t> colours = {}) {
  XPixelFormat format;
  format.visualClass = visualClass;
  format.redMask = red;
  format.greenMask = green;
  format.blueMask = blue;
  format.colours = std::move(colours);
  return format;
}

const XPixelFormat kTrue555 = Format(XPixelFormat::kTrueColor, 0x7c00, 0x03e0, 0x001f);
const XPixelFormat kTrue101010 = Format(XPixelFormat::kTrueColor, 0x3ff00000, 0xffc00, 0x3ff);

// A made-up colour map of 256 entries: entry i is (i, 255 - i, 7i mod 256).
std::vector<uint8_t> MadeUpColourMap(size_t entries = 256) {
  std::vector<uint8_t> colours;
  for (size_t i = 0; i < entries; ++i) {
    colours.insert(colours.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                   static_cast<uint8_t>(7 * i)});
  }
  return colours;
}

const char* ConversionName(XConversion conversion) {
  return conversion == XConversion::kAuto ? "auto" : "XGetPixel only";
}

// For most-significant-first images the table reverses all four bytes of the pixel value before it
// cuts out the channels. At depth 24, 0x00123456 becomes 0x56341200, whose bits 16-23, 8-15 and
// 0-7 are 34, 12 and 00. At depth 32 the top byte takes part, so 0xaa123456 becomes 0x563412aa and
// blue is aa.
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
      // Two pixels with the value in the second: the first has to stay black, which also checks
      // the step from one pixel to the next.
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
  // Without a visual, the image's own masks (here 8-8-8, wider than these depths) are all there
  // is to go by.
  for (int depth : {1, 8, 15}) {
    SCOPED_TRACE(depth);
    // Depth 15 is stored in 16 bits. At depth 1 the eight pixels of a row fill exactly one byte.
    const int bpp = depth == 1 ? 1 : depth == 8 ? 8 : 16;
    HandMadeImage x(8, 3, depth, bpp, LSBFirst);
    // All bits are set so that zero output can only come from the missing rule, not from pixels
    // that happen to be zero.
    x.data().assign(x.data().size(), static_cast<char>(0xff));
    RgbImage image(x.get());
    EXPECT_EQ(image.width(), 8u);
    EXPECT_EQ(image.height(), 3u);
    EXPECT_EQ(Bytes(image), std::vector<uint8_t>(size_t{8} * 3 * 3, 0));
  }
}

// The depth is looked at before the visual: depths 16, 24 and 32 get the table even with a
// PseudoColor class or with no masks. Elsewhere the class picks between masks and colour map, and
// masks that break a condition give kNone.
TEST(XImageConvert, ConversionRuleFollowsDepthThenVisual) {
  const auto kPseudo = XPixelFormat::kPseudoColor;
  const auto kTrue = XPixelFormat::kTrueColor;
  const auto kDirect = XPixelFormat::kDirectColor;
  // How the refused masks fail: 0xfffff shares its low ten bits with 0x3ff; 0x02e0 has bits 5 to 7
  // and 9 but not 8; 0xf800 reaches bit 15, while depth 15 ends at bit 14. The masks at depth 40
  // are contiguous, disjoint and within the depth, yet are refused because the depth exceeds 32
  // bits.
  struct Case {
    const char* name;
    int depth;
    XPixelFormat format;
    XConversionRule rule;
  } cases[] = {
      {"depth 16 whatever the visual", 16, Format(kPseudo, 0, 0, 0), XConversionRule::kDepthTable},
      {"depth 24 with other masks", 24, Format(kTrue, 0xff, 0xff00, 0xff0000),
       XConversionRule::kDepthTable},
      {"depth 32", 32, Format(kDirect, 0, 0, 0), XConversionRule::kDepthTable},
      {"depth 15 TrueColor", 15, kTrue555, XConversionRule::kMasks},
      {"depth 30 TrueColor", 30, kTrue101010, XConversionRule::kMasks},
      {"depth 30 DirectColor, blue on top", 30, Format(kDirect, 0x3ff, 0xffc00, 0x3ff00000),
       XConversionRule::kMasks},
      {"depth 8 TrueColor 3-3-2", 8, Format(kTrue, 0xe0, 0x1c, 0x03), XConversionRule::kMasks},
      {"depth 8 PseudoColor", 8, Format(kPseudo, 0, 0, 0), XConversionRule::kColourMap},
      {"depth 8 StaticGray", 8, Format(XPixelFormat::kStaticGray, 0, 0, 0),
       XConversionRule::kColourMap},
      {"depth 8 GrayScale", 8, Format(XPixelFormat::kGrayScale, 0, 0, 0),
       XConversionRule::kColourMap},
      {"depth 8 StaticColor", 8, Format(XPixelFormat::kStaticColor, 0, 0, 0),
       XConversionRule::kColourMap},
      {"depth 4 PseudoColor", 4, Format(kPseudo, 0, 0, 0), XConversionRule::kColourMap},
      {"depth 30 masks overlap", 30, Format(kTrue, 0x3ff00000, 0xfffff, 0x3ff),
       XConversionRule::kNone},
      {"depth 15 mask not one run", 15, Format(kTrue, 0x7c00, 0x02e0, 0x001f),
       XConversionRule::kNone},
      {"depth 15 mask past the depth", 15, Format(kTrue, 0xf800, 0x03e0, 0x001f),
       XConversionRule::kNone},
      {"depth 30 without a blue mask", 30, Format(kTrue, 0x3ff00000, 0xffc00, 0),
       XConversionRule::kNone},
      {"depth 8 TrueColor without masks", 8, Format(kTrue, 0, 0, 0), XConversionRule::kNone},
      {"unknown visual class", 30, Format(9, 0x3ff00000, 0xffc00, 0x3ff), XConversionRule::kNone},
      {"depth past 32 bits", 40, Format(kTrue, 0xff00000000, 0xff0000, 0xff00),
       XConversionRule::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConversionRuleFor(c.depth, c.format), c.rule) << c.name;
  }
  EXPECT_STREQ(VisualClassName(XPixelFormat::kTrueColor), "TrueColor");
  EXPECT_STREQ(VisualClassName(XPixelFormat::kStaticGray), "StaticGray");
  EXPECT_STREQ(VisualClassName(XPixelFormat::kDirectColor), "DirectColor");
  EXPECT_STREQ(VisualClassName(9), "unknown class");
}

// A format that no rule covers gives zero bytes, also where the pixel data is full of ones and
// the image's own masks would fit.
TEST(XImageConvert, FormatsWithoutARuleGiveZeroBytes) {
  struct Case {
    const char* name;
    int depth, bitsPerPixel;
    XPixelFormat format;
  } cases[] = {
      {"masks overlap", 30, 32, Format(XPixelFormat::kTrueColor, 0x3ff00000, 0xfffff, 0x3ff)},
      {"unknown class", 15, 16, Format(7, 0x7c00, 0x03e0, 0x001f)},
      {"no masks", 15, 16, Format(XPixelFormat::kDirectColor, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    for (auto conversion : {XConversion::kAuto, XConversion::kGenericOnly}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << ConversionName(conversion));
      HandMadeImage x(5, 2, c.depth, c.bitsPerPixel, LSBFirst);
      // Where the format has no red mask, the image gets 0x7c00, which completes a valid 5-5-5
      // set. Black output then shows that the format passed in decides, not the masks of the
      // image.
      x.setMasks(c.format.redMask == 0 ? 0x7c00 : c.format.redMask, 0x03e0, 0x001f);
      x.data().assign(x.data().size(), static_cast<char>(0xff));
      EXPECT_FALSE(HasFastXImageConversion(x.get(), c.format));
      RgbImage image(x.get(), c.format, conversion);
      EXPECT_EQ(image.width(), 5u);
      EXPECT_EQ(Bytes(image), std::vector<uint8_t>(size_t{5} * 2 * 3, 0));
    }
  }
}

// Depth 15 (5-5-5) and depth 30 (10-10-10) by their masks: the pixel value, whatever the byte
// order it is stored in, gives the same colour. Narrow channels widen by repeating their high
// bits; 10-bit channels keep their top 8.
TEST(XImageConvert, MaskedDepthsGiveTheChannelsInEitherByteOrder) {
  // Worked values: 0x2d4b splits into 11, 10 and 11, which widen to 88 + 2 = 0x5a, 80 + 2 = 0x52
  // and 0x5a. At depth 30, 0x12345678 splits into 0x123, 0x115 and 0x278, and dropping the two
  // lowest bits of each leaves 48, 45 and 9e.
  struct Case {
    int depth;
    unsigned long pixel;
    std::vector<uint8_t> rgb;
  } cases[] = {
      {15, 0x0000, {0x00, 0x00, 0x00}},
      {15, 0x7c00, {0xff, 0x00, 0x00}},
      {15, 0x03e0, {0x00, 0xff, 0x00}},
      {15, 0x001f, {0x00, 0x00, 0xff}},
      {15, 0x7fff, {0xff, 0xff, 0xff}},
      {15, 0x0400, {0x08, 0x00, 0x00}},  // lowest bit of each channel
      {15, 0x0020, {0x00, 0x08, 0x00}},
      {15, 0x0001, {0x00, 0x00, 0x08}},
      {15, 0x4210, {0x84, 0x84, 0x84}},  // top bit of each channel: 16 -> 132
      {15, 0x2d4b, {0x5a, 0x52, 0x5a}},  // 11, 10, 11
      {15, 0x8000, {0x00, 0x00, 0x00}},  // the bit above the depth is not part of the pixel
      {30, 0x00000000, {0x00, 0x00, 0x00}},
      {30, 0x3ff00000, {0xff, 0x00, 0x00}},
      {30, 0x000ffc00, {0x00, 0xff, 0x00}},
      {30, 0x000003ff, {0x00, 0x00, 0xff}},
      {30, 0x3fffffff, {0xff, 0xff, 0xff}},
      {30, 0x00100401, {0x00, 0x00, 0x00}},  // lowest bits fall below the top 8
      {30, 0x00401004, {0x01, 0x01, 0x01}},  // lowest bits that are kept
      {30, 0x20080200, {0x80, 0x80, 0x80}},  // top bit of each channel
      {30, 0x12345678, {0x48, 0x45, 0x9e}},
      {30, 0xc0000000, {0x00, 0x00, 0x00}},  // the two bits above the depth
  };
  for (const Case& c : cases) {
    const bool fifteen = c.depth == 15;
    const XPixelFormat& format = fifteen ? kTrue555 : kTrue101010;
    for (int byteOrder : {LSBFirst, MSBFirst}) {
      for (auto conversion : {XConversion::kAuto, XConversion::kGenericOnly}) {
        SCOPED_TRACE(testing::Message()
                     << "depth " << c.depth << " pixel " << std::hex << c.pixel << " order "
                     << byteOrder << " " << ConversionName(conversion));
        // The tested pixel sits between two zero pixels, so a conversion that reads or writes
        // beyond its own pixel changes a neighbour's bytes.
        HandMadeImage x(3, 1, c.depth, fifteen ? 16 : 32, byteOrder);
        x.setMasks(format.redMask, format.greenMask, format.blueMask);
        x.put(1, 0, c.pixel);
        RgbImage image(x.get(), format, conversion);
        std::vector<uint8_t> expected = {0, 0, 0};
        expected.insert(expected.end(), c.rgb.begin(), c.rgb.end());
        expected.insert(expected.end(), {0, 0, 0});
        EXPECT_EQ(Bytes(image), expected);
        // The image's own masks are the visual's, so the format-less conversion agrees.
        EXPECT_EQ(Bytes(RgbImage(x.get(), conversion)), expected);
      }
    }
  }
}

TEST(XImageConvert, OtherMaskLayoutsWidenAndCutEveryChannel) {
  // Channels of 2, 3 and 4 bits repeat their bits until 8 are filled. In 3-3-2, 0xb5 splits into
  // 101, 101 and 01: 101 becomes 10110110 = b6 and 01 becomes 01010101 = 55. In 4-4-4 a digit is
  // doubled, so 0x1e7 gives 11, ee and 77. With 10-bit blue on top, red is the lowest bit alone
  // and falls away.
  struct Case {
    const char* name;
    int depth, bitsPerPixel;
    XPixelFormat format;
    unsigned long pixel;
    std::vector<uint8_t> rgb;
  } cases[] = {
      {"3-3-2 red", 8, 8, Format(XPixelFormat::kTrueColor, 0xe0, 0x1c, 0x03), 0xe0, {255, 0, 0}},
      {"3-3-2 mixed",
       8,
       8,
       Format(XPixelFormat::kTrueColor, 0xe0, 0x1c, 0x03),
       0xb5,
       {0xb6, 0xb6, 0x55}},  // 5, 5, 1
      {"3-3-2 white",
       8,
       8,
       Format(XPixelFormat::kTrueColor, 0xe0, 0x1c, 0x03),
       0xff,
       {255, 255, 255}},
      {"10-bit blue on top",
       30,
       32,
       Format(XPixelFormat::kDirectColor, 0x3ff, 0xffc00, 0x3ff00000),
       0x3ff00001,
       {0x00, 0x00, 0xff}},
      {"4-4-4 at depth 12",
       12,
       16,
       Format(XPixelFormat::kTrueColor, 0xf00, 0x0f0, 0x00f),
       0x1e7,
       {0x11, 0xee, 0x77}},
  };
  for (const Case& c : cases) {
    for (int byteOrder : {LSBFirst, MSBFirst}) {
      for (auto conversion : {XConversion::kAuto, XConversion::kGenericOnly}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << " order " << byteOrder << " " << ConversionName(conversion));
        HandMadeImage x(1, 1, c.depth, c.bitsPerPixel, byteOrder);
        x.setMasks(c.format.redMask, c.format.greenMask, c.format.blueMask);
        x.put(0, 0, c.pixel);
        EXPECT_EQ(Bytes(RgbImage(x.get(), c.format, conversion)), c.rgb);
      }
    }
  }
}

TEST(XImageConvert, ColourMappedPixelsTakeTheirColourFromTheMap) {
  // The map has 3 * entries bytes. With 16 entries, pixel 15 is the last one found and 16 is
  // already black. At depth 4, 0xf3 is cut to its low four bits, so it selects entry 3, which is
  // (3, 252, 21).
  struct Case {
    int visualClass;
    int depth;
    size_t entries;
    unsigned long pixel;
    std::vector<uint8_t> rgb;
  } cases[] = {
      {XPixelFormat::kPseudoColor, 8, 256, 0, {0, 255, 0}},
      {XPixelFormat::kPseudoColor, 8, 256, 1, {1, 254, 7}},
      {XPixelFormat::kPseudoColor, 8, 256, 200, {200, 55, 0x78}},
      {XPixelFormat::kPseudoColor, 8, 256, 255, {255, 0, 0xf9}},
      {XPixelFormat::kStaticColor, 8, 256, 17, {17, 238, 119}},
      {XPixelFormat::kGrayScale, 8, 256, 128, {128, 127, 0x80}},
      {XPixelFormat::kStaticGray, 8, 256, 64, {64, 191, 0xc0}},
      // Pixel values past the end of the map are black.
      {XPixelFormat::kPseudoColor, 8, 16, 15, {15, 240, 105}},
      {XPixelFormat::kPseudoColor, 8, 16, 16, {0, 0, 0}},
      {XPixelFormat::kPseudoColor, 8, 0, 3, {0, 0, 0}},
      // Fewer planes than bits per pixel: the bits above the depth are not part of the pixel.
      {XPixelFormat::kPseudoColor, 4, 16, 0xf3, {3, 252, 21}},
  };
  for (const Case& c : cases) {
    for (auto conversion : {XConversion::kAuto, XConversion::kGenericOnly}) {
      SCOPED_TRACE(testing::Message()
                   << VisualClassName(c.visualClass) << " depth " << c.depth << " entries "
                   << c.entries << " pixel " << c.pixel << " " << ConversionName(conversion));
      const XPixelFormat format = Format(c.visualClass, 0, 0, 0, MadeUpColourMap(c.entries));
      HandMadeImage x(2, 2, c.depth, 8, LSBFirst);
      // Without masks in the image or the format, the colours can come only from the map.
      x.setMasks(0, 0, 0);
      // XPutPixel would drop the bits above the depth; the server's data may have them.
      x.data()[3] = static_cast<char>(c.pixel);
      const std::vector<uint8_t> black = {0, 255, 0};  // entry 0
      std::vector<uint8_t> expected;
      // The three pixels before the tested one have the value 0 and so take entry 0 of the map,
      // (0, 255, 0). With an empty map even entry 0 is past the end, which makes these nine bytes
      // zero instead.
      for (int i = 0; i < 3; ++i) expected.insert(expected.end(), black.begin(), black.end());
      if (c.entries == 0) expected.assign(9, 0);
      expected.insert(expected.end(), c.rgb.begin(), c.rgb.end());
      EXPECT_EQ(Bytes(RgbImage(x.get(), format, conversion)), expected);
    }
  }
}

// The blank digest is that of an all-white picture, so white is FF FF FF at every depth.
TEST(XImageConvert, WhiteIsWhiteAtEveryDepth) {
  std::vector<uint8_t> colours = MadeUpColourMap();
  constexpr size_t kWhitePixel = 1;
  // Makes entry 1 white. A colour-mapped image has no fixed white value: it is whichever entry
  // holds FF FF FF, so the depth 8 case fills its image with pixel value 1, not with all ones.
  colours[3 * kWhitePixel] = colours[3 * kWhitePixel + 1] = colours[3 * kWhitePixel + 2] = 0xff;
  struct Case {
    int depth, bitsPerPixel;
    XPixelFormat format;
    unsigned long white;
  } cases[] = {
      {24, 32, Format(XPixelFormat::kTrueColor, 0xff0000, 0xff00, 0xff), 0xffffff},
      {32, 32, Format(XPixelFormat::kTrueColor, 0xff0000, 0xff00, 0xff), 0xffffffff},
      {16, 16, Format(XPixelFormat::kTrueColor, 0xf800, 0x07e0, 0x001f), 0xffff},
      {15, 16, kTrue555, 0x7fff},
      {30, 32, kTrue101010, 0x3fffffff},
      {8, 8, Format(XPixelFormat::kPseudoColor, 0, 0, 0, colours), 1},
  };
  for (const Case& c : cases) {
    for (int byteOrder : {LSBFirst, MSBFirst}) {
      for (auto conversion : {XConversion::kAuto, XConversion::kGenericOnly}) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " order " << byteOrder << " "
                                        << ConversionName(conversion));
        HandMadeImage x(5, 3, c.depth, c.bitsPerPixel, byteOrder);
        x.setMasks(c.format.redMask, c.format.greenMask, c.format.blueMask);
        for (int y = 0; y < 3; ++y) {
          for (int col = 0; col < 5; ++col) x.put(col, y, c.white);
        }
        std::vector<uint8_t> expected = Bytes(RgbImage(5, 3, 255));
        // The value 0x00ffffff has a zero top byte, and reversing it gives 0xffffff00, so the zero
        // lands in blue. At depth 32 the white value has all 32 bits set and reads the same in
        // both orders.
        if (c.depth == 24 && byteOrder == MSBFirst) {
          // The one exception, kept because known digests depend on it: the depth-24 table
          // leaves blue 0 in most-significant-first images.
          for (size_t i = 2; i < expected.size(); i += 3) expected[i] = 0;
        }
        EXPECT_EQ(Bytes(RgbImage(x.get(), c.format, conversion)), expected);
      }
    }
  }
}

TEST(XImageConvert, FastLoopsMatchXGetPixelOnRandomPixels) {
  struct Layout {
    int depth, bitsPerPixel, byteOrder;
  } layouts[] = {{24, 32, LSBFirst}, {24, 32, MSBFirst}, {32, 32, LSBFirst},
                 {32, 32, MSBFirst}, {16, 16, LSBFirst}, {16, 16, MSBFirst}};
  // The fixed seed makes every run use the same pixels, so a failure can be repeated.
  std::mt19937 random(1234);
  for (const Layout& l : layouts) {
    // Widths around the four pixels that the 32-bit loop converts at a time.
    for (int width : {37, 1, 3, 4, 8}) {
      // 12 bytes of padding are as long as three 32-bit pixels. They are filled with random bytes
      // too, so a loop that runs on past the end of a row takes in wrong pixels.
      for (int padding : {0, 12}) {
        SCOPED_TRACE(testing::Message()
                     << "depth " << l.depth << " bpp " << l.bitsPerPixel << " order " << l.byteOrder
                     << " width " << width << " padding " << padding);
        HandMadeImage x(width, 19, l.depth, l.bitsPerPixel, l.byteOrder, padding);
        for (char& byte : x.data()) byte = static_cast<char>(random());
        // Without a fast layout, kAuto would also go through XGetPixel and the comparison below
        // would hold without testing a fast loop. The same check guards the next test.
        ASSERT_TRUE(RgbImage::HasFastConversion(x.get()));
        RgbImage fast(x.get(), RgbImage::XConversion::kAuto);
        RgbImage generic(x.get(), RgbImage::XConversion::kGenericOnly);
        ASSERT_EQ(fast.byteCount(), static_cast<size_t>(width) * 19 * 3);
        EXPECT_EQ(Bytes(fast), Bytes(generic));
      }
    }
  }
}

// The fast loops of depths 30, 15 and the colour map against the mask and colour-map conversion
// through XGetPixel, on random pixels (the bits above the depth included).
TEST(XImageConvert, FastLoopsOfOtherDepthsMatchXGetPixelOnRandomPixels) {
  // The map of 100 entries leaves random pixel values from 100 to 255 past its end, so the fast
  // loop has to turn them black as well. At depth 4 the random upper four bits of a byte have to
  // be dropped before the lookup.
  struct Layout {
    int depth, bitsPerPixel, byteOrder;
    XPixelFormat format;
  } layouts[] = {
      {30, 32, LSBFirst, kTrue101010},
      {30, 32, MSBFirst, kTrue101010},
      {15, 16, LSBFirst, kTrue555},
      {15, 16, MSBFirst, kTrue555},
      {8, 8, LSBFirst, Format(XPixelFormat::kPseudoColor, 0, 0, 0, MadeUpColourMap())},
      {8, 8, MSBFirst, Format(XPixelFormat::kStaticGray, 0, 0, 0, MadeUpColourMap(100))},
      {4, 8, LSBFirst, Format(XPixelFormat::kPseudoColor, 0, 0, 0, MadeUpColourMap(16))},
  };
  std::mt19937 random(4321);
  for (const Layout& l : layouts) {
    // Odd widths, and those around the four pixels that the 32-bit loop converts at a time.
    for (int width : {37, 1, 3, 4, 5, 8, 333}) {
      // A padding of 6 puts 32-bit rows at offsets that are not multiples of 4: with width 1 a row
      // takes 10 bytes, so the second starts at byte 10. The fast loop must cope with such row
      // starts.
      for (int padding : {0, 6}) {
        SCOPED_TRACE(testing::Message()
                     << "depth " << l.depth << " bpp " << l.bitsPerPixel << " order " << l.byteOrder
                     << " width " << width << " padding " << padding);
        HandMadeImage x(width, 7, l.depth, l.bitsPerPixel, l.byteOrder, padding);
        x.setMasks(l.format.redMask, l.format.greenMask, l.format.blueMask);
        for (char& byte : x.data()) byte = static_cast<char>(random());
        ASSERT_TRUE(HasFastXImageConversion(x.get(), l.format));
        RgbImage fast(x.get(), l.format, XConversion::kAuto);
        RgbImage generic(x.get(), l.format, XConversion::kGenericOnly);
        ASSERT_EQ(fast.byteCount(), static_cast<size_t>(width) * 7 * 3);
        EXPECT_EQ(Bytes(fast), Bytes(generic));
      }
    }
  }
}

TEST(XImageConvert, UnusualLayoutsTakeTheGenericPath) {
  // Three bytes per pixel is a valid ZPixmap layout outside the fast ones, so it has to convert
  // correctly through XGetPixel.
  HandMadeImage packed(4, 2, 24, 24, LSBFirst);
  EXPECT_FALSE(RgbImage::HasFastConversion(packed.get()));
  packed.put(3, 1, 0x123456);
  RgbImage image(packed.get());
  // Pixel (3, 1) is number 1 * 4 + 3 = 7 in the packed output, so its colour is at bytes 21 to 23.
  EXPECT_EQ(std::vector<uint8_t>(image.pixels() + 21, image.pixels() + 24),
            std::vector<uint8_t>({0x12, 0x34, 0x56}));

  // The usual depth and size with red and blue exchanged: the masks alone must rule out the fast
  // loop.
  HandMadeImage bgr(4, 2, 24, 32, LSBFirst);
  bgr.get()->red_mask = 0xff;
  bgr.get()->blue_mask = 0xff0000;
  EXPECT_FALSE(RgbImage::HasFastConversion(bgr.get()));
  HandMadeImage narrowRows(4, 2, 24, 32, LSBFirst);
  // Four 32-bit pixels need 16 bytes, so a line of 8 cannot hold a row. Only the layout check is
  // asked here; the image is not converted.
  narrowRows.get()->bytes_per_line = 8;
  EXPECT_FALSE(RgbImage::HasFastConversion(narrowRows.get()));
}

// A grab converts band after band into a picture made before its pixels; the result is the
// whole image's conversion, whatever the buffer held before.
TEST(XImageConvert, BandsConvertIntoAPendingPictureAsTheWholeImage) {
  std::mt19937 random(77);
  struct Layout {
    int depth, bitsPerPixel;
    bool withFormat;
    XPixelFormat format;
  } layouts[] = {
      {24, 32, false, {}},
      {16, 16, false, {}},
      {30, 32, true, kTrue101010},
      {15, 16, true, kTrue555},
      {8, 8, true, Format(XPixelFormat::kPseudoColor, 0, 0, 0, MadeUpColourMap())},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.depth);
    HandMadeImage x(13, 10, l.depth, l.bitsPerPixel, LSBFirst, 4);
    if (l.withFormat) x.setMasks(l.format.redMask, l.format.greenMask, l.format.blueMask);
    for (char& byte : x.data()) byte = static_cast<char>(random());
    // Layouts without a format of their own use the one derived from the image. The overloads
    // without a format argument must then give the same bytes, which the next check confirms.
    const XPixelFormat format = l.withFormat ? l.format : XPixelFormat::OfImage(x.get());
    RgbImage whole(x.get(), format);
    if (!l.withFormat) {
      EXPECT_EQ(Bytes(RgbImage(x.get())), Bytes(whole));
    }

    // The buffer is filled with 0xee rather than zeros so that bytes left unconverted stand out in
    // the final comparison. No row counts as ready until a band has been converted.
    RgbImage pending(13, 10, std::vector<uint8_t>(size_t{13} * 10 * 3, 0xee));
    EXPECT_EQ(pending.rows().ready(), 0u);
    for (int row = 0; row < 10; row += 4) {
      // A shallow copy: the band shares the pixels of the whole image and differs only in height
      // and start address. Bands start at rows 0, 4 and 8, and the last has min(4, 10 - 8) = 2
      // rows. The start has to be reckoned in bytes_per_line, since rows carry 4 bytes of padding.
      XImage band = *x.get();
      band.height = std::min(4, 10 - row);
      band.data = x.get()->data + static_cast<ptrdiff_t>(row) * x.get()->bytes_per_line;
      if (l.withFormat) {
        ASSERT_TRUE(pending.convertRows(&band, static_cast<uint64_t>(row), format));
      } else {
        ASSERT_TRUE(pending.convertRows(&band, static_cast<uint64_t>(row)));
      }
    }
    EXPECT_EQ(Bytes(pending), Bytes(whole));

    // A band that is too wide or runs past the bottom is refused and writes nothing.
    HandMadeImage wide(14, 1, l.depth, l.bitsPerPixel, LSBFirst);
    EXPECT_FALSE(pending.convertRows(wide.get(), 0));
    EXPECT_FALSE(pending.convertRows(wide.get(), 0, format));
    XImage tail = *x.get();
    // Two rows starting at row 9 would need row 10, but the last row is 9. The band's data is that
    // of rows 0 and 1, so even a partial write into row 9 would show in the comparison that
    // follows.
    tail.height = 2;
    EXPECT_FALSE(pending.convertRows(&tail, 9));
    EXPECT_FALSE(pending.convertRows(&tail, 9, format));
    EXPECT_EQ(Bytes(pending), Bytes(whole));
  }
}

}  // namespace
