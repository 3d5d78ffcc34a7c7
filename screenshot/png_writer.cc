#include "screenshot/png_writer.h"

#include <png.h>

#include <cstring>

#include "logging/logger.h"
#include "screenshot/deferred_log.h"
#include "screenshot/rgb_image.h"

namespace {

void WriteToWriter(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngWriter*>(png_get_io_ptr(png))->append(data, length);
}

// The output is memory; there is nothing to flush.
void FlushWriter(png_structp png) { (void)png_get_io_ptr(png); }

png_uint_32 ClampSide(uint64_t side) {
  return side > PNG_UINT_31_MAX ? PNG_UINT_31_MAX + 1 : static_cast<png_uint_32>(side);
}

}  // namespace

PngWriter::PngWriter(const RgbImage& image) : image_(image) {}

PngWriter::~PngWriter() = default;

void PngWriter::append(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  const size_t needed = static_cast<size_t>(size_) + count;
  if (needed > output_.size()) {
    // Doubling keeps the copying linear in the final size; growing to the exact total on every
    // call would copy the whole file again for each of libpng's small writes.
    size_t grown = output_.size() * 2;
    output_.resize(grown > needed ? grown : needed);
  }
  std::memcpy(output_.data() + size_, bytes, count);
  size_ = needed;
}

void PngWriter::reserve(size_t capacity) {
  if (capacity > output_.size()) output_.resize(capacity);
}

bool PngWriter::write(int32_t mode) { return write(mode, nullptr); }

bool PngWriter::write(int32_t mode, DeferredLog* log) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }

  // libpng reports errors by longjmp back here: nothing between this point and the libpng calls
  // below needs destruction, and the log line is made only after the jump.
  if (setjmp(png_jmpbuf(png))) {
    if (log != nullptr) {
      log->add(WARNING, "Ouch! Error in libpng!");
    } else {
      Logger::instance()->log(WARNING, "Ouch! Error in libpng!");
    }
    png_destroy_write_struct(&png, &info);
    return false;
  }

  // A side beyond PNG's 31-bit limit is passed as one past it, which IHDR rejects, rather than
  // truncated to a wrong size.
  const png_uint_32 width = ClampSide(image_.width());
  const png_uint_32 height = ClampSide(image_.height());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  switch (mode) {
    case 0:
      png_set_compression_level(png, 1);
      break;
    case 1:
      png_set_compression_level(png, -1);
      break;
    case 2:
      png_set_compression_level(png, 9);
      break;
    default:
      break;
  }
  png_set_compression_strategy(png, 0);
  png_set_write_fn(png, this, WriteToWriter, FlushWriter);
  png_write_info(png, info);
  const uint8_t* pixels = image_.pixels();
  const size_t rowBytes = image_.rowBytes();
  // A picture that is still being grabbed is encoded as its rows become final.
  uint64_t ready = 0;
  for (png_uint_32 row = 0; row < height; ++row) {
    if (row >= ready && !image_.rows().waitBeyond(row, &ready)) {
      // The grab failed: the picture will not be used, and its failure is reported there.
      png_destroy_write_struct(&png, &info);
      return false;
    }
    png_write_row(png, pixels + row * rowBytes);
  }
  png_write_flush(png);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool CompressPng(RgbImage* image, const uint8_t** data, size_t* size, DeferredLog* log) {
  *data = nullptr;
  *size = 0;
  image->setPngEncoding(std::make_unique<PngWriter>(*image));
  PngWriter* png = image->pngEncoding();
  if (!png->write(0, log)) return false;
  *data = png->output();
  *size = static_cast<size_t>(png->size());
  return true;
}
