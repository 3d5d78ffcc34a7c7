#ifndef SCREENSHOT_XIMAGE_CONVERT_H_
#define SCREENSHOT_XIMAGE_CONVERT_H_

#include <cstdint>
#include <vector>

// Xlib's image type, declared as Xlib does so that this header does not bring in Xlib's macros
// (None, Bool, Status), which clash with other code.
// NOLINTNEXTLINE(bugprone-reserved-identifier): Xlib's own name, declared to keep Xlib.h out
struct _XImage;
typedef struct _XImage XImage;

// How the pixels of an XImage are turned into packed RGB bytes.
enum class XConversion {
  // A tight loop over the image buffer for the common layouts (see HasFastXImageConversion),
  // the per-pixel XGetPixel conversion for every other one. Both give the same bytes.
  kAuto,
  // Always XGetPixel, one call per pixel; kept to check the fast loops against.
  kGenericOnly,
};

// What the screen's visual tells about the pixel values of its images beyond the XImage's own
// fields: its class, its channel masks and, for a colour-mapped class, the colour of every
// pixel value.
struct XPixelFormat {
  // Visual classes as Xlib numbers them.
  enum Class : int {
    kStaticGray = 0,
    kGrayScale = 1,
    kStaticColor = 2,
    kPseudoColor = 3,
    kTrueColor = 4,
    kDirectColor = 5,
  };

  int visualClass = kTrueColor;
  unsigned long redMask = 0;
  unsigned long greenMask = 0;
  unsigned long blueMask = 0;
  // For a colour-mapped class: red, green and blue of colour-map entry i at bytes 3i to 3i + 2.
  // Pixel values past the end are black.
  std::vector<uint8_t> colours;

  // A TrueColor format with the masks of |image| itself and no colour map.
  static XPixelFormat OfImage(const XImage* image);
  bool colourMapped() const { return visualClass >= kStaticGray && visualClass <= kPseudoColor; }
};

// The name of a visual class ("TrueColor"), or "unknown class".
const char* VisualClassName(int visualClass);

// How the pixels of an image are turned into colours:
//  - kDepthTable at depths 16, 24 and 32, whatever the visual: depth 24 and 32 take red, green
//    and blue from bits 16-23, 8-15 and 0-7, depth 16 reads 5-6-5, and most-significant-first
//    images first have the bytes of their pixel value reversed (this table decides the digests
//    that drivers already know, so it never changes);
//  - kMasks for any other depth of a TrueColor or DirectColor visual whose three masks are
//    contiguous, disjoint and within the depth: each channel is cut out by its mask, widened by
//    repeating its high bits when narrower than 8 bits, or cut to its top 8 bits when wider;
//  - kColourMap for a colour-mapped visual: the pixel value picks an entry of the colour map;
//  - kNone for everything else: black.
// White converts to FF FF FF under the first three, except in a most-significant-first image of
// depth 24, where the table leaves blue 0.
enum class XConversionRule { kDepthTable, kMasks, kColourMap, kNone };
XConversionRule ConversionRuleFor(int depth, const XPixelFormat& format);

// True when |image| has a layout that the fast loops convert: 32 bits per pixel at depth 24 or
// 32 with masks 0xff0000 / 0xff00 / 0xff, 16 bits per pixel at depth 16 with masks 0xf800 /
// 0x07e0 / 0x001f, 32 bits per pixel at depth 30 with masks 0x3ff00000 / 0xffc00 / 0x3ff, 16
// bits per pixel at depth 15 with masks 0x7c00 / 0x03e0 / 0x001f, or 8 bits per pixel with a
// colour map; ZPixmap, either byte order. The masks of depths 16, 24 and 32 are the image's,
// those of the other depths the format's.
bool HasFastXImageConversion(const XImage* image, const XPixelFormat& format);
bool HasFastXImageConversion(const XImage* image);

// Converts every pixel of the ZPixmap |image| by the rule of its depth and |format| into |out|,
// image->width * 3 bytes per row, rows packed. An image without data gives zero bytes.
void ConvertXImage(const XImage* image, const XPixelFormat& format, XConversion conversion,
                   uint8_t* out);
// The same with XPixelFormat::OfImage(image).
void ConvertXImage(const XImage* image, XConversion conversion, uint8_t* out);

#endif  // SCREENSHOT_XIMAGE_CONVERT_H_
