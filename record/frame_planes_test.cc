/*
 * Checks FramePlanes against pictures whose right answer can be worked out separately: which
 * blocks an update reports as changed, what the planes show once turned back into RGB, and whether
 * updating a rectangle gives the same planes as updating the whole picture. FramePlanes keeps
 * state between calls, so the tests first feed it a full picture and then judge later updates
 * against that one. Pictures are packed RGB built by small helpers, and random content uses fixed
 * seeds so that a failure repeats. The last test pins Psnr, which the conversion test relies on.
 */
#include "record/frame_planes.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace {

std::vector<uint8_t> Solid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  return rgb;
}

// Changes the green byte alone, so |value| must differ from the green already there for the pixel
// to count as changed. There is no bounds check: x and y must lie inside the picture.
void SetPixel(std::vector<uint8_t>* rgb, int width, int x, int y, uint8_t value) {
  (*rgb)[(static_cast<size_t>(y) * width + x) * 3 + 1] = value;
}

// Pixels changed in a picture, and the blocks that must be found changed (column, row).
struct ChangeCase {
  const char* name;
  int width;
  int height;
  std::vector<std::pair<int, int>> pixels;
  // Each block is listed once, in any order, because the length of the list is also the expected
  // count.
  std::vector<std::pair<int, int>> blocks;
};

TEST(FramePlanesTest, FindsExactlyTheBlocksWhosePixelsChanged) {
  const std::vector<ChangeCase> cases = {
      {"nothing", 64, 48, {}, {}},
      {"first pixel", 64, 48, {{0, 0}}, {{0, 0}}},
      {"last pixel of a block", 64, 48, {{15, 15}}, {{0, 0}}},
      {"first pixel of the next block", 64, 48, {{16, 16}}, {{1, 1}}},
      {"two blocks of one row", 64, 48, {{3, 40}, {63, 47}}, {{0, 2}, {3, 2}}},
      {"partial blocks at the edges", 50, 34, {{49, 33}, {48, 0}}, {{3, 2}, {3, 0}}},
      {"one pixel wide", 1, 17, {{0, 16}}, {{0, 1}}},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FramePlanes planes(c.width, c.height);
    std::vector<uint8_t> picture = Solid(c.width, c.height, 10, 20, 30);
    // With no earlier picture to compare with, the first update counts every block, the partial
    // ones at the edges included.
    EXPECT_EQ(planes.update(picture.data()), planes.blockColumns() * planes.blockRows());
    EXPECT_EQ(planes.update(picture.data()), 0) << "the same picture again";
    for (const auto& pixel : c.pixels) SetPixel(&picture, c.width, pixel.first, pixel.second, 99);
    EXPECT_EQ(planes.update(picture.data()), static_cast<int>(c.blocks.size()));
    std::vector<uint8_t> expected(planes.changedBlocks().size(), 0);
    for (const auto& block : c.blocks) {
      // The map is row by row: with 4 columns, block (3, 2) is entry 2 * 4 + 3 = 11. Comparing
      // whole maps also catches blocks marked without cause.
      expected[static_cast<size_t>(block.second) * planes.blockColumns() + block.first] = 1;
    }
    EXPECT_EQ(planes.changedBlocks(), expected);
  }
}

TEST(FramePlanesTest, PlanesShowThePictureAfterEveryUpdate) {
  // Colours on whole 2x2 cells convert back within the rounding of studio-range YUV; after
  // partial updates the planes must show the newest picture everywhere.
  const int width = 70;
  // Neither side is a multiple of 16, so the last blocks are 6 pixels wide and 6 high; both are
  // even, so every 2x2 cell is complete.
  const int height = 38;
  std::mt19937 random(7);
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 3);
  FramePlanes planes(width, height);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // A few random rectangles of random colour, on even coordinates.
    for (int n = 0; n < 3; ++n) {
      // At most 34 * 2 = 68, which leaves room for at least one cell before the right edge at 70.
      const int x0 = static_cast<int>(random() % (width / 2)) * 2;
      const int y0 = static_cast<int>(random() % (height / 2)) * 2;
      const int x1 = std::min(width, x0 + 2 * static_cast<int>(1 + random() % 10));
      const int y1 = std::min(height, y0 + 2 * static_cast<int>(1 + random() % 10));
      const uint8_t colour[3] = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                 static_cast<uint8_t>(random())};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          for (int k = 0; k < 3; ++k)
            picture[(static_cast<size_t>(y) * width + x) * 3 + k] = colour[k];
        }
      }
    }
    planes.update(picture.data());
    const std::vector<uint8_t> back = PlanesToRgb(planes);
    int worst = 0;
    for (size_t i = 0; i < back.size(); ++i) {
      worst = std::max(worst, std::abs(static_cast<int>(back[i]) - static_cast<int>(picture[i])));
    }
    EXPECT_LE(worst, 4);
    // Tighter on average than the limit above: 40 dB allows a mean squared error of about 6.5,
    // while errors of 4 everywhere would give 16.
    EXPECT_GE(Psnr(back.data(), picture.data(), picture.size()), 40.0);
  }
}

