#ifndef TESTING_PNG_CHECKS_H_
#define TESTING_PNG_CHECKS_H_

// Pictures to encode and the checks of an encoded PNG file, for the tests of the encoders and
// of the screen grab.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "screenshot/rgb_image.h"
#include "testing/png_decode.h"

// A picture of |width| x |height| random pixels, the same for the same |seed|.
std::unique_ptr<RgbImage> RandomPicture(uint64_t width, uint64_t height, uint32_t seed);

// The 32-bit big-endian number at |p|, as PNG lengths, sizes and CRCs are stored.
uint32_t BigEndian32(const uint8_t* p);

// One chunk of a PNG file; |data| points into the file.
struct PngChunk {
  std::string type;
  const uint8_t* data;
  uint32_t length;
  uint32_t crc;
};

// Splits a PNG file into its chunks; false when the signature, a length or a CRC is wrong or
// bytes are left over.
bool ParsePngChunks(const uint8_t* png, size_t size, std::vector<PngChunk>* chunks);

// Decodes a PNG file with libpng's reader into 8-bit RGB (DecodePng of png_decode.h); false with
// |*error| set on any failure.
bool DecodePng(const uint8_t* png, size_t size, uint32_t* width, uint32_t* height,
               std::vector<uint8_t>* pixels, std::string* error);

// The PNG file at |path| as a picture; null with |*error| set when it cannot be read or decoded.
std::unique_ptr<RgbImage> LoadPng(const std::string& path, std::string* error);

#endif  // TESTING_PNG_CHECKS_H_
