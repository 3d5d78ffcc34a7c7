#ifndef SCREENSHOT_RGB_IMAGE_H_
#define SCREENSHOT_RGB_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class PngWriter;

// Xlib's image type, declared as Xlib does so that this header does not bring in Xlib's macros
// (None, Bool, Status), which clash with other code.
struct _XImage;
typedef struct _XImage XImage;

// A packed 24-bit RGB picture: rows top to bottom, each row left to right, bytes red, green,
// blue, no gap between rows (width * height * 3 bytes). Immutable after construction apart from
// its PNG encoding, which CompressPng adds once and which lives as long as the picture.
class RgbImage {
 public:
  // How a picture is made from an XImage.
  enum class XConversion {
    // A tight loop over the image buffer for the common layouts (see HasFastConversion), the
    // per-pixel XGetPixel conversion for every other one. Both give the same bytes.
    kAuto,
    // Always XGetPixel, one call per pixel; kept to check the fast loops against.
    kGenericOnly,
  };

  // Every byte set to |fill|. A size whose byte count does not fit in 64 bits gives a 0 x 0
  // picture.
  RgbImage(uint64_t width, uint64_t height, uint8_t fill);
  // Converts a ZPixmap XImage of depth 16, 24 or 32 (either byte order). The XImage is only
  // read; the caller frees it. Any other depth gives a picture of the image's size whose bytes
  // are all zero.
  explicit RgbImage(const XImage* image, XConversion conversion = XConversion::kAuto);
  virtual ~RgbImage();
  RgbImage(const RgbImage&) = delete;
  RgbImage& operator=(const RgbImage&) = delete;

  // True when |image| has a layout that the fast loops convert: 32 bits per pixel at depth 24
  // or 32 with masks 0xff0000 / 0xff00 / 0xff, or 16 bits per pixel at depth 16 with masks
  // 0xf800 / 0x07e0 / 0x001f; ZPixmap, either byte order.
  static bool HasFastConversion(const XImage* image);

  const uint8_t* pixels() const { return pixels_.data(); }
  uint8_t* mutablePixels() { return pixels_.data(); }
  uint64_t width() const { return width_; }
  uint64_t height() const { return height_; }
  size_t byteCount() const { return pixels_.size(); }

  PngWriter* pngEncoding() const { return png_.get(); }
  void setPngEncoding(std::unique_ptr<PngWriter> png);

 private:
  void convertFast(const XImage* image);
  void convertGeneric(const XImage* image);

  std::vector<uint8_t> pixels_;
  uint64_t width_;
  uint64_t height_;
  std::unique_ptr<PngWriter> png_;
};

// Encodes |image| as PNG (level 1, default strategy and filters) into the picture's own
// PngWriter. On success points |*data| at the PNG bytes (valid while the picture lives) and
// sets |*size|; on failure sets them to null and 0 and returns false.
bool CompressPng(RgbImage* image, const uint8_t** data, size_t* size);

#endif  // SCREENSHOT_RGB_IMAGE_H_
