#include "screenshot/parallel_png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "screenshot/png_writer.h"
#include "screenshot/rgb_image.h"
#include "testing/png_checks.h"
#include "testing/small_text_page.h"

namespace {

// Smooth areas, edges and repeated rows, where every filter has something to predict.
std::unique_ptr<RgbImage> StructuredPicture(uint64_t width, uint64_t height, uint32_t seed) {
  auto image = std::make_unique<RgbImage>(width, height, 0);
  std::mt19937 random(seed);
  uint8_t* p = image->mutablePixels();
  for (uint64_t y = 0; y < height; ++y) {
    const uint64_t kind = (y / 5) % 4;
    for (uint64_t x = 0; x < width; ++x, p += 3) {
      switch (kind) {
        case 0:  // gradient
          p[0] = static_cast<uint8_t>(x * 3 + y);
          p[1] = static_cast<uint8_t>(x + 2 * y);
          p[2] = static_cast<uint8_t>(x * y);
          break;
        case 1:  // copy of the row above, where there is one
          if (y > 0) {
            std::memcpy(p, p - image->rowBytes(), 3);
          } else {
            p[0] = p[1] = p[2] = 7;
          }
          break;
        case 2:  // text-like: white with dark specks
          p[0] = p[1] = p[2] = (random() % 9 == 0) ? 20 : 255;
          break;
        default:  // noise
          p[0] = static_cast<uint8_t>(random());
          p[1] = static_cast<uint8_t>(random());
          p[2] = static_cast<uint8_t>(random());
          break;
      }
    }
  }
  return image;
}

// Encodes |image| and checks that libpng decodes the file to exactly its pixels, and that the
// file is IHDR (8-bit RGB, not interlaced), IDAT chunks and IEND. Returns the file.
std::vector<uint8_t> EncodeAndCheck(ParallelPngEncoder* encoder, const RgbImage& image) {
  PngWriter out(image);
  std::string error;
  EXPECT_TRUE(encoder->encode(image, &out, &error)) << error;
  std::vector<uint8_t> file(out.output(), out.output() + out.size());

  std::vector<PngChunk> chunks;
  EXPECT_TRUE(ParsePngChunks(file.data(), file.size(), &chunks));
  EXPECT_GE(chunks.size(), 3u);
  if (chunks.size() >= 3) {
    EXPECT_EQ("IHDR", chunks.front().type);
    EXPECT_EQ(13u, chunks.front().length);
    EXPECT_EQ(image.width(), BigEndian32(chunks.front().data));
    EXPECT_EQ(image.height(), BigEndian32(chunks.front().data + 4));
    EXPECT_EQ(8, chunks.front().data[8]);   // bit depth
    EXPECT_EQ(2, chunks.front().data[9]);   // RGB
    EXPECT_EQ(0, chunks.front().data[12]);  // not interlaced
    EXPECT_EQ("IEND", chunks.back().type);
    EXPECT_EQ(0u, chunks.back().length);
    for (size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ("IDAT", chunks[i].type) << i;
  }

  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
  EXPECT_TRUE(DecodePng(file.data(), file.size(), &width, &height, &pixels, &error)) << error;
  EXPECT_EQ(image.width(), width);
  EXPECT_EQ(image.height(), height);
  EXPECT_TRUE(pixels.size() == image.byteCount() &&
              std::memcmp(pixels.data(), image.pixels(), pixels.size()) == 0)
      << "decoded pixels differ from the picture";
  return file;
}

// The zlib stream of a PNG file: its IDAT data joined.
std::vector<uint8_t> ZlibStream(const std::vector<uint8_t>& file) {
  std::vector<PngChunk> chunks;
  EXPECT_TRUE(ParsePngChunks(file.data(), file.size(), &chunks));
  std::vector<uint8_t> stream;
  for (const PngChunk& chunk : chunks) {
    if (chunk.type == "IDAT") stream.insert(stream.end(), chunk.data, chunk.data + chunk.length);
  }
  return stream;
}

// Inflates a zlib stream with zlib's own checks (header and Adler-32); the result code of the
// last inflate() call, Z_STREAM_END for a whole, valid stream.
int Inflate(const std::vector<uint8_t>& stream, std::vector<uint8_t>* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Z_MEM_ERROR;
  out->resize(stream.size() * 4 + 1024);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int result = Z_OK;
  size_t used = 0;
  do {
    if (used == out->size()) out->resize(out->size() * 2);
    z.next_out = out->data() + used;
    z.avail_out = static_cast<uInt>(out->size() - used);
    result = inflate(&z, Z_NO_FLUSH);
    used = out->size() - z.avail_out;
  } while (result == Z_OK);
  out->resize(used);
  inflateEnd(&z);
  return result;
}

struct Shape {
  uint64_t width;
  uint64_t height;
};

TEST(ParallelPngTest, DecodesToThePixelsAtEverySizeThreadCountAndBand) {
  const Shape shapes[] = {{1, 1},  {1, 7},  {1, 1080},  {3, 1},    {3, 7},    {3, 1080},
                          {37, 1}, {37, 7}, {37, 1080}, {1920, 1}, {1920, 7}, {1920, 1080}};
  const int threadCounts[] = {1, 2, 8};
  const uint64_t bandRows[] = {0, 1, 3, 64, 5000};  // 0: chosen by the encoder
  uint32_t seed = 1;
  for (const Shape& shape : shapes) {
    const auto noise = RandomPicture(shape.width, shape.height, seed++);
    const auto structured = StructuredPicture(shape.width, shape.height, seed++);
    for (int threads : threadCounts) {
      for (uint64_t rows : bandRows) {
        SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << ", " << threads
                                        << " threads, bands of " << rows << " rows");
        ParallelPngEncoder encoder(threads, rows);
        EXPECT_EQ(threads, encoder.threads());
        EncodeAndCheck(&encoder, *noise);
        EncodeAndCheck(&encoder, *structured);
      }
    }
  }
}

TEST(ParallelPngTest, EveryFilterDecodesToThePixels) {
  const auto noise = RandomPicture(37, 40, 11);
  const auto structured = StructuredPicture(101, 40, 12);
  for (int filter = 0; filter <= 4; ++filter) {
    SCOPED_TRACE(testing::Message() << "filter " << filter);
    ParallelPngEncoder encoder(2, 9);
    encoder.forceFilterForTest(filter);
    for (const RgbImage* image : {noise.get(), structured.get()}) {
      const std::vector<uint8_t> file = EncodeAndCheck(&encoder, *image);
      // Every row of the filtered data starts with the forced filter's byte.
      std::vector<uint8_t> filtered;
      ASSERT_EQ(Z_STREAM_END, Inflate(ZlibStream(file), &filtered));
      const size_t line = image->rowBytes() + 1;
      ASSERT_EQ(line * image->height(), filtered.size());
      for (uint64_t row = 0; row < image->height(); ++row) {
        EXPECT_EQ(filter, filtered[row * line]) << "row " << row;
      }
    }
  }
}

TEST(ParallelPngTest, ZlibStreamPassesInflateWithItsChecksumAndAWrongChecksumFails) {
  ParallelPngEncoder encoder(8, 16);
  const auto image = StructuredPicture(200, 150, 5);
  const std::vector<uint8_t> stream = ZlibStream(EncodeAndCheck(&encoder, *image));
  ASSERT_GE(stream.size(), 6u);
  // A level-1 stream with a 32 KiB window.
  EXPECT_EQ(0x78, stream[0]);
  EXPECT_EQ(0x01, stream[1]);
  std::vector<uint8_t> filtered;
  EXPECT_EQ(Z_STREAM_END, Inflate(stream, &filtered));
  EXPECT_EQ((image->rowBytes() + 1) * image->height(), filtered.size());

  // The joined Adler-32 is what zlib computes over the whole: any other value is refused.
  std::vector<uint8_t> broken = stream;
  broken.back() ^= 1;
  EXPECT_EQ(Z_DATA_ERROR, Inflate(broken, &filtered));
}

TEST(ParallelPngTest, OneEncoderServesPicturesOfChangingSizes) {
  ParallelPngEncoder encoder(4, 10);
  const Shape shapes[] = {{300, 200}, {5, 3}, {640, 480}, {1, 1}, {300, 200}};
  uint32_t seed = 40;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height);
    EncodeAndCheck(&encoder, *RandomPicture(shape.width, shape.height, seed++));
    EncodeAndCheck(&encoder, *StructuredPicture(shape.width, shape.height, seed++));
  }
}

