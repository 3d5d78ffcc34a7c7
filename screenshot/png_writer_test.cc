#include "screenshot/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "screenshot/rgb_image.h"
#include "testing/png_checks.h"

namespace {

bool LoggedLine(const std::string& line) {
  Logger* logger = Logger::instance();
  for (uint32_t i = 0, n = logger->getMessageCount(); i < n; ++i) {
    if (logger->getMessage(i) == line) return true;
  }
  return false;
}

TEST(PngWriter, EncodesExactPixelsAsEightBitRgbWithLevelByMode) {
  // FLEVEL of the zlib header in the first IDAT: 0 for level 1, 2 for zlib's default, 3 for 9.
  struct Case {
    int32_t mode;
    int flevel;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {7, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::unique_ptr<RgbImage> image = RandomPicture(37, 23, 99);
    PngWriter writer(*image);
    ASSERT_TRUE(writer.write(c.mode));
    ASSERT_NE(writer.output(), nullptr);

    std::vector<PngChunk> chunks;
    ASSERT_TRUE(ParsePngChunks(writer.output(), writer.size(), &chunks));
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    ASSERT_EQ(chunks.front().length, 13u);
    const uint8_t* ihdr = chunks.front().data;
    EXPECT_EQ(BigEndian32(ihdr), 37u);
    EXPECT_EQ(BigEndian32(ihdr + 4), 23u);
    EXPECT_EQ(ihdr[8], 8);                   // bit depth
    EXPECT_EQ(ihdr[9], PNG_COLOR_TYPE_RGB);  // colour type
    EXPECT_EQ(ihdr[12], 0);                  // no interlace
    for (const PngChunk& chunk : chunks) {
      EXPECT_TRUE(chunk.type == "IHDR" || chunk.type == "IDAT" || chunk.type == "IEND")
          << chunk.type;
    }
    ASSERT_EQ(chunks[1].type, "IDAT");
    ASSERT_GE(chunks[1].length, 2u);
    EXPECT_EQ(chunks[1].data[1] >> 6, c.flevel);

    uint32_t width = 0, height = 0;
    std::vector<uint8_t> decoded;
    std::string error;
    ASSERT_TRUE(DecodePng(writer.output(), writer.size(), &width, &height, &decoded, &error))
        << error;
    EXPECT_EQ(width, 37u);
    EXPECT_EQ(height, 23u);
    EXPECT_EQ(decoded, std::vector<uint8_t>(image->pixels(), image->pixels() + image->byteCount()));
  }
}

TEST(PngWriter, CompressPngHandsOutThePicturesOwnEncoding) {
  std::unique_ptr<RgbImage> image = RandomPicture(640, 480, 7);
  const uint8_t* data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(CompressPng(image.get(), &data, &size));
  ASSERT_NE(image->pngEncoding(), nullptr);
  EXPECT_EQ(data, image->pngEncoding()->output());
  EXPECT_EQ(size, image->pngEncoding()->size());
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> decoded;
  std::string error;
  ASSERT_TRUE(DecodePng(data, size, &width, &height, &decoded, &error)) << error;
  EXPECT_EQ(decoded, std::vector<uint8_t>(image->pixels(), image->pixels() + image->byteCount()));
}

TEST(PngWriter, EmptyPictureFailsWithWarning) {
  struct Case {
    uint64_t width, height;
  } cases[] = {{0, 0}, {0, 5}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    Logger::instance()->clearMessages();
    RgbImage image(c.width, c.height, 255);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(&image);
    size_t size = 123;
    EXPECT_FALSE(CompressPng(&image, &data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_NE(image.pngEncoding(), nullptr);
    EXPECT_TRUE(LoggedLine("[WARNING] Ouch! Error in libpng!"));
  }
}

TEST(PngWriter, AppendKeepsBytesInOrder) {
  RgbImage image(1, 1, 0);
  PngWriter writer(image);
  EXPECT_EQ(writer.output(), nullptr);
  EXPECT_EQ(writer.size(), 0u);
  EXPECT_EQ(writer.capacity(), 0u);

  const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint8_t five[5] = {10, 11, 12, 13, 14};
  writer.append(ten, 10);
  writer.append(five, 5);
  writer.append(five, 0);
  EXPECT_EQ(writer.size(), 15u);
  EXPECT_GE(writer.capacity(), 15u);
  std::vector<uint8_t> expected(15);
  for (int i = 0; i < 15; ++i) expected[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(std::vector<uint8_t>(writer.output(), writer.output() + writer.size()), expected);
}

TEST(PngWriter, AppendGrowsGeometrically) {
  RgbImage image(1, 1, 0);
  PngWriter writer(image);
  std::set<uint64_t> capacities;
  for (int i = 0; i < 1 << 20; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i * 7);
    writer.append(&byte, 1);
    capacities.insert(writer.capacity());
  }
  EXPECT_EQ(writer.size(), uint64_t{1} << 20);
  // Growing to the exact total would reallocate on every call.
  EXPECT_LE(capacities.size(), 32u);
  for (int i = 0; i < 1 << 20; i += 4099) {
    ASSERT_EQ(writer.output()[i], static_cast<uint8_t>(i * 7));
  }
}

// The encoder writes the rows of a picture that is still being filled as they become final, and
// the file is byte for byte the one of the complete picture. A grab abandoned half-way ends the
// encoding without libpng's warning and without waiting for rows that never come.
TEST(PngWriter, EncodesRowsAsTheyArriveAndStopsWhenAbandoned) {
  std::unique_ptr<RgbImage> whole = RandomPicture(333, 211, 9);
  const uint8_t* wholeData = nullptr;
  size_t wholeSize = 0;
  ASSERT_TRUE(CompressPng(whole.get(), &wholeData, &wholeSize));
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "complete");
    Logger::instance()->clearMessages();
    RgbImage pending(333, 211, std::vector<uint8_t>());
    std::thread producer([&] {
      for (uint64_t row = 0; row < 211; row += 64) {
        if (abandon && row == 128) {
          pending.rows().abandon();
          return;
        }
        const uint64_t end = std::min<uint64_t>(row + 64, 211);
        std::memcpy(pending.mutablePixels() + row * pending.rowBytes(),
                    whole->pixels() + row * whole->rowBytes(), (end - row) * whole->rowBytes());
        usleep(1000);
        pending.rows().publish(end);
      }
    });
    const uint8_t* data = nullptr;
    size_t size = 0;
    const bool encoded = CompressPng(&pending, &data, &size);
    producer.join();
    EXPECT_EQ(encoded, !abandon);
    if (abandon) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(Logger::instance()->getMessageCount(), 0u);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(data, data + size),
                std::vector<uint8_t>(wholeData, wholeData + wholeSize));
    }
  }
}

}  // namespace
