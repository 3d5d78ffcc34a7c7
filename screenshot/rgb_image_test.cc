#include "screenshot/rgb_image.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> Bytes(const RgbImage& image) {
  return std::vector<uint8_t>(image.pixels(), image.pixels() + image.byteCount());
}

TEST(RgbImage, FillGivesWidthTimesHeightTimesThreeBytesOfTheFill) {
  struct Case {
    uint64_t width, height;
    uint8_t fill;
  } cases[] = {{2, 1, 255}, {1, 1, 0}, {3, 7, 0x5a}, {0, 5, 1}, {5, 0, 1}, {1920, 1080, 255}};
  for (const Case& c : cases) {
    RgbImage image(c.width, c.height, c.fill);
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    ASSERT_EQ(image.byteCount(), c.width * c.height * 3);
    EXPECT_EQ(Bytes(image), std::vector<uint8_t>(image.byteCount(), c.fill));
    EXPECT_EQ(image.pngEncoding(), nullptr);
  }
  RgbImage white(2, 1, 255);
  EXPECT_EQ(Bytes(white), std::vector<uint8_t>({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
}

TEST(RgbImage, FillSizeOverflowingSixtyFourBitsGivesEmptyPicture) {
  RgbImage image(uint64_t{1} << 62, 4, 0);
  EXPECT_EQ(image.byteCount(), 0u);
  EXPECT_EQ(image.width(), 0u);
  EXPECT_EQ(image.height(), 0u);
}

}  // namespace
