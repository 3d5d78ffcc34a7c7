#include "screenshot/ximage_convert.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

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

bool HasPixels(const XImage* image) {
  return image != nullptr && image->width > 0 && image->height > 0;
}

size_t RowBytes(const XImage* image) { return static_cast<size_t>(image->width) * 3; }

// The conversion by pixel value, read back in terms of memory bytes b0 b1 b2 b3 of one pixel:
//  - 32 bpp: XGetPixel assembles the value in the image's byte order and masks it to the
//    depth; the byte reversal for most-significant-first images then puts red, green, blue at
//    b2, b1, b0 for both orders, except that at depth 24 the masked-off b0 of a
//    most-significant-first image leaves blue 0.
//  - 16 bpp: the value after the exchange for most-significant-first images is b0 | b1 << 8
//    for both orders.
void ConvertFast(const XImage* band, uint8_t* out) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(band->data);
  const size_t stride = static_cast<size_t>(band->bytes_per_line);
  const size_t width = static_cast<size_t>(band->width);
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

// The table of depths 16, 24 and 32, one XGetPixel per pixel.
void ConvertGeneric(const XImage* band, uint8_t* out) {
  const bool lsbFirst = band->byte_order == LSBFirst;
  const int depth = band->depth;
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

// One channel of a pixel value: where its mask starts and how many bits it has.
struct Channel {
  unsigned long mask;
  int shift;
  int bits;
};

Channel ChannelOf(unsigned long mask) {
  if (mask == 0) return {0, 0, 0};
  return {mask, __builtin_ctzl(mask), __builtin_popcountl(mask)};
}

// A mask that a channel can come from: not empty, its bits in one run, within the depth (which
// X keeps to 32 bits).
bool UsableMask(unsigned long mask, int depth) {
  if (mask == 0 || depth <= 0 || depth > 32) return false;
  const unsigned long run = mask >> __builtin_ctzl(mask);
  if ((run & (run + 1)) != 0) return false;
  return (mask >> depth) == 0;
}

// A channel value of |bits| bits as 8 bits: a narrower one widened by repeating its high bits
// (5-bit 16 -> 132, full scale stays full scale), a wider one cut to its top 8 bits.
inline uint8_t Widen(uint32_t value, int bits) {
  if (bits <= 0) return 0;
  if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
  uint32_t out = 0;
  for (int shift = 8 - bits; shift > -bits; shift -= bits) {
    out |= shift >= 0 ? value << shift : value >> -shift;
  }
  return static_cast<uint8_t>(out);
}

inline uint8_t ChannelValue(uint32_t pixel, const Channel& channel) {
  return Widen(static_cast<uint32_t>((pixel & channel.mask) >> channel.shift), channel.bits);
}

inline void PutColour(const std::vector<uint8_t>& colours, uint32_t pixel, uint8_t* out) {
  const size_t at = static_cast<size_t>(pixel) * 3;
  if (at + 3 <= colours.size()) {
    out[0] = colours[at];
    out[1] = colours[at + 1];
    out[2] = colours[at + 2];
  } else {
    out[0] = out[1] = out[2] = 0;
  }
}

bool HasMasks(const XPixelFormat& format, unsigned long red, unsigned long green,
              unsigned long blue) {
  return format.redMask == red && format.greenMask == green && format.blueMask == blue;
}

// Depth 30, 10-10-10 in bits 20-29, 10-19 and 0-9: the top 8 bits of each channel of the four
// pixels at |p|, as the words whose memory bytes are red, green, blue, 0. Four at a time in an
// SSE2 register (which every x86-64 processor has): one pixel at a time takes a third longer
// than the depth-24 loop.
template <bool kMsbFirst>
inline __m128i RgbOf30(const uint8_t* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (kMsbFirst) {
    // Each pixel in the other byte order: its 16-bit halves exchanged, then their bytes.
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xb1), 0xb1);
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  }
  const __m128i red = _mm_and_si128(_mm_srli_epi32(v, 22), _mm_set1_epi32(0xff));
  const __m128i green = _mm_and_si128(_mm_srli_epi32(v, 4), _mm_set1_epi32(0xff00));
  const __m128i blue = _mm_and_si128(_mm_slli_epi32(v, 14), _mm_set1_epi32(0xff0000));
  return _mm_or_si128(_mm_or_si128(red, green), blue);
}

