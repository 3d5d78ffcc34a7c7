#include "record/frame_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

uint8_t LumaOf(int r, int g, int b) {
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
uint8_t BlueDifferenceOf(int r, int g, int b) {
  return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
uint8_t RedDifferenceOf(int r, int g, int b) {
  return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}
uint8_t Clamp(int value) { return static_cast<uint8_t>(std::min(255, std::max(0, value))); }

}  // namespace

FramePlanes::FramePlanes(int width, int height)
    : width_(std::max(1, width)),
      height_(std::max(1, height)),
      blockColumns_((width_ + kBlock - 1) / kBlock),
      blockRows_((height_ + kBlock - 1) / kBlock),
      previous_(static_cast<size_t>(width_) * height_ * 3, 0),
      changed_(static_cast<size_t>(blockColumns_) * blockRows_, 0) {
  const size_t luma = static_cast<size_t>(width_) * height_;
  const size_t chroma = static_cast<size_t>(chromaWidth()) * chromaHeight();
  yuv_.assign(luma + 2 * chroma, 128);
  std::fill(yuv_.begin(), yuv_.begin() + static_cast<std::ptrdiff_t>(luma), LumaOf(0, 0, 0));
}

int FramePlanes::takeLine(const uint8_t* line, int x, int y, size_t bytes) {
  uint8_t* stored = previous_.data() + (static_cast<size_t>(y) * width_ + x) * 3;
  // Most lines of a screen are unchanged: one comparison of the whole line settles them.
  if (std::memcmp(line, stored, bytes) == 0) return 0;
  uint8_t* marks = changed_.data() + static_cast<size_t>(y / kBlock) * blockColumns_;
  const int end = x + static_cast<int>(bytes / 3);
  int count = 0;
  for (int column = x / kBlock; column * kBlock < end; ++column) {
    if (marks[column] != 0) continue;
    const int from = std::max(x, column * kBlock);
    const int to = std::min(end, (column + 1) * kBlock);
    const size_t offset = static_cast<size_t>(from - x) * 3;
    if (std::memcmp(line + offset, stored + offset, static_cast<size_t>(to - from) * 3) != 0) {
      marks[column] = 1;
      ++count;
    }
  }
  std::memcpy(stored, line, bytes);
  return count;
}

void FramePlanes::convertBlock(int column, int row) {
  const uint8_t* rgb = previous_.data();
  const size_t rowBytes = static_cast<size_t>(width_) * 3;
  const int x0 = column * kBlock;
  const int y0 = row * kBlock;
  const int x1 = std::min(width_, x0 + kBlock);
  const int y1 = std::min(height_, y0 + kBlock);
  uint8_t* yPlane = yuv_.data();
  uint8_t* uPlane = yPlane + static_cast<size_t>(width_) * height_;
  uint8_t* vPlane = uPlane + static_cast<size_t>(chromaWidth()) * chromaHeight();
  for (int y = y0; y < y1; y += 2) {
    const int yNext = std::min(y + 1, height_ - 1);
    const uint8_t* top = rgb + static_cast<size_t>(y) * rowBytes;
    const uint8_t* bottom = rgb + static_cast<size_t>(yNext) * rowBytes;
    for (int x = x0; x < x1; x += 2) {
      const int xNext = std::min(x + 1, width_ - 1);
      const auto left = static_cast<ptrdiff_t>(x) * 3;
      const auto right = static_cast<ptrdiff_t>(xNext) * 3;
      const uint8_t* p[4] = {top + left, top + right, bottom + left, bottom + right};
      yPlane[static_cast<size_t>(y) * width_ + x] = LumaOf(p[0][0], p[0][1], p[0][2]);
      yPlane[static_cast<size_t>(y) * width_ + xNext] = LumaOf(p[1][0], p[1][1], p[1][2]);
      yPlane[static_cast<size_t>(yNext) * width_ + x] = LumaOf(p[2][0], p[2][1], p[2][2]);
      yPlane[static_cast<size_t>(yNext) * width_ + xNext] = LumaOf(p[3][0], p[3][1], p[3][2]);
      const int r = (p[0][0] + p[1][0] + p[2][0] + p[3][0] + 2) / 4;
      const int g = (p[0][1] + p[1][1] + p[2][1] + p[3][1] + 2) / 4;
      const int b = (p[0][2] + p[1][2] + p[2][2] + p[3][2] + 2) / 4;
      const size_t c = static_cast<size_t>(y / 2) * chromaWidth() + x / 2;
      uPlane[c] = BlueDifferenceOf(r, g, b);
      vPlane[c] = RedDifferenceOf(r, g, b);
    }
  }
}

void FramePlanes::convertMarked() {
  for (int row = 0; row < blockRows_; ++row) {
    const uint8_t* marks = changed_.data() + static_cast<size_t>(row) * blockColumns_;
    for (int column = 0; column < blockColumns_; ++column) {
      if (marks[column] != 0) convertBlock(column, row);
    }
  }
}

int FramePlanes::update(const uint8_t* rgb, bool all) {
  std::fill(changed_.begin(), changed_.end(), 0);
  const size_t rowBytes = static_cast<size_t>(width_) * 3;
  int count = 0;
  for (int y = 0; y < height_; ++y) count += takeLine(rgb + y * rowBytes, 0, y, rowBytes);
  if (all) {
    std::fill(changed_.begin(), changed_.end(), 1);
    count = blockColumns_ * blockRows_;
  }
  convertMarked();
  return count;
}

int FramePlanes::updateArea(const uint8_t* patch, int x, int y, int width, int height) {
  std::fill(changed_.begin(), changed_.end(), 0);
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > width_ || y + height > height_) {
    return 0;
  }
  const size_t patchRowBytes = static_cast<size_t>(width) * 3;
  int count = 0;
  for (int row = 0; row < height; ++row) {
    count += takeLine(patch + row * patchRowBytes, x, y + row, patchRowBytes);
  }
  convertMarked();
  return count;
}

std::vector<uint8_t> PlanesToRgb(const FramePlanes& planes) {
  const int width = planes.width();
  const int height = planes.height();
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t c = static_cast<size_t>(y / 2) * planes.chromaWidth() + x / 2;
      const int luma = 298 * (planes.y()[static_cast<size_t>(y) * width + x] - 16);
      const int u = planes.u()[c] - 128;
      const int v = planes.v()[c] - 128;
      uint8_t* out = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
      out[0] = Clamp((luma + 409 * v + 128) >> 8);
      out[1] = Clamp((luma - 100 * u - 208 * v + 128) >> 8);
      out[2] = Clamp((luma + 516 * u + 128) >> 8);
    }
  }
  return rgb;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t bytes) {
  if (bytes == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(bytes) / sum);
}
