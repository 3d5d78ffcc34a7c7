#include "screenshot/rgb_image.h"

#include <X11/Xlib.h>

#include <utility>

#include "screenshot/png_writer.h"

namespace {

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
    : RgbImage(image, XPixelFormat::OfImage(image), conversion) {}

RgbImage::RgbImage(const XImage* image, const XPixelFormat& format, XConversion conversion)
    : width_(HasPixels(image) ? static_cast<uint64_t>(image->width) : 0),
      height_(HasPixels(image) ? static_cast<uint64_t>(image->height) : 0),
      rows_(height_, height_) {
  pixels_.resize(width_ * height_ * 3);
  if (HasPixels(image)) convertRows(image, 0, format, conversion);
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

bool RgbImage::HasFastConversion(const XImage* image) { return HasFastXImageConversion(image); }

bool RgbImage::convertRows(const XImage* band, uint64_t firstRow, XConversion conversion) {
  return convertRows(band, firstRow, XPixelFormat::OfImage(band), conversion);
}

bool RgbImage::convertRows(const XImage* band, uint64_t firstRow, const XPixelFormat& format,
                           XConversion conversion) {
  if (!HasPixels(band)) return false;
  if (static_cast<uint64_t>(band->width) != width_ || firstRow > height_ ||
      static_cast<uint64_t>(band->height) > height_ - firstRow) {
    return false;
  }
  ConvertXImage(band, format, conversion, pixels_.data() + firstRow * rowBytes());
  return true;
}