template <bool kMsbFirst>
void ConvertFast30Rows(const XImage* image, uint8_t* out) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(image->data);
  const size_t stride = static_cast<size_t>(image->bytes_per_line);
  const size_t width = static_cast<size_t>(image->width);
  for (size_t y = 0; y < static_cast<size_t>(image->height); ++y) {
    const uint8_t* src = data + y * stride;
    size_t x = 0;
    // Four pixels at a time, as three whole words.
    for (; x + 4 <= width; x += 4, src += 16, out += 12) {
      const __m128i q = RgbOf30<kMsbFirst>(src);
      const uint64_t a = static_cast<uint64_t>(_mm_cvtsi128_si64(q));
      const uint64_t b = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(q, q)));
      const uint32_t q1 = static_cast<uint32_t>(a >> 32);
      const uint32_t q2 = static_cast<uint32_t>(b);
      Store32(out, static_cast<uint32_t>(a) | q1 << 24);
      Store32(out + 4, q1 >> 8 | q2 << 16);
      Store32(out + 8, q2 >> 16 | static_cast<uint32_t>(b >> 32) << 8);
    }
    if (x < width) {
      // The last one to three pixels, through a copy that the four-pixel load may read whole.
      alignas(16) uint8_t rest[16] = {};
      std::memcpy(rest, src, (width - x) * 4);
      alignas(16) uint8_t rgb[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(rgb), RgbOf30<kMsbFirst>(rest));
      for (size_t i = 0; x < width; ++x, ++i, out += 3) std::memcpy(out, rgb + 4 * i, 3);
    }
  }
}

void ConvertFast30(const XImage* image, uint8_t* out) {
  if (image->byte_order == MSBFirst) {
    ConvertFast30Rows<true>(image, out);
  } else {
    ConvertFast30Rows<false>(image, out);
  }
}

// Depth 15, 5-5-5 in bits 10-14, 5-9 and 0-4.
void ConvertFast15(const XImage* image, uint8_t* out) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(image->data);
  const size_t stride = static_cast<size_t>(image->bytes_per_line);
  const size_t width = static_cast<size_t>(image->width);
  const int high = image->byte_order == MSBFirst ? 0 : 1;
  for (size_t y = 0; y < static_cast<size_t>(image->height); ++y) {
    const uint8_t* src = data + y * stride;
    for (size_t x = 0; x < width; ++x, src += 2, out += 3) {
      const uint32_t q = static_cast<uint32_t>(src[1 - high]) | static_cast<uint32_t>(src[high])
                                                                    << 8;
      out[0] = Expand5((q >> 10) & 0x1f);
      out[1] = Expand5((q >> 5) & 0x1f);
      out[2] = Expand5(q & 0x1f);
    }
  }
}

// 8 bits per pixel through the colour map.
void ConvertFastMapped(const XImage* image, const XPixelFormat& format, uint8_t* out) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(image->data);
  const size_t stride = static_cast<size_t>(image->bytes_per_line);
  const size_t width = static_cast<size_t>(image->width);
  // XGetPixel keeps only the bits of the depth.
  const uint8_t keep = image->depth >= 8 ? 0xff : static_cast<uint8_t>((1u << image->depth) - 1);
  for (size_t y = 0; y < static_cast<size_t>(image->height); ++y) {
    const uint8_t* src = data + y * stride;
    for (size_t x = 0; x < width; ++x, out += 3) PutColour(format.colours, src[x] & keep, out);
  }
}

void ConvertMasks(const XImage* image, const XPixelFormat& format, uint8_t* out) {
  const Channel red = ChannelOf(format.redMask);
  const Channel green = ChannelOf(format.greenMask);
  const Channel blue = ChannelOf(format.blueMask);
  XImage* source = const_cast<XImage*>(image);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x, out += 3) {
      const uint32_t p = static_cast<uint32_t>(XGetPixel(source, x, y));
      out[0] = ChannelValue(p, red);
      out[1] = ChannelValue(p, green);
      out[2] = ChannelValue(p, blue);
    }
  }
}

void ConvertMapped(const XImage* image, const XPixelFormat& format, uint8_t* out) {
  XImage* source = const_cast<XImage*>(image);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x, out += 3) {
      PutColour(format.colours, static_cast<uint32_t>(XGetPixel(source, x, y)), out);
    }
  }
}

}  // namespace

