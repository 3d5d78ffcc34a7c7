#include "screenshot/rgb_image.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "screenshot/png_writer.h"

namespace {

// Widens a 5- or 6-bit channel to 8 bits by repeating its high bits, so that full scale stays
// full scale (31 -> 255, 63 -> 255) and 0 stays 0.
inline uint8_t Expand5(uint32_t v) { return static_cast<uint8_t>(v * 8 + v / 4); }
inline uint8_t Expand6(uint32_t v) { return static_cast<uint8_t>(v * 4 + v / 16); }

inline void Put565(uint32_t q, uint8_t* out) {
  out[0] = Expand5((q >> 11) & 0x1f);
  out[1] = Expand6((q >> 5) & 0x3f);
  out[2] = Expand5(q & 0x1f);
}

// The word-wise conversion reads and writes memory in the host's byte order, little-endian on
// the machines the launcher runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the fast conversion needs little-endian");

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Memory bytes b0 b1 b2 b3 of a 32-bit pixel read as a word, turned into the word whose memory
// bytes are b2 b1 b0 0 (red, green, blue in picture order).
inline uint32_t RgbOf(uint32_t pixel) { return __builtin_bswap32(pixel) >> 8; }

// Whether a picture of this size can be made: its byte count fits in 64 bits and in a vector.
bool SizeFits(uint64_t width, uint64_t height) {
  uint64_t count = 0;
  return !__builtin_mul_overflow(width, height, &count) &&
         !__builtin_mul_overflow(count, 3, &count) && count <= std::vector<uint8_t>().max_size();
}

bool HasPixels(const XImage* image) {
  return image != nullptr && image->width > 0 && image->height > 0;
}

}  // namespace

RgbImage::RgbImage(uint64_t width, uint64_t height, uint8_t fill)
    : width_(SizeFits(width, height) ? width : 0),
      height_(SizeFits(width, height) ? height : 0),
      rows_(height_, height_) {
  pixels_.assign(width_ * height_ * 3, fill);
}

RgbImage::RgbImage(const XImage* image, XConversion conversion)
    : width_(HasPixels(image) ? static_cast<uint64_t>(image->width) : 0),
      height_(HasPixels(image) ? static_cast<uint64_t>(image->height) : 0),
      rows_(height_, height_) {
  pixels_.resize(width_ * height_ * 3);
  if (HasPixels(image)) convertRows(image, 0, conversion);
}

RgbImage::RgbImage(uint64_t width, uint64_t height, std::vector<uint8_t>&& buffer)
    : pixels_(std::move(buffer)),
      width_(SizeFits(width, height) ? width : 0),
      height_(SizeFits(width, height) ? height : 0),
      rows_(height_, 0) {
  // Every byte is written by the conversion of its row before the row is published.
  pixels_.resize(width_ * height_ * 3);
}

RgbImage::~RgbImage() {
  // The pixels go first, then the encoding made from them.
  std::vector<uint8_t>().swap(pixels_);
  png_.reset();
}

void RgbImage::setPngEncoding(std::unique_ptr<PngWriter> png) { png_ = std::move(png); }

std::vector<uint8_t> RgbImage::takePixels() { return std::move(pixels_); }

bool RgbImage::HasFastConversion(const XImage* image) {
  if (image == nullptr || image->format != ZPixmap || image->data == nullptr) return false;
  if (image->byte_order != LSBFirst && image->byte_order != MSBFirst) return false;
  if (image->width <= 0 || image->height <= 0) return false;
  const int64_t rowBytes = static_cast<int64_t>(image->width) * (image->bits_per_pixel / 8);
  if (image->bytes_per_line < rowBytes) return false;
  if (image->bits_per_pixel == 32 && (image->depth == 24 || image->depth == 32)) {
    return image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
  }
  if (image->bits_per_pixel == 16 && image->depth == 16) {
    return image->red_mask == 0xf800 && image->green_mask == 0x07e0 && image->blue_mask == 0x001f;
  }
  return false;
}

