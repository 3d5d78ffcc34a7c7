#ifndef SCREENSHOT_PNG_WRITER_H_
#define SCREENSHOT_PNG_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class DeferredLog;
class RgbImage;

// Encodes one RgbImage as a PNG file in memory with libpng. The picture is borrowed and must
// outlive the writer (the picture normally owns it, see RgbImage::setPngEncoding). The output
// only grows while write() runs.
class PngWriter {
 public:
  explicit PngWriter(const RgbImage& image);
  virtual ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Encodes the whole picture, 8-bit RGB, not interlaced. |mode| picks the zlib level: 0 the
  // fastest (1), 1 zlib's default, 2 the best (9), anything else libpng's default. False on a
  // libpng error (logged at WARNING); the output may then hold a partial file. Rows of a
  // picture that is still being filled are written as they become final; when its grab is
  // abandoned, false without a log line.
  bool write(int32_t mode);
  // As write(mode), but the warning goes to |*log| instead of the Logger, for a thread that
  // must not log.
  bool write(int32_t mode, DeferredLog* log);

  // Adds |count| bytes to the output. The buffer grows geometrically, so encoding a picture of
  // n bytes copies O(n) bytes in all.
  void append(const uint8_t* bytes, size_t count);
  // Makes room for |capacity| bytes in all, for a writer that knows its size beforehand.
  void reserve(size_t capacity);

  // Null while nothing has been written.
  const uint8_t* output() const { return output_.empty() ? nullptr : output_.data(); }
  uint64_t size() const { return size_; }
  uint64_t capacity() const { return output_.size(); }

 private:
  const RgbImage& image_;
  // Allocated bytes; the first size_ of them are valid.
  std::vector<uint8_t> output_;
  uint64_t size_ = 0;
};

// Encodes |image| as PNG (level 1, default strategy and filters) into the picture's own
// PngWriter: the reference encoder, one thread, through libpng. On success points |*data| at
// the PNG bytes (valid while the picture lives) and sets |*size|; on failure sets them to null
// and 0 and returns false. Rows that are not final yet are waited for; a picture whose grab is
// abandoned fails without a log line. With |log|, the warning of a libpng error goes there
// instead of the Logger.
bool CompressPng(RgbImage* image, const uint8_t** data, size_t* size, DeferredLog* log = nullptr);

#endif  // SCREENSHOT_PNG_WRITER_H_