// The reference encoder's file of |picture| (CompressPng on a copy, which then owns it).
std::vector<uint8_t> ReferencePng(const RgbImage& picture) {
  auto copy = std::make_unique<RgbImage>(picture.width(), picture.height(), 0);
  std::memcpy(copy->mutablePixels(), picture.pixels(), picture.byteCount());
  const uint8_t* data = nullptr;
  size_t size = 0;
  EXPECT_TRUE(CompressPng(copy.get(), &data, &size));
  return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size);
}

// The filter byte of every row of a PNG file of |picture|.
std::vector<uint8_t> RowFilters(const std::vector<uint8_t>& file, const RgbImage& picture) {
  std::vector<uint8_t> filtered;
  EXPECT_EQ(Z_STREAM_END, Inflate(ZlibStream(file), &filtered));
  const size_t line = picture.rowBytes() + 1;
  std::vector<uint8_t> filters;
  for (size_t at = 0; at < filtered.size(); at += line) filters.push_back(filtered[at]);
  EXPECT_EQ(picture.height(), filters.size());
  return filters;
}

// The left |width| pixels of every row of |picture|.
std::unique_ptr<RgbImage> LeftPart(const RgbImage& picture, uint64_t width) {
  auto part = std::make_unique<RgbImage>(width, picture.height(), 0);
  for (uint64_t row = 0; row < picture.height(); ++row) {
    std::memcpy(part->mutablePixels() + row * part->rowBytes(),
                picture.pixels() + row * picture.rowBytes(), part->rowBytes());
  }
  return part;
}

