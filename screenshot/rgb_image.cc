#include "screenshot/rgb_image.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

}  // namespace

RgbImage::RgbImage(uint64_t width, uint64_t height, uint8_t fill) : width_(0), height_(0) {
  uint64_t count = 0;
  if (__builtin_mul_overflow(width, height, &count) || __builtin_mul_overflow(count, 3, &count) ||
      count > pixels_.max_size()) {
    return;
  }
  width_ = width;
  height_ = height;
  pixels_.assign(count, fill);
}

RgbImage::RgbImage(const XImage* image, XConversion conversion) : width_(0), height_(0) {
  if (image == nullptr || image->width <= 0 || image->height <= 0) return;
  width_ = static_cast<uint64_t>(image->width);
  height_ = static_cast<uint64_t>(image->height);
  // Cleared, so that a depth without a conversion yields a defined all-zero picture.
  pixels_.assign(width_ * height_ * 3, 0);
  if (image->data == nullptr) return;
  if (conversion == XConversion::kAuto && HasFastConversion(image)) {
    convertFast(image);
  } else {
    convertGeneric(image);
  }
}

RgbImage::~RgbImage() {
  // The pixels go first, then the encoding made from them.
  std::vector<uint8_t>().swap(pixels_);
  png_.reset();
}

void RgbImage::setPngEncoding(std::unique_ptr<PngWriter> png) { png_ = std::move(png); }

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

// The conversion by pixel value, read back in terms of memory bytes b0 b1 b2 b3 of one pixel:
//  - 32 bpp: XGetPixel assembles the value in the image's byte order and masks it to the
//    depth; the byte reversal for most-significant-first images then puts red, green, blue at
//    b2, b1, b0 for both orders, except that at depth 24 the masked-off b0 of a
//    most-significant-first image leaves blue 0.
//  - 16 bpp: the value after the exchange for most-significant-first images is b0 | b1 << 8
//    for both orders.
void RgbImage::convertFast(const XImage* image) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(image->data);
  const size_t stride = static_cast<size_t>(image->bytes_per_line);
  const size_t width = static_cast<size_t>(width_);
  uint8_t* out = pixels_.data();
  if (image->bits_per_pixel == 32) {
    const uint8_t blueMask = (image->byte_order == MSBFirst && image->depth != 32) ? 0 : 0xff;
    for (uint64_t y = 0; y < height_; ++y) {
      const uint8_t* src = data + y * stride;
      for (size_t x = 0; x < width; ++x, src += 4, out += 3) {
        out[0] = src[2];
        out[1] = src[1];
        out[2] = src[0] & blueMask;
      }
    }
  } else {
    for (uint64_t y = 0; y < height_; ++y) {
      const uint8_t* src = data + y * stride;
      for (size_t x = 0; x < width; ++x, src += 2, out += 3) {
        Put565(static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8, out);
      }
    }
  }
}

void RgbImage::convertGeneric(const XImage* image) {
  const bool lsbFirst = image->byte_order == LSBFirst;
  const int depth = image->depth;
  if (depth != 16 && depth != 24 && depth != 32) return;  // stays all zero
  // XGetPixel takes a non-const image but only reads it.
  XImage* source = const_cast<XImage*>(image);
  uint8_t* out = pixels_.data();
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x, out += 3) {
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

bool CompressPng(RgbImage* image, const uint8_t** data, size_t* size) {
  *data = nullptr;
  *size = 0;
  image->setPngEncoding(std::make_unique<PngWriter>(*image));
  PngWriter* png = image->pngEncoding();
  if (!png->write(0)) return false;
  *data = png->output();
  *size = static_cast<size_t>(png->size());
  return true;
}
