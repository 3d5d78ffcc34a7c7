#ifndef RECORD_FRAME_PLANES_H_
#define RECORD_FRAME_PLANES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// The picture a video encoder is given, kept from frame to frame: planar YUV 4:2:0 (BT.601,
// studio range) in one buffer, Y then U then V, each plane without gaps between rows; and the
// packed RGB picture it was made from. A new RGB picture is compared with the last one block by
// block (16x16 pixels, the encoder's macroblocks): only blocks that differ are converted again,
// and the blocks' map tells the encoder which ones changed.
class FramePlanes {
 public:
  static constexpr int kBlock = 16;

  // A picture of |width| x |height| (both at least 1) whose pixels are all black.
  FramePlanes(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int blockColumns() const { return blockColumns_; }
  int blockRows() const { return blockRows_; }

  // Takes a packed RGB picture of this size (width * height * 3 bytes, rows top to bottom).
  // Converts the blocks that differ from the last picture, or all of them when |all|. Returns
  // how many blocks changed; changedBlocks() marks them (1) row by row.
  int update(const uint8_t* rgb, bool all = false);
  // The same for a part of the picture: |patch| holds the packed pixels of the rectangle at
  // (|x|, |y|) of |width| x |height| (within the picture); the rest stays as it was.
  int updateArea(const uint8_t* patch, int x, int y, int width, int height);
  const std::vector<uint8_t>& changedBlocks() const { return changed_; }

  // The YUV planes, as libvpx's I420 with an alignment of 1 lays them out.
  const uint8_t* yuv() const { return yuv_.data(); }
  uint8_t* mutableYuv() { return yuv_.data(); }
  int chromaWidth() const { return (width_ + 1) / 2; }
  int chromaHeight() const { return (height_ + 1) / 2; }
  const uint8_t* y() const { return yuv_.data(); }
  const uint8_t* u() const { return yuv_.data() + static_cast<size_t>(width_) * height_; }
  const uint8_t* v() const { return u() + static_cast<size_t>(chromaWidth()) * chromaHeight(); }

 private:
  // Converts the pixels of block (|column|, |row|) of the last picture.
  void convertBlock(int column, int row);
  // Marks the blocks that |line| (|bytes| bytes, from pixel column |x| of row |y|) changes in
  // the last picture, and takes the line into it. Returns how many it marked.
  int takeLine(const uint8_t* line, int x, int y, size_t bytes);
  // Converts every marked block.
  void convertMarked();

  int width_;
  int height_;
  int blockColumns_;
  int blockRows_;
  std::vector<uint8_t> previous_;
  std::vector<uint8_t> yuv_;
  std::vector<uint8_t> changed_;
};

// Packed RGB of |width| x |height| from the planes of |planes| (for tests and measurements).
std::vector<uint8_t> PlanesToRgb(const FramePlanes& planes);

// Peak signal-to-noise ratio in dB of two pictures of |bytes| bytes each; 99 when they are
// equal, 0 for none.
double Psnr(const uint8_t* a, const uint8_t* b, size_t bytes);

#endif  // RECORD_FRAME_PLANES_H_
