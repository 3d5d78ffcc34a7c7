#ifndef RECORD_VP8_PATCH_CODER_H_
#define RECORD_VP8_PATCH_CODER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class FramePlanes;
namespace vp8_patch {
class BoolEncoder;
}

// Codes VP8 inter frames in which few macroblocks changed, at a cost that grows with the changed
// area alone. Every macroblock is predicted from the last frame without motion; the changed ones
// carry their quantized difference, all others are skipped. A full encoder goes over each
// macroblock of the picture at every frame even when nearly all are skipped; this coder writes
// a skipped one in a few bits.
//
// The frames go into one stream with a full encoder's: the coder keeps the decoder's last frame as
// its reference (set from the other encoder's reconstruction, then its own). Its frames are coded
// with the default coefficient probabilities: the first after a frame of the other encoder's
// sets them all (the other encoder's frames may have changed them), the others change none.
class Vp8PatchCoder {
 public:
  // Frames of |width| x |height| pixels, with the quantizer index |quantizer| (0 to 127).
  Vp8PatchCoder(int width, int height, int quantizer);

  int width() const { return width_; }
  int height() const { return height_; }

  // Takes the decoder's last frame, after a frame coded elsewhere: planes of the picture's size
  // rounded up to whole macroblocks (the rows and columns past the picture's edge as the decoder
  // holds them too).
  void setReference(const uint8_t* y, int yRowBytes, const uint8_t* u, const uint8_t* v,
                    int uvRowBytes);

  // Codes the blocks of |planes| that |changed| marks (one byte per macroblock, row by row) as
  // one inter frame into |frame|, and takes its reconstruction as the reference for the next.
  void code(const FramePlanes& planes, const std::vector<uint8_t>& changed,
            std::vector<uint8_t>* frame);

  // The reference: the picture a decoder shows after the last frame, rounded up to whole
  // macroblocks; |yStride()| and |uvStride()| bytes a row.
  const uint8_t* y() const { return y_.data(); }
  const uint8_t* u() const { return u_.data(); }
  const uint8_t* v() const { return v_.data(); }
  int yStride() const { return columns_ * 16; }
  int uvStride() const { return columns_ * 8; }

 private:
  // The quantized coefficients of one macroblock, in raster order within each block: 16 luma,
  // 4 + 4 chroma, then the second order block of the luma blocks' DC.
  struct Macroblock {
    int16_t coefficients[25][16];
  };
  // Transforms and quantizes macroblock (|column|, |row|) of |planes| against the reference;
  // false when every coefficient is zero.
  bool quantize(const FramePlanes& planes, int column, int row, Macroblock* block) const;
  // Adds the dequantized difference of |block| to the reference at (|column|, |row|).
  void reconstruct(const Macroblock& block, int column, int row);
  // Writes the coefficients of the macroblocks in coded_ and blocks_ and takes each into the
  // reference.
  void putTokens(vp8_patch::BoolEncoder* tokens);

  int width_;
  int height_;
  int columns_;
  int rows_;
  int quantizer_;
  // Whether the next frame sets the coefficient probabilities to their defaults.
  bool setDefaults_ = true;
  // Quantizer step sizes: luma AC (the DC goes into the second order block), second order DC
  // and AC, chroma DC and AC.
  int y1Ac_, y2Dc_, y2Ac_, uvDc_, uvAc_;
  std::vector<uint8_t> y_;
  std::vector<uint8_t> u_;
  std::vector<uint8_t> v_;
  // The token contexts above each macroblock column: 4 luma, 2 + 2 chroma, 1 second order.
  std::vector<uint8_t> above_;
  // The row of the last coded macroblock of each column.
  std::vector<int> aboveRow_;
  // The macroblocks of the frame being coded that carry a difference (indices, in coding order),
  // and their coefficients; kept from frame to frame so that a frame allocates nothing.
  std::vector<int> coded_;
  std::vector<Macroblock> blocks_;
};

#endif  // RECORD_VP8_PATCH_CODER_H_
