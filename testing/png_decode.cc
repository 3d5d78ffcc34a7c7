/*
 * Decodes PNG data to packed 8-bit RGB with libpng's simplified API and measures the colours of
 * the result. The decoding functions all end in DecodePngInto, which learns the size from the
 * header, asks the caller's callback for memory and only then decodes the pixels into it.
 */
#include "testing/png_decode.h"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/read_file.h"

double DecodedPicture::shareOf(uint8_t red, uint8_t green, uint8_t blue, int tolerance) const {
  // Avoids dividing zero by zero for an empty picture.
  if (width == 0 || height == 0) return 0.0;
  size_t matching = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    if (std::abs(rgb[i] - red) <= tolerance && std::abs(rgb[i + 1] - green) <= tolerance &&
        std::abs(rgb[i + 2] - blue) <= tolerance) {
      ++matching;
    }
  }
  return static_cast<double>(matching) / (static_cast<double>(width) * height);
}

size_t DecodedPicture::distinctColours(size_t limit) const {
  std::unordered_set<uint32_t> seen;
  // Stops as soon as |limit| colours are found, so a large picture need not be scanned to its end.
  for (size_t i = 0; i + 2 < rgb.size() && seen.size() < limit; i += 3) {
    seen.insert((static_cast<uint32_t>(rgb[i]) << 16) | (rgb[i + 1] << 8) | rgb[i + 2]);
  }
  return seen.size();
}

bool DecodePngInto(const uint8_t* png, size_t size, const PixelsFor& pixelsFor,
                   std::string* error) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png, size)) {
    *error = std::string("not a PNG: ") + image.message;
    return false;
  }
  // Set after the header is read, because that call fills in the file's own format.
  image.format = PNG_FORMAT_RGB;
  uint8_t* pixels = pixelsFor(image.width, image.height);
  if (pixels == nullptr) {
    *error = "no memory for the picture";
    // The header read left libpng state allocated, which the final read would otherwise release.
    png_image_free(&image);
    return false;
  }
  // A row stride of 0 means rows without padding. With no background given, transparent pixels are
  // blended onto what the memory already holds, so its initial contents matter.
  if (!png_image_finish_read(&image, nullptr, pixels, 0, nullptr)) {
    *error = std::string("PNG does not decode: ") + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

bool DecodePng(const uint8_t* png, size_t size, DecodedPicture* picture, std::string* error) {
  return DecodePngInto(
      png, size,
      [picture](uint32_t width, uint32_t height) {
        picture->width = width;
        picture->height = height;
        // Widened before multiplying: 40000 x 40000 pixels need 4.8 billion bytes, more than 32
        // bits hold. The zeros put transparent pixels on black.
        picture->rgb.assign(static_cast<size_t>(width) * height * 3, 0);
        return picture->rgb.data();
      },
      error);
}

bool DecodePng(const std::string& png, DecodedPicture* picture, std::string* error) {
  return DecodePng(reinterpret_cast<const uint8_t*>(png.data()), png.size(), picture, error);
}

bool ReadPngFileInto(const std::string& path, const PixelsFor& pixelsFor, std::string* error) {
  const std::string bytes = ReadWholeFile(path);
  // An empty file is reported as unreadable too.
  if (bytes.empty()) {
    *error = "cannot read " + path;
    return false;
  }
  if (!DecodePngInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), pixelsFor,
                     error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool ReadPngFile(const std::string& path, DecodedPicture* picture, std::string* error) {
  return ReadPngFileInto(
      path,
      [picture](uint32_t width, uint32_t height) {
        picture->width = width;
        picture->height = height;
        picture->rgb.assign(static_cast<size_t>(width) * height * 3, 0);
        return picture->rgb.data();
      },
      error);
}
