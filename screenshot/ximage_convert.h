#ifndef SCREENSHOT_XIMAGE_CONVERT_H_
#define SCREENSHOT_XIMAGE_CONVERT_H_

#include <cstdint>

// Xlib's image type, declared as Xlib does so that this header does not bring in Xlib's macros
// (None, Bool, Status), which clash with other code.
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

// True when |image| has a layout that the fast loops convert: 32 bits per pixel at depth 24 or
// 32 with masks 0xff0000 / 0xff00 / 0xff, or 16 bits per pixel at depth 16 with masks 0xf800 /
// 0x07e0 / 0x001f; ZPixmap, either byte order.
bool HasFastXImageConversion(const XImage* image);

// Converts every pixel of the ZPixmap |image| (depth 16, 24 or 32, either byte order) into
// |out|, image->width * 3 bytes per row, rows packed. Any other depth gives zero bytes, as does
// an image without data.
void ConvertXImage(const XImage* image, XConversion conversion, uint8_t* out);

#endif  // SCREENSHOT_XIMAGE_CONVERT_H_