bool RgbImage::convertRows(const XImage* band, uint64_t firstRow, XConversion conversion) {
  if (!HasPixels(band)) return false;
  if (static_cast<uint64_t>(band->width) != width_ || firstRow > height_ ||
      static_cast<uint64_t>(band->height) > height_ - firstRow) {
    return false;
  }
  uint8_t* out = pixels_.data() + firstRow * rowBytes();
  if (band->data == nullptr) {
    // Nothing to convert; the rows are defined as zero.
    std::fill(out, out + static_cast<size_t>(band->height) * rowBytes(), 0);
  } else if (conversion == XConversion::kAuto && HasFastConversion(band)) {
    convertFast(band, out);
  } else {
    convertGeneric(band, out);
  }
  return true;
}

// The conversion by pixel value, read back in terms of memory bytes b0 b1 b2 b3 of one pixel:
//  - 32 bpp: XGetPixel assembles the value in the image's byte order and masks it to the
//    depth; the byte reversal for most-significant-first images then puts red, green, blue at
//    b2, b1, b0 for both orders, except that at depth 24 the masked-off b0 of a
//    most-significant-first image leaves blue 0.
//  - 16 bpp: the value after the exchange for most-significant-first images is b0 | b1 << 8
//    for both orders.
void RgbImage::convertFast(const XImage* band, uint8_t* out) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(band->data);
  const size_t stride = static_cast<size_t>(band->bytes_per_line);
  const size_t width = static_cast<size_t>(width_);
  const size_t rows = static_cast<size_t>(band->height);
  if (band->bits_per_pixel == 32) {
    const uint8_t blueMask = (band->byte_order == MSBFirst && band->depth != 32) ? 0 : 0xff;
    const uint32_t keep = 0xffffu | uint32_t{blueMask} << 16;
    for (size_t y = 0; y < rows; ++y) {
      const uint8_t* src = data + y * stride;
      size_t x = 0;
      // Four pixels at a time, as three whole words: compilers turn the byte-wise loop below
      // into slow byte stores.
      for (; x + 4 <= width; x += 4, src += 16, out += 12) {
        const uint32_t q0 = RgbOf(Load32(src)) & keep;
        const uint32_t q1 = RgbOf(Load32(src + 4)) & keep;
        const uint32_t q2 = RgbOf(Load32(src + 8)) & keep;
        const uint32_t q3 = RgbOf(Load32(src + 12)) & keep;
        Store32(out, q0 | q1 << 24);
        Store32(out + 4, q1 >> 8 | q2 << 16);
        Store32(out + 8, q2 >> 16 | q3 << 8);
      }
      for (; x < width; ++x, src += 4, out += 3) {
        out[0] = src[2];
        out[1] = src[1];
        out[2] = src[0] & blueMask;
      }
    }
  } else {
    for (size_t y = 0; y < rows; ++y) {
      const uint8_t* src = data + y * stride;
      for (size_t x = 0; x < width; ++x, src += 2, out += 3) {
        Put565(static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8, out);
      }
    }
  }
}

void RgbImage::convertGeneric(const XImage* band, uint8_t* out) {
  const bool lsbFirst = band->byte_order == LSBFirst;
  const int depth = band->depth;
  if (depth != 16 && depth != 24 && depth != 32) {
    // No conversion for this depth: the rows are all zero.
    std::fill(out, out + static_cast<size_t>(band->height) * rowBytes(), 0);
    return;
  }
  // XGetPixel takes a non-const image but only reads it.
  XImage* source = const_cast<XImage*>(band);
  for (int y = 0; y < band->height; ++y) {
    for (int x = 0; x < band->width; ++x, out += 3) {
      const uint32_t p = static_cast<uint32_t>(XGetPixel(source, x, y));
      if (depth == 16) {
        uint32_t q = p & 0xffff;
        if (!lsbFirst) q = ((q & 0xff) << 8) | (q >> 8);
        Put565(q, out);
      } else {
        const uint32_t v = lsbFirst ? p : __builtin_bswap32(p);
        out[0] = static_cast<uint8_t>(v >> 16);
        out[1] = static_cast<uint8_t>(v >> 8);
        out[2] = static_cast<uint8_t>(v);
      }
    }
  }
}