XPixelFormat XPixelFormat::OfImage(const XImage* image) {
  XPixelFormat format;
  if (image != nullptr) {
    format.redMask = image->red_mask;
    format.greenMask = image->green_mask;
    format.blueMask = image->blue_mask;
  }
  return format;
}

const char* VisualClassName(int visualClass) {
  static const char* const kNames[] = {"StaticGray",  "GrayScale", "StaticColor",
                                       "PseudoColor", "TrueColor", "DirectColor"};
  if (visualClass >= 0 && visualClass < 6) return kNames[visualClass];
  return "unknown class";
}

XConversionRule ConversionRuleFor(int depth, const XPixelFormat& format) {
  if (depth == 16 || depth == 24 || depth == 32) return XConversionRule::kDepthTable;
  if (format.colourMapped()) return XConversionRule::kColourMap;
  if (format.visualClass != XPixelFormat::kTrueColor &&
      format.visualClass != XPixelFormat::kDirectColor) {
    return XConversionRule::kNone;
  }
  const unsigned long red = format.redMask, green = format.greenMask, blue = format.blueMask;
  if (!UsableMask(red, depth) || !UsableMask(green, depth) || !UsableMask(blue, depth) ||
      (red & green) != 0 || (red & blue) != 0 || (green & blue) != 0) {
    return XConversionRule::kNone;
  }
  return XConversionRule::kMasks;
}

bool HasFastXImageConversion(const XImage* image, const XPixelFormat& format) {
  if (image == nullptr || image->format != ZPixmap || image->data == nullptr) return false;
  if (image->byte_order != LSBFirst && image->byte_order != MSBFirst) return false;
  if (image->width <= 0 || image->height <= 0) return false;
  const int64_t rowBytes = static_cast<int64_t>(image->width) * (image->bits_per_pixel / 8);
  if (image->bytes_per_line < rowBytes) return false;
  switch (ConversionRuleFor(image->depth, format)) {
    case XConversionRule::kDepthTable:
      if (image->bits_per_pixel == 32 && image->depth != 16) {
        return image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
               image->blue_mask == 0xff;
      }
      if (image->bits_per_pixel == 16 && image->depth == 16) {
        return image->red_mask == 0xf800 && image->green_mask == 0x07e0 &&
               image->blue_mask == 0x001f;
      }
      return false;
    case XConversionRule::kMasks:
      if (image->bits_per_pixel == 32 && image->depth == 30) {
        return HasMasks(format, 0x3ff00000, 0xffc00, 0x3ff);
      }
      if (image->bits_per_pixel == 16 && image->depth == 15) {
        return HasMasks(format, 0x7c00, 0x03e0, 0x001f);
      }
      return false;
    case XConversionRule::kColourMap:
      return image->bits_per_pixel == 8;
    case XConversionRule::kNone:
      return false;
  }
  return false;
}

bool HasFastXImageConversion(const XImage* image) {
  return HasFastXImageConversion(image, XPixelFormat::OfImage(image));
}

void ConvertXImage(const XImage* image, const XPixelFormat& format, XConversion conversion,
                   uint8_t* out) {
  if (!HasPixels(image)) return;
  const XConversionRule rule = ConversionRuleFor(image->depth, format);
  if (image->data == nullptr || rule == XConversionRule::kNone) {
    // Nothing to convert, or no rule for this depth: the rows are all zero.
    std::fill(out, out + static_cast<size_t>(image->height) * RowBytes(image), 0);
    return;
  }
  const bool fast = conversion == XConversion::kAuto && HasFastXImageConversion(image, format);
  switch (rule) {
    case XConversionRule::kDepthTable:
      if (fast) {
        ConvertFast(image, out);
      } else {
        ConvertGeneric(image, out);
      }
      break;
    case XConversionRule::kMasks:
      if (!fast) {
        ConvertMasks(image, format, out);
      } else if (image->depth == 30) {
        ConvertFast30(image, out);
      } else {
        ConvertFast15(image, out);
      }
      break;
    case XConversionRule::kColourMap:
      if (fast) {
        ConvertFastMapped(image, format, out);
      } else {
        ConvertMapped(image, format, out);
      }
      break;
    case XConversionRule::kNone:
      break;
  }
}

void ConvertXImage(const XImage* image, XConversion conversion, uint8_t* out) {
  ConvertXImage(image, XPixelFormat::OfImage(image), conversion, out);
}
