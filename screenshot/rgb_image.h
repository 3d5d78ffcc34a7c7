#ifndef SCREENSHOT_RGB_IMAGE_H_
#define SCREENSHOT_RGB_IMAGE_H_

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class PngWriter;

// A packed 24-bit RGB picture: rows top to bottom, each row left to right, bytes red, green,
// blue, no gap between rows (width * height * 3 bytes). Immutable after construction apart from
// its PNG encoding, which CompressPng adds once and which lives as long as the picture.
class RgbImage {
 public:
  // Every byte set to |fill|.
  RgbImage(uint64_t width, uint64_t height, uint8_t fill);
  // Converts a ZPixmap XImage of depth 16, 24 or 32 (either byte order). The XImage is only
  // read; the caller frees it. Any other depth gives a picture of zero bytes.
  explicit RgbImage(const XImage* image);
  virtual ~RgbImage();
  RgbImage(const RgbImage&) = delete;
  RgbImage& operator=(const RgbImage&) = delete;

  const uint8_t* pixels() const { return pixels_.data(); }
  uint8_t* mutablePixels() { return pixels_.data(); }
  uint64_t width() const { return width_; }
  uint64_t height() const { return height_; }
  size_t byteCount() const { return pixels_.size(); }

  PngWriter* pngEncoding() const { return png_.get(); }
  void setPngEncoding(std::unique_ptr<PngWriter> png);

 private:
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