TEST(FramePlanesTest, AnAreaUpdateEqualsAWholeUpdateOfThePictureItMakes) {
  // Patches at the corners, across block edges, one pixel, the whole picture.
  struct Patch {
    const char* name;
    int x, y, w, h;
  };
  const int width = 70;
  const int height = 38;
  const Patch patches[] = {{"top left", 0, 0, 5, 3},
                           {"across blocks", 14, 13, 20, 9},
                           {"one pixel", 69, 37, 1, 1},
                           {"bottom row", 0, 37, 70, 1},
                           {"whole", 0, 0, width, height}};
  std::mt19937 random(11);
  std::vector<uint8_t> picture = Solid(width, height, 50, 100, 150);
  FramePlanes byArea(width, height);
  FramePlanes whole(width, height);
  // Both start from the same full picture, since a patch leaves the rest of the planes as they
  // were.
  byArea.update(picture.data());
  whole.update(picture.data());
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    std::vector<uint8_t> patch(static_cast<size_t>(p.w) * p.h * 3);
    // Noise differs inside a 2x2 cell, so patches with odd edges, such as the 5x3 one, must blend
    // their chroma with pixels kept from before.
    for (uint8_t& value : patch) value = static_cast<uint8_t>(random());
    for (int row = 0; row < p.h; ++row) {
      std::copy(patch.begin() + static_cast<std::ptrdiff_t>(row) * p.w * 3,
                patch.begin() + static_cast<std::ptrdiff_t>(row + 1) * p.w * 3,
                picture.begin() + (static_cast<std::ptrdiff_t>(p.y + row) * width + p.x) * 3);
    }
    EXPECT_EQ(byArea.updateArea(patch.data(), p.x, p.y, p.w, p.h), whole.update(picture.data()));
    EXPECT_EQ(byArea.changedBlocks(), whole.changedBlocks());
    // The size of one chroma plane. The comparison below runs from the start of Y to the end of V
    // in one go, which needs the planes to lie in one buffer with V last.
    const size_t chroma = static_cast<size_t>(byArea.chromaWidth()) * byArea.chromaHeight();
    EXPECT_TRUE(std::equal(byArea.yuv(), byArea.v() + chroma, whole.yuv()));
    // The same patch again changes nothing.
    EXPECT_EQ(byArea.updateArea(patch.data(), p.x, p.y, p.w, p.h), 0);
  }
  // A patch that does not fit is refused whole.
  std::vector<uint8_t> patch(size_t{4} * 4 * 3, 7);
  // Columns 68 to 71 pass the width of 70, even though the first two would fit.
  EXPECT_EQ(byArea.updateArea(patch.data(), 68, 0, 4, 4), 0);
  EXPECT_EQ(std::count(byArea.changedBlocks().begin(), byArea.changedBlocks().end(), 1), 0);
}

TEST(FramePlanesTest, PsnrOfKnownDifferences) {
  const std::vector<uint8_t> a(300, 100);
  std::vector<uint8_t> b = a;
  // Equal pictures have no error to divide by, so a finite 99 stands for a perfect match.
  EXPECT_EQ(Psnr(a.data(), b.data(), a.size()), 99);
  for (uint8_t& value : b) value = 101;  // every byte off by one: 20 log10(255)
  EXPECT_NEAR(Psnr(a.data(), b.data(), a.size()), 48.13, 0.01);
  // One error of 100 among 299 of 1 gives a mean square of 10299 / 300 = 34.3, or about 32.8 dB.
  b[0] = 0;
  EXPECT_LT(Psnr(a.data(), b.data(), a.size()), 40.0);
  EXPECT_EQ(Psnr(a.data(), b.data(), 0), 0);
}

}  // namespace
