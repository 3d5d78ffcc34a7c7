#ifndef TESTING_PNG_DECODE_H_
#define TESTING_PNG_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A picture decoded from PNG bytes: rows top to bottom, red, green, blue per pixel.
struct DecodedPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;

  const uint8_t* pixel(uint32_t x, uint32_t y) const {
    return &rgb[(static_cast<size_t>(y) * width + x) * 3];
  }
  // Share of pixels within |tolerance| of the colour, per channel (0.0 to 1.0).
  double shareOf(uint8_t red, uint8_t green, uint8_t blue, int tolerance) const;
  // Number of distinct colours, counted up to |limit|.
  size_t distinctColours(size_t limit) const;
};

// Where a decoder puts a picture of |width| x |height| 8-bit RGB pixels: memory of that size,
// or null when there is none.
using PixelsFor = std::function<uint8_t*(uint32_t width, uint32_t height)>;

// Decodes |png| (any PNG libpng reads) into 8-bit RGB, in the memory that |pixelsFor| gives;
// false with |*error| set when the bytes are not a valid PNG. The one PNG decoder of the tests
// and benchmarks; the functions below decode with it.
bool DecodePngInto(const uint8_t* png, size_t size, const PixelsFor& pixelsFor, std::string* error);
// The same for the PNG file at |path|.
bool ReadPngFileInto(const std::string& path, const PixelsFor& pixelsFor, std::string* error);

// Decodes |png| (any PNG libpng reads) into 8-bit RGB. False with |*error| set when the bytes
// are not a valid PNG.
bool DecodePng(const uint8_t* png, size_t size, DecodedPicture* picture, std::string* error);
bool DecodePng(const std::string& png, DecodedPicture* picture, std::string* error);

// Reads and decodes the PNG file at |path|; false with |*error| set when it cannot be read or
// decoded.
bool ReadPngFile(const std::string& path, DecodedPicture* picture, std::string* error);

#endif  // TESTING_PNG_DECODE_H_
