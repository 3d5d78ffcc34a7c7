/*
 * Makes repeatable pictures to encode and takes PNG files apart to check them. ParsePngChunks
 * walks the raw chunks without decoding any pixels, while DecodePng and LoadPng leave the decoding
 * to png_decode and deliver the result in the form the caller wants.
 */
#include "testing/png_checks.h"

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <random>

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::unique_ptr<RgbImage> RandomPicture(uint64_t width, uint64_t height, uint32_t seed) {
  auto image = std::make_unique<RgbImage>(width, height, 0);
  std::mt19937 random(seed);
  for (size_t i = 0; i < image->byteCount(); ++i) {
    image->mutablePixels()[i] = static_cast<uint8_t>(random());
  }
  return image;
}

bool ParsePngChunks(const uint8_t* png, size_t size, std::vector<PngChunk>* chunks) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < 8 || std::memcmp(png, kSignature, 8) != 0) return false;
  size_t at = 8;
  // Length, type and CRC take 12 bytes, so a chunk with 5 bytes of data spans 17.
  while (at + 12 <= size) {
    const uint32_t length = BigEndian32(png + at);
    if (at + 12 + length > size) return false;
    const uint32_t crc = BigEndian32(png + at + 8 + length);
    // The CRC covers the type and the data, but not the length field.
    if (crc32(0, png + at + 4, length + 4) != crc) return false;
    chunks->push_back(
        {std::string(reinterpret_cast<const char*>(png + at + 4), 4), png + at + 8, length, crc});
    at += 12 + length;
  }
  // Between 1 and 11 leftover bytes end the loop and fail here.
  return at == size;
}

bool DecodePng(const uint8_t* png, size_t size, uint32_t* width, uint32_t* height,
               std::vector<uint8_t>* pixels, std::string* error) {
  DecodedPicture picture;
  if (!DecodePng(png, size, &picture, error)) return false;
  *width = picture.width;
  *height = picture.height;
  *pixels = std::move(picture.rgb);
  return true;
}

std::unique_ptr<RgbImage> LoadPng(const std::string& path, std::string* error) {
  std::unique_ptr<RgbImage> picture;
  const bool read = ReadPngFileInto(
      path,
      [&picture](uint32_t width, uint32_t height) {
        picture = std::make_unique<RgbImage>(width, height, 0);
        return picture->mutablePixels();
      },
      error);
  // Decoding can fail after the picture was made; it is then dropped.
  return read ? std::move(picture) : nullptr;
}
