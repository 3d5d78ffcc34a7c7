#ifndef SCREENSHOT_RGB_IMAGE_H_
#define SCREENSHOT_RGB_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "screenshot/row_progress.h"
#include "screenshot/ximage_convert.h"

class PngWriter;

// A packed 24-bit RGB picture: rows top to bottom, each row left to right, bytes red, green,
// blue, no gap between rows (width * height * 3 bytes). Immutable after construction apart from
// its PNG encoding, which CompressPng adds once and which lives as long as the picture.
//
// A picture may also be made before its pixels are known and filled band by band while readers
// on other threads (ImageMd5, CompressPng) already consume its top rows: rows() tells how many
// rows are final. Every other picture is complete at construction.
class RgbImage {
 public:
  // How a picture is made from an XImage (see ximage_convert.h).
  using XConversion = ::XConversion;

  // Every byte set to |fill|. A size whose byte count does not fit in 64 bits gives a 0 x 0
  // picture.
  RgbImage(uint64_t width, uint64_t height, uint8_t fill);
  // Converts a ZPixmap XImage of depth 16, 24 or 32 (either byte order), or of another depth
  // by the image's own masks as those of a TrueColor visual (XPixelFormat::OfImage). The XImage
  // is only read; the caller frees it. A depth that no rule covers gives a picture of the
  // image's size whose bytes are all zero.
  explicit RgbImage(const XImage* image, XConversion conversion = XConversion::kAuto);
  // Converts a ZPixmap XImage of any depth by the rule of its depth and |format| (the screen's
  // visual, see ConversionRuleFor); otherwise as above.
  RgbImage(const XImage* image, const XPixelFormat& format,
           XConversion conversion = XConversion::kAuto);
  // A picture whose rows are still to come through convertRows(), with no row final yet. Its
  // pixels reuse |buffer| (for example those of the previous grab); their contents do not
  // matter. Sizes as for the fill constructor.
  RgbImage(uint64_t width, uint64_t height, std::vector<uint8_t>&& buffer);
  virtual ~RgbImage();
  RgbImage(const RgbImage&) = delete;
  RgbImage& operator=(const RgbImage&) = delete;

  // True when |image| has a layout that the fast loops convert (HasFastXImageConversion).
  static bool HasFastConversion(const XImage* image);

  // Converts every row of |band| (an XImage as for the constructor, as wide as this picture)
  // into the rows from |firstRow| on, as the constructor would. Does not publish them: the
  // producer calls rows().publish() once they are final. False, with nothing written, when the
  // band does not fit.
  bool convertRows(const XImage* band, uint64_t firstRow,
                   XConversion conversion = XConversion::kAuto);
  bool convertRows(const XImage* band, uint64_t firstRow, const XPixelFormat& format,
                   XConversion conversion = XConversion::kAuto);

  const uint8_t* pixels() const { return pixels_.data(); }
  uint8_t* mutablePixels() { return pixels_.data(); }
  uint64_t width() const { return width_; }
  uint64_t height() const { return height_; }
  size_t byteCount() const { return pixels_.size(); }
  size_t rowBytes() const { return static_cast<size_t>(width_) * 3; }

  // Which rows are final; readers of a picture that is being filled wait on it.
  RowProgress& rows() { return rows_; }
  const RowProgress& rows() const { return rows_; }

  // Hands the pixel buffer to the next picture; this picture is empty afterwards.
  std::vector<uint8_t> takePixels();

  PngWriter* pngEncoding() const { return png_.get(); }
  void setPngEncoding(std::unique_ptr<PngWriter> png);

 private:
  std::vector<uint8_t> pixels_;
  uint64_t width_;
  uint64_t height_;
  std::unique_ptr<PngWriter> png_;
  RowProgress rows_;
};

#endif  // SCREENSHOT_RGB_IMAGE_H_