// Small text with thin lines is where one filter for a whole band loses most: the table's
// 1-pixel rules and the lines of text follow each other every few rows, and one filter chosen
// on a few rows of a band fits the others badly (1.24 times the reference's size on the drawn
// page). Narrow pictures are where bands of a few deflate windows each lose most: 1.5 times at
// 37 pixels wide with bands of 64 rows.
TEST(ParallelPngTest, PagesAndPhotoDecodeExactlyAndStayWithinATenthOfTheReferenceSize) {
  struct Case {
    std::string name;
    std::unique_ptr<RgbImage> picture;
  };
  std::vector<Case> cases;
  std::string loadError;
  cases.push_back(
      {"text_page.png", LoadPng(std::string(RUVEX_BENCH_DATA_DIR) + "/text_page.png", &loadError)});
  cases.push_back(
      {"photo.png", LoadPng(std::string(RUVEX_BENCH_DATA_DIR) + "/photo.png", &loadError)});
  cases.push_back({"small text page", SmallTextPage(1920, 1080)});
  ASSERT_NE(nullptr, cases[0].picture) << loadError;
  ASSERT_NE(nullptr, cases[1].picture) << loadError;
  const RgbImage& textPage = *cases[0].picture;
  const RgbImage& smallTextPage = *cases[2].picture;
  for (uint64_t width : {16, 37, 100, 200, 320, 640}) {
    const std::string suffix = ", left " + std::to_string(width) + " pixels";
    cases.push_back({"text_page.png" + suffix, LeftPart(textPage, width)});
    cases.push_back({"small text page" + suffix, LeftPart(smallTextPage, width)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(nullptr, c.picture);
    const std::vector<uint8_t> reference = ReferencePng(*c.picture);
    ASSERT_FALSE(reference.empty());
    // The size depends on the bands, not on the threads that encode them.
    for (int threads : {1, ParallelPngEncoder::DefaultThreadCount()}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      ParallelPngEncoder encoder(threads);
      const std::vector<uint8_t> file = EncodeAndCheck(&encoder, *c.picture);
      EXPECT_LE(static_cast<double>(file.size()), 1.10 * static_cast<double>(reference.size()))
          << file.size() << " bytes against " << reference.size();
    }
  }
}

// Every row is filtered with the filter that libpng's adaptive filtering picks for it, the
// one whose bytes have the smallest sum of magnitudes, whatever the band it falls in.
TEST(ParallelPngTest, ChoosesTheFilterOfEveryRowAsTheReferenceEncoderDoes) {
  struct Case {
    std::string name;
    std::unique_ptr<RgbImage> picture;
  };
  std::vector<Case> cases;
  cases.push_back({"small text page", SmallTextPage(1920, 1080)});
  cases.push_back({"top of the small text page", SmallTextPage(1920, 200)});
  cases.push_back({"narrow small text page", SmallTextPage(37, 300)});
  cases.push_back({"structured", StructuredPicture(640, 480, 21)});
  cases.push_back({"noise", RandomPicture(101, 50, 22)});
  // libpng leaves out the filters that look left for a picture one pixel wide; this encoder
  // tries all five there too. Two pixels are enough for both to try all.
  cases.push_back({"two columns", StructuredPicture(2, 40, 23)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> expected = RowFilters(ReferencePng(*c.picture), *c.picture);
    // Filters other than one are in use, or the case would show nothing.
    EXPECT_GT(std::set<uint8_t>(expected.begin(), expected.end()).size(), 1u);
    for (uint64_t bandRows : {uint64_t{1}, uint64_t{7}, ParallelPngEncoder::kDefaultBandRows}) {
      SCOPED_TRACE(testing::Message() << "bands of " << bandRows << " rows");
      ParallelPngEncoder encoder(3, bandRows);
      const std::vector<uint8_t> filters =
          RowFilters(EncodeAndCheck(&encoder, *c.picture), *c.picture);
      ASSERT_EQ(expected.size(), filters.size());
      size_t differing = 0;
      for (size_t row = 0; row < filters.size(); ++row) {
        if (filters[row] != expected[row]) ++differing;
      }
      EXPECT_EQ(0u, differing) << "of " << filters.size() << " rows";
    }
  }
}

TEST(ParallelPngTest, PicturesWithoutPixelsFailAsTheReferenceEncoderDoes) {
  Logger logger(FINEST, false);
  const Shape shapes[] = {{0, 0}, {0, 5}, {5, 0}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height);
    RgbImage image(shape.width, shape.height, 0);
    ParallelPngEncoder encoder(2);
    PngWriter out(image);
    std::string error;
    EXPECT_FALSE(encoder.encode(image, &out, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(0u, out.size());

    // Through the entry point, the same warning as CompressPng's, held for the caller to log.
    DeferredLog log;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
    size_t size = 1;
    EXPECT_FALSE(CompressPngParallel(&image, &encoder, &data, &size, &log));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0u, size);
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(WARNING, log.lines()[0].level);
    EXPECT_EQ("Ouch! Error in libpng!", log.lines()[0].text);
    // Held back, not logged: the encoder may run where logging is not allowed.
    EXPECT_EQ(0u, logger.getMessageCount());
    // The caller logs the held lines in their place.
    log.flush();
    ASSERT_EQ(1u, logger.getMessageCount());
    EXPECT_EQ("[WARNING] Ouch! Error in libpng!", logger.getMessage(0));
    EXPECT_TRUE(log.empty());
    logger.clearMessages();
  }
}

TEST(ParallelPngTest, ZlibFailureFallsBackToTheReferenceEncoderWithAWarning) {
  Logger logger(FINEST, false);
  auto picture = StructuredPicture(64, 48, 3);
  ParallelPngEncoder encoder(2, 8);
  encoder.failNextEncodeForTest();
  DeferredLog log;
  const uint8_t* data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(CompressPngParallel(picture.get(), &encoder, &data, &size, &log));
  ASSERT_EQ(1u, log.lines().size());
  EXPECT_EQ(WARNING, log.lines()[0].level);
  EXPECT_EQ("Parallel PNG encoding failed (deflate failed (test)), encoding on one thread",
            log.lines()[0].text);
  EXPECT_EQ(0u, logger.getMessageCount());

  // The file is the reference encoder's, byte for byte.
  auto copy = std::make_unique<RgbImage>(64, 48, 0);
  std::memcpy(copy->mutablePixels(), picture->pixels(), picture->byteCount());
  const uint8_t* reference = nullptr;
  size_t referenceSize = 0;
  ASSERT_TRUE(CompressPng(copy.get(), &reference, &referenceSize));
  EXPECT_EQ(std::vector<uint8_t>(reference, reference + referenceSize),
            std::vector<uint8_t>(data, data + size));
}

TEST(ParallelPngTest, FollowsRowsAsTheyArriveAndGivesUpOnAnAbandonedGrab) {
  const auto source = StructuredPicture(333, 250, 77);
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "completed");
    RgbImage picture(source->width(), source->height(), std::vector<uint8_t>());
    ParallelPngEncoder encoder(3, 16);
    std::thread producer([&] {
      const size_t rowBytes = source->rowBytes();
      for (uint64_t row = 0; row < source->height(); row += 7) {
        const uint64_t end = std::min<uint64_t>(row + 7, source->height());
        if (abandon && row >= 100) {
          picture.rows().abandon();
          return;
        }
        std::memcpy(picture.mutablePixels() + row * rowBytes, source->pixels() + row * rowBytes,
                    (end - row) * rowBytes);
        picture.rows().publish(end);
        std::this_thread::yield();
      }
    });
    DeferredLog log;
    const uint8_t* data = nullptr;
    size_t size = 0;
    const bool encoded = CompressPngParallel(&picture, &encoder, &data, &size, &log);
    producer.join();
    EXPECT_TRUE(log.empty());
    if (abandon) {
      EXPECT_FALSE(encoded);
      EXPECT_EQ(nullptr, data);
    } else {
      ASSERT_TRUE(encoded);
      uint32_t width = 0;
      uint32_t height = 0;
      std::vector<uint8_t> pixels;
      std::string error;
      ASSERT_TRUE(DecodePng(data, size, &width, &height, &pixels, &error)) << error;
      EXPECT_TRUE(pixels.size() == source->byteCount() &&
                  std::memcmp(pixels.data(), source->pixels(), pixels.size()) == 0);
    }
  }
}

TEST(ParallelPngTest, DefaultThreadCountLeavesACoreAndStaysWithinTheCap) {
  const int threads = ParallelPngEncoder::DefaultThreadCount();
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, ParallelPngEncoder::kMaxThreads);
  if (cores > 1) {
    EXPECT_LE(threads, static_cast<int>(cores) - 1);
  }
  // Counted among the cores this process may use: under taskset -c 0-2, two threads.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
  EXPECT_EQ(std::max(1, std::min(ParallelPngEncoder::kMaxThreads, CPU_COUNT(&allowed) - 1)),
            threads);
  // Counts outside the range are brought into it.
  EXPECT_EQ(1, ParallelPngEncoder(0).threads());
  EXPECT_EQ(ParallelPngEncoder::kMaxThreads, ParallelPngEncoder(64).threads());
}

TEST(ParallelPngTest, UsesOnlyTheThreadsTheTimeGoalAsksFor) {
  ParallelPngEncoder encoder(8, 16);
  EXPECT_EQ(8, encoder.threadsForNext());  // nothing known yet
  const auto picture = RandomPicture(640, 480, 9);
  EncodeAndCheck(&encoder, *picture);
  ASSERT_GT(encoder.lastWorkMs(), 0);
  // Goals as a share of the last encoding's work, which each encoding measures anew.
  struct Case {
    double goalShare;
    int threads;
  } cases[] = {
      {0, 8},        // no goal: the whole pool
      {100, 1},      // a goal far beyond the work: one thread
      {0.01, 8},     // far below: the whole pool and no more
      {1 / 2.5, 3},  // between: the work divided by the goal, rounded up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "goal " << c.goalShare << " of the work");
    encoder.setTimeGoalMs(c.goalShare * encoder.lastWorkMs());
    EXPECT_EQ(c.threads, encoder.threadsForNext());
    // Whatever the number of threads, the same pixels.
    EncodeAndCheck(&encoder, *picture);
  }
}

}  // namespace
