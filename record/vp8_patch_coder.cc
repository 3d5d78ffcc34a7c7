/*
 * Turns a list of changed macroblocks into one complete VP8 inter frame and advances a private
 * copy of the decoder's picture to match it. code() first runs quantize() over every marked
 * macroblock and keeps those with a coefficient left, then writes the header and one mode entry
 * per macroblock, then the coefficients through putTokens(), which also calls reconstruct() on
 * each block. Both partitions go through BoolEncoder into the same byte vector, one after the
 * other, and the frame tag is filled in last because it holds the first partition's size.
 * setReference() has to run after each frame coded elsewhere, otherwise differences are taken
 * against a picture the decoder does not show.
 */
#include "record/vp8_patch_coder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "record/frame_planes.h"
#include "record/vp8_tables.h"

namespace vp8_patch {

// The boolean entropy coder of the format, which writes each bit at a cost set by its
// probability of being 0 (out of 256).
class BoolEncoder {
 public:
  // Output is appended, and start_ marks where this coder's bytes begin. Two coders on one vector
  // must therefore run in turn, the first finished before the second is constructed.
  explicit BoolEncoder(std::vector<uint8_t>* out) : out_(out), start_(out->size()) {}

  // Narrows the interval [bottom_, bottom_ + range_) to its lower part for a 0 and its upper part
  // for a 1, then doubles it until range_ is at least 128 again.
  void put(bool bit, int probability) {
    // The split lies between 1 and range_ - 1, so both bits stay codable. With range_ 255 and
    // probability 128 it is 1 + (254 * 128 >> 8) = 128: a 0 leaves range 128, a 1 leaves 127,
    // which one shift makes 254.
    const uint32_t split = 1 + (((range_ - 1) * static_cast<uint32_t>(probability)) >> 8);
    if (bit) {
      bottom_ += split;
      range_ -= split;
    } else {
      range_ = split;
    }
    while (range_ < 128) {
      range_ <<= 1;
      // An addition that overflowed the pending byte shows up here at bit 31 on the shift that
      // completes the byte. It belongs to bytes already written and would be lost by the shift
      // below.
      if ((bottom_ & (1U << 31)) != 0) carry();
      bottom_ <<= 1;
      if (--bitCount_ == 0) {
        out_->push_back(static_cast<uint8_t>(bottom_ >> 24));
        // The byte just written leaves bottom_, so that bit 24 is free to catch a later overflow.
        bottom_ &= (1U << 24) - 1;
        bitCount_ = 8;
      }
    }
  }

  // Most significant bit first, each at even odds, as the format's plain header numbers are read.
  void literal(uint32_t value, int bits) {
    for (int bit = bits - 1; bit >= 0; --bit) put(((value >> bit) & 1) != 0, 128);
  }

  // Flushes what is pending; without it the last bits put would be missing. Call it once, after
  // the last put().
  void finish() {
    int count = bitCount_;
    uint32_t value = bottom_;
    // The overflow bit sits at 32 - count because count shifts are still to go before the pending
    // byte is complete; with count 8 it is bit 24.
    if ((value & (1U << (32 - count))) != 0) carry();
    // Together with the loop below this shifts by count in all, bringing the pending byte to the
    // top: count 11 gives 3, then 8.
    value <<= count & 7;
    for (count >>= 3; --count >= 0;) value <<= 8;
    for (int i = 0; i < 4; ++i) {
      out_->push_back(static_cast<uint8_t>(value >> 24));
      value <<= 8;
    }
  }

 private:
  // Adds one to the number formed by the bytes already written: trailing 255s turn to 0 and the
  // byte before them goes up by one, so 17, 255, 255 becomes 18, 0, 0. It stops at start_, so the
  // preceding partition stays untouched.
  void carry() {
    size_t at = out_->size();
    while (at > start_ && (*out_)[at - 1] == 255) (*out_)[--at] = 0;
    if (at > start_) ++(*out_)[at - 1];
  }

  std::vector<uint8_t>* out_;
  size_t start_;
  // Between calls this is 128 to 255.
  uint32_t range_ = 255;
  uint32_t bottom_ = 0;
  // Shifts left until the next byte is complete. It starts at 24 because the first 8 bits enter at
  // the low end of the 32-bit bottom_.
  int bitCount_ = 24;
};

}  // namespace vp8_patch

namespace {

using vp8_patch::BoolEncoder;

// The probabilities that a macroblock is predicted within the frame (none is) and that it is
// predicted from the last frame (each is).
constexpr int kProbabilityIntra = 1;
// At these extremes the expected bit takes just 1 off the coder's range, so the two bits cost next
// to nothing per macroblock.
constexpr int kProbabilityLast = 255;

// Block types of the coefficient probabilities.
constexpr int kTypeLumaAfterY2 = 0;
// The second order block, which gathers the DC of the 16 luma blocks.
constexpr int kTypeY2 = 1;
constexpr int kTypeChroma = 2;

// The table is flat: type, then 8 bands, 3 contexts and 11 probabilities. Type 2, band 3, context
// 1 starts at ((2 * 8 + 3) * 3 + 1) * 11 = 638.
const uint8_t* CoefProbs(int type, int band, int context) {
  return kVp8DefaultCoefProbs + static_cast<ptrdiff_t>(((type * 8 + band) * 3 + context) * 11);
}

// Codes the size of a coefficient other than 0, with the probabilities |p| of its position.
void PutMagnitude(BoolEncoder* coder, int value, const uint8_t* p) {
  // |value| is at least 1 here; PutBlock codes zeros and signs itself. Each branch walks the
  // format's token tree, so the order of the bits is fixed.
  if (value == 1) {
    coder->put(false, p[2]);
    return;
  }
  coder->put(true, p[2]);
  if (value <= 4) {
    coder->put(false, p[3]);
    coder->put(value != 2, p[4]);
    if (value != 2) coder->put(value == 4, p[5]);
    return;
  }
  coder->put(true, p[3]);
  // 5 and 6 share one token with a single extra bit, 7 to 10 another with two; the extra bits have
  // fixed probabilities.
  if (value <= 10) {
    coder->put(false, p[6]);
    coder->put(value > 6, p[7]);
    if (value <= 6) {
      coder->put(value == 6, 159);
    } else {
      coder->put(((value - 7) >> 1) != 0, 165);
      coder->put(((value - 7) & 1) != 0, 145);
    }
    return;
  }
  coder->put(true, p[6]);
  // The categories start at 11, 19, 35 and 67, which is 3 + (8 << category). A value of 40 is
  // category 2 with extra 5. Quantize stops at 2048, so the extra of the last one is at most 1981
  // and fits 11 bits.
  const int category = value >= 67 ? 3 : value >= 35 ? 2 : value >= 19 ? 1 : 0;
  coder->put((category >> 1) != 0, p[8]);
  coder->put((category & 1) != 0, p[9 + (category >> 1)]);
  const int extra = value - (3 + (8 << category));
  const int bits = kVp8CategoryBitCount[category];
  for (int bit = 0; bit < bits; ++bit) {
    coder->put(((extra >> (bits - 1 - bit)) & 1) != 0, kVp8CategoryBits[category][bit]);
  }
}

// Codes the quantized coefficients |raster| of one block from position |first| on, in the
// format's order; returns whether any was coded (the block's context for its neighbours).
bool PutBlock(BoolEncoder* coder, int type, int context, const int16_t* raster, int first) {
  int zigzag[16];
  // One past the last nonzero coefficient; it stays at |first| for an empty block.
  int end = first;
  for (int i = first; i < 16; ++i) {
    zigzag[i] = raster[kVp8Zigzag[i]];
    if (zigzag[i] != 0) end = i + 1;
  }
  const uint8_t* p = CoefProbs(type, kVp8Bands[first], context);
  // An empty block is a lone end token. With |first| 1 the coefficient at 0 plays no part in this.
  if (end == first) {
    coder->put(false, p[0]);
    return false;
  }
  coder->put(true, p[0]);
  for (int i = first; i < end; ++i) {
    const int value = std::abs(zigzag[i]);
    if (value == 0) {
      coder->put(false, p[1]);
      // After a zero no end-of-block bit is written: the format rules out an end there, and |end|
      // guarantees a nonzero value further on.
      p = CoefProbs(type, kVp8Bands[i + 1], 0);
      continue;
    }
    coder->put(true, p[1]);
    PutMagnitude(coder, value, p);
    // The context of the next position is the size class of this one: 0 for zero, 1 for one, 2 for
    // anything larger.
    const int next = value == 1 ? 1 : 2;
    coder->put(zigzag[i] < 0, 128);
    // At i = 15 this reads kVp8Bands[16], so the table needs a 17th entry, though the resulting
    // pointer goes unused.
    p = CoefProbs(type, kVp8Bands[i + 1], next);
    if (i + 1 < 16) coder->put(i + 1 < end, p[0]);
  }
  return true;
}

// The forward transforms of the format's reference encoder; |input| is 4 rows of |stride|.
void ForwardDct(const int16_t* input, int stride, int16_t* output) {
  // Rows first, then columns. A flat difference of 10 gives 320 at the start of each row and (1280
  // + 7) >> 4 = 80 as DC, half the sum of the 16 inputs.
  int16_t rows[16];
  for (int i = 0; i < 4; ++i) {
    const int16_t* ip = input + static_cast<ptrdiff_t>(i) * stride;
    const int a1 = (ip[0] + ip[3]) * 8;
    const int b1 = (ip[1] + ip[2]) * 8;
    const int c1 = (ip[1] - ip[2]) * 8;
    const int d1 = (ip[0] - ip[3]) * 8;
    rows[i * 4 + 0] = static_cast<int16_t>(a1 + b1);
    rows[i * 4 + 2] = static_cast<int16_t>(a1 - b1);
    rows[i * 4 + 1] = static_cast<int16_t>((c1 * 2217 + d1 * 5352 + 14500) >> 12);
    rows[i * 4 + 3] = static_cast<int16_t>((d1 * 2217 - c1 * 5352 + 7500) >> 12);
  }
  for (int i = 0; i < 4; ++i) {
    const int16_t* ip = rows + i;
    const int a1 = ip[0] + ip[12];
    const int b1 = ip[4] + ip[8];
    const int c1 = ip[4] - ip[8];
    const int d1 = ip[0] - ip[12];
    output[i + 0] = static_cast<int16_t>((a1 + b1 + 7) >> 4);
    output[i + 8] = static_cast<int16_t>((a1 - b1 + 7) >> 4);
    output[i + 4] = static_cast<int16_t>(((c1 * 2217 + d1 * 5352 + 12000) >> 16) + (d1 != 0));
    output[i + 12] = static_cast<int16_t>((d1 * 2217 - c1 * 5352 + 51000) >> 16);
  }
}

// Takes the DCs of the 16 luma blocks, in raster order of the blocks. Sixteen DCs of 80 come out
// as a first coefficient of 640 and zeros elsewhere.
void ForwardWalsh(const int16_t* input, int16_t* output) {
  int16_t rows[16];
  for (int i = 0; i < 4; ++i) {
    const int16_t* ip = input + static_cast<ptrdiff_t>(i) * 4;
    const int a1 = (ip[0] + ip[2]) * 4;
    const int d1 = (ip[1] + ip[3]) * 4;
    const int c1 = (ip[1] - ip[3]) * 4;
    const int b1 = (ip[0] - ip[2]) * 4;
    // The extremes still fit 16 bits: DCs of 2040 give 32640 + 1.
    rows[i * 4 + 0] = static_cast<int16_t>(a1 + d1 + (a1 != 0));
    rows[i * 4 + 1] = static_cast<int16_t>(b1 + c1);
    rows[i * 4 + 2] = static_cast<int16_t>(b1 - c1);
    rows[i * 4 + 3] = static_cast<int16_t>(a1 - d1);
  }
  for (int i = 0; i < 4; ++i) {
    const int16_t* ip = rows + i;
    const int a1 = ip[0] + ip[8];
    const int d1 = ip[4] + ip[12];
    const int c1 = ip[4] - ip[12];
    const int b1 = ip[0] - ip[8];
    int a2 = a1 + d1;
    int b2 = b1 + c1;
    int c2 = b1 - c1;
    int d2 = a1 - d1;
    a2 += a2 < 0;
    b2 += b2 < 0;
    c2 += c2 < 0;
    d2 += d2 < 0;
    output[i + 0] = static_cast<int16_t>((a2 + 3) >> 3);
    output[i + 4] = static_cast<int16_t>((b2 + 3) >> 3);
    output[i + 8] = static_cast<int16_t>((c2 + 3) >> 3);
    output[i + 12] = static_cast<int16_t>((d2 + 3) >> 3);
  }
}

// The inverse transforms exactly as a decoder runs them, so that the reference stays the
// decoder's picture bit for bit.
void InverseWalsh(const int16_t* input, int16_t* output) {
  // Columns before rows, the reverse of the forward transforms. The order and the rounding are
  // part of the format, so neither can be changed. A lone 640 returns as 80 in all 16 places.
  int16_t columns[16];
  for (int i = 0; i < 4; ++i) {
    const int16_t* ip = input + i;
    const int a1 = ip[0] + ip[12];
    const int b1 = ip[4] + ip[8];
    const int c1 = ip[4] - ip[8];
    const int d1 = ip[0] - ip[12];
    columns[i + 0] = static_cast<int16_t>(a1 + b1);
    columns[i + 4] = static_cast<int16_t>(c1 + d1);
    columns[i + 8] = static_cast<int16_t>(a1 - b1);
    columns[i + 12] = static_cast<int16_t>(d1 - c1);
  }
  for (int i = 0; i < 4; ++i) {
    const int16_t* ip = columns + static_cast<ptrdiff_t>(i) * 4;
    const int a1 = ip[0] + ip[3];
    const int b1 = ip[1] + ip[2];
    const int c1 = ip[1] - ip[2];
    const int d1 = ip[0] - ip[3];
    output[i * 4 + 0] = static_cast<int16_t>((a1 + b1 + 3) >> 3);
    output[i * 4 + 1] = static_cast<int16_t>((c1 + d1 + 3) >> 3);
    output[i * 4 + 2] = static_cast<int16_t>((a1 - b1 + 3) >> 3);
    output[i * 4 + 3] = static_cast<int16_t>((d1 - c1 + 3) >> 3);
  }
}

// |picture| holds the prediction on entry and the decoded pixels on return; with no motion,
// prediction and result share the same place. A lone DC of 80 adds (80 + 4) >> 3 = 10 to each
// pixel.
void InverseDctAdd(const int16_t* input, uint8_t* picture, int stride) {
  constexpr int kCos = 20091;  // cos(pi/8) * sqrt(2) - 1, in 1/65536
  constexpr int kSin = 35468;  // sin(pi/8) * sqrt(2), in 1/65536
  int16_t columns[16];
  for (int i = 0; i < 4; ++i) {
    const int16_t* ip = input + i;
    const int a1 = ip[0] + ip[8];
    const int b1 = ip[0] - ip[8];
    // The 1 left out of kCos comes back as the added ip term. The truncation of each product has
    // to match the decoder's, so these expressions cannot be regrouped.
    const int c1 = ((ip[4] * kSin) >> 16) - (ip[12] + ((ip[12] * kCos) >> 16));
    const int d1 = (ip[4] + ((ip[4] * kCos) >> 16)) + ((ip[12] * kSin) >> 16);
    columns[i + 0] = static_cast<int16_t>(a1 + d1);
    columns[i + 12] = static_cast<int16_t>(a1 - d1);
    columns[i + 4] = static_cast<int16_t>(b1 + c1);
    columns[i + 8] = static_cast<int16_t>(b1 - c1);
  }
  for (int i = 0; i < 4; ++i) {
    const int16_t* ip = columns + static_cast<ptrdiff_t>(i) * 4;
    const int a1 = ip[0] + ip[2];
    const int b1 = ip[0] - ip[2];
    const int c1 = ((ip[1] * kSin) >> 16) - (ip[3] + ((ip[3] * kCos) >> 16));
    const int d1 = (ip[1] + ((ip[1] * kCos) >> 16)) + ((ip[3] * kSin) >> 16);
    const int16_t out[4] = {
        static_cast<int16_t>((a1 + d1 + 4) >> 3), static_cast<int16_t>((b1 + c1 + 4) >> 3),
        static_cast<int16_t>((b1 - c1 + 4) >> 3), static_cast<int16_t>((a1 - d1 + 4) >> 3)};
    uint8_t* row = picture + static_cast<ptrdiff_t>(i) * stride;
    // Saturates as the decoder does; wrapping would make the reference drift from its picture.
    for (int c = 0; c < 4; ++c) row[c] = static_cast<uint8_t>(std::clamp(out[c] + row[c], 0, 255));
  }
}

// Rounds to the nearest level, alike for both signs: with step 10, 24 gives 2 and -25 gives -3.
// |step| must be positive. The cap is the largest magnitude the format's tokens are meant to
// carry.
int16_t Quantize(int coefficient, int step) {
  const int level = std::min(2048, (std::abs(coefficient) + step / 2) / step);
  return static_cast<int16_t>(coefficient < 0 ? -level : level);
}

// The difference of a 4x4 block of |source| (clamped to its |width| x |height|) at (|x|, |y|)
// against |reference| there.
void Difference(const uint8_t* source, int width, int height, int x, int y,
                const uint8_t* reference, int referenceStride, int16_t* out) {
  for (int r = 0; r < 4; ++r) {
    const int sy = std::min(height - 1, y + r);
    const uint8_t* sourceRow = source + static_cast<size_t>(sy) * width;
    const uint8_t* referenceRow = reference + static_cast<size_t>(y + r) * referenceStride;
    for (int c = 0; c < 4; ++c) {
      const int sx = std::min(width - 1, x + c);
      out[r * 4 + c] = static_cast<int16_t>(sourceRow[sx] - referenceRow[x + c]);
    }
  }
}

// The first part of an inter frame's header: no segments, no loop filter, one token partition,
// the quantizer, only the last frame replaced. With |setDefaults| every coefficient probability
// is set to its default value, which the frames after this one keep; otherwise none changes.
void PutFrameHeader(BoolEncoder* header, int quantizer, int probabilitySkipOff, bool setDefaults) {
  // The decoder reads these fields by position, so none can be moved or dropped.
  header->put(false, 128);  // no segmentation
  header->put(false, 128);  // filter type
  header->literal(0, 6);    // loop filter level
  header->literal(0, 3);    // sharpness
  header->put(false, 128);  // no loop filter deltas
  header->literal(0, 2);    // one token partition
  header->literal(static_cast<uint32_t>(quantizer), 7);
  for (int i = 0; i < 5; ++i) header->put(false, 128);  // no quantizer deltas
  header->put(false, 128);                              // golden frame kept
  header->put(false, 128);                              // alternate frame kept
  header->literal(0, 2);                                // nothing copied to the golden frame
  header->literal(0, 2);                                // nor to the alternate one
  header->put(false, 128);                              // sign biases
  header->put(false, 128);
  // When defaults are sent this must be on: otherwise the decoder would forget them after this
  // frame, while the coder's next frames count on them without sending them again.
  header->put(setDefaults, 128);  // whether this frame's probabilities are kept for the next
  header->put(true, 128);         // this frame becomes the last frame
  // One update flag per probability, each with its own odds, followed by the new value if set. The
  // bound is a count of entries only as long as the table holds single bytes.
  for (size_t i = 0; i < sizeof(kVp8CoefUpdateProbs); ++i) {
    header->put(setDefaults, kVp8CoefUpdateProbs[i]);
    if (setDefaults) header->literal(kVp8DefaultCoefProbs[i], 8);
  }
  header->put(true, 128);  // skipped macroblocks are flagged
  header->literal(static_cast<uint32_t>(probabilitySkipOff), 8);
  header->literal(kProbabilityIntra, 8);
  header->literal(kProbabilityLast, 8);
  header->literal(128, 8);  // golden against alternate frame: neither is used
  header->put(false, 128);  // intra mode probabilities kept
  header->put(false, 128);
  for (uint8_t probability : kVp8MvUpdateProbs) header->put(false, probability);
}

// Every macroblock: no motion from the last frame, with its difference when |coded| (in
// coding order) holds it, skipped otherwise.
void PutModes(BoolEncoder* header, int columns, int rows, const std::vector<int>& coded,
              int probabilitySkipOff) {
  // The neighbours above and to the left that are in the picture count for the probability
  // of that mode.
  size_t next = 0;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      // |coded| has to be ascending: one cursor walks along it, and an index out of order would
      // never match, leaving its macroblock flagged as skipped while its tokens are still written.
      const bool withResidual = next < coded.size() && coded[next] == row * columns + column;
      if (withResidual) ++next;
      header->put(!withResidual, probabilitySkipOff);
      header->put(true, kProbabilityIntra);
      header->put(false, kProbabilityLast);
      // Above and left weigh 2 each, the diagonal 1. That gives 0 in the top left corner, 2 along
      // the rest of the top row and left column, and 5 everywhere else.
      const int neighbours = (row > 0 ? 2 : 0) + (column > 0 ? 2 : 0) + (row > 0 && column > 0);
      header->put(false, kVp8ModeContexts[static_cast<size_t>(neighbours) * 4]);
    }
  }
}

}  // namespace

// A 200 x 120 picture gets 13 columns and 8 rows, so the luma reference is 208 x 128. The step
// sizes follow the format's own scaling and limits, because the decoder derives the same ones from
// the index alone. The initializers read quantizer_, columns_ and rows_, so those must stay
// declared before the members computed from them. The reference starts as zeros until
// setReference() fills it.
Vp8PatchCoder::Vp8PatchCoder(int width, int height, int quantizer)
    : width_(width),
      height_(height),
      columns_((width + 15) / 16),
      rows_((height + 15) / 16),
      quantizer_(std::clamp(quantizer, 0, 127)),
      y1Ac_(kVp8AcQuant[quantizer_]),
      y2Dc_(kVp8DcQuant[quantizer_] * 2),
      y2Ac_(std::max(8, (kVp8AcQuant[quantizer_] * 101581) >> 16)),
      uvDc_(std::min(132, kVp8DcQuant[quantizer_])),
      uvAc_(kVp8AcQuant[quantizer_]),
      y_(static_cast<size_t>(columns_) * 16 * rows_ * 16),
      u_(static_cast<size_t>(columns_) * 8 * rows_ * 8),
      v_(u_.size()),
      above_(static_cast<size_t>(columns_) * 9),
      aboveRow_(static_cast<size_t>(columns_), -2) {}

// Copies row by row because the given planes may have wider rows than the packed reference.
void Vp8PatchCoder::setReference(const uint8_t* y, int yRowBytes, const uint8_t* u,
                                 const uint8_t* v, int uvRowBytes) {
  setDefaults_ = true;
  for (int row = 0; row < rows_ * 16; ++row) {
    std::memcpy(y_.data() + static_cast<size_t>(row) * yStride(),
                y + static_cast<ptrdiff_t>(row) * yRowBytes, static_cast<size_t>(yStride()));
  }
  for (int row = 0; row < rows_ * 8; ++row) {
    std::memcpy(u_.data() + static_cast<size_t>(row) * uvStride(),
                u + static_cast<ptrdiff_t>(row) * uvRowBytes, static_cast<size_t>(uvStride()));
    std::memcpy(v_.data() + static_cast<size_t>(row) * uvStride(),
                v + static_cast<ptrdiff_t>(row) * uvRowBytes, static_cast<size_t>(uvStride()));
  }
}

// Leaves the reference alone, so code() can test a macroblock and drop it without any effect on
// the picture.
bool Vp8PatchCoder::quantize(const FramePlanes& planes, int column, int row,
                             Macroblock* block) const {
  bool any = false;
  int16_t difference[16];
  int16_t transformed[16];
  int16_t dcs[16];
  for (int b = 0; b < 16; ++b) {
    const int x = column * 16 + (b & 3) * 4;
    const int y = row * 16 + (b >> 2) * 4;
    Difference(planes.y(), width_, height_, x, y, y_.data(), yStride(), difference);
    ForwardDct(difference, 4, transformed);
    dcs[b] = transformed[0];
    int16_t* out = block->coefficients[b];
    // The DC travels in block 24 instead. PutBlock starts luma blocks at 1 and reconstruct() takes
    // the DC from the inverse Walsh, so this slot is never used.
    out[0] = 0;
    for (int i = 1; i < 16; ++i) {
      out[i] = Quantize(transformed[i], y1Ac_);
      any = any || out[i] != 0;
    }
  }
  // Has to wait for the loop above, which collects all 16 DCs. |transformed| is reused for the
  // result.
  ForwardWalsh(dcs, transformed);
  for (int i = 0; i < 16; ++i) {
    block->coefficients[24][i] = Quantize(transformed[i], i == 0 ? y2Dc_ : y2Ac_);
    any = any || block->coefficients[24][i] != 0;
  }
  const uint8_t* chroma[2] = {planes.u(), planes.v()};
  const uint8_t* reference[2] = {u_.data(), v_.data()};
  for (int plane = 0; plane < 2; ++plane) {
    for (int b = 0; b < 4; ++b) {
      const int x = column * 8 + (b & 1) * 4;
      const int y = row * 8 + (b >> 1) * 4;
      Difference(chroma[plane], planes.chromaWidth(), planes.chromaHeight(), x, y, reference[plane],
                 uvStride(), difference);
      ForwardDct(difference, 4, transformed);
      int16_t* out = block->coefficients[16 + plane * 4 + b];
      for (int i = 0; i < 16; ++i) {
        out[i] = Quantize(transformed[i], i == 0 ? uvDc_ : uvAc_);
        any = any || out[i] != 0;
      }
    }
  }
  return any;
}

// Repeats the decoder's steps from the quantized levels, not from the source, so that the
// quantizer's loss is in the reference too and later frames can correct it. It adds in place, so
// it must run exactly once per coded macroblock.
void Vp8PatchCoder::reconstruct(const Macroblock& block, int column, int row) {
  int16_t input[16];
  for (int i = 0; i < 16; ++i) {
    input[i] = static_cast<int16_t>(block.coefficients[24][i] * (i == 0 ? y2Dc_ : y2Ac_));
  }
  int16_t dcs[16];
  InverseWalsh(input, dcs);
  for (int b = 0; b < 16; ++b) {
    // The DC comes back from the second order block already scaled, so it is not multiplied by a
    // step.
    input[0] = dcs[b];
    for (int i = 1; i < 16; ++i) input[i] = static_cast<int16_t>(block.coefficients[b][i] * y1Ac_);
    uint8_t* at = y_.data() + static_cast<size_t>(row * 16 + (b >> 2) * 4) * yStride() +
                  static_cast<size_t>(column * 16 + (b & 3) * 4);
    InverseDctAdd(input, at, yStride());
  }
  uint8_t* chroma[2] = {u_.data(), v_.data()};
  for (int plane = 0; plane < 2; ++plane) {
    for (int b = 0; b < 4; ++b) {
      const int16_t* coefficients = block.coefficients[16 + plane * 4 + b];
      for (int i = 0; i < 16; ++i) {
        input[i] = static_cast<int16_t>(coefficients[i] * (i == 0 ? uvDc_ : uvAc_));
      }
      uint8_t* at = chroma[plane] + static_cast<size_t>(row * 8 + (b >> 1) * 4) * uvStride() +
                    static_cast<size_t>(column * 8 + (b & 1) * 4);
      InverseDctAdd(input, at, uvStride());
    }
  }
}

// Relies on coded_ and blocks_ running in parallel: blocks_[i] belongs to macroblock coded_[i].
void Vp8PatchCoder::putTokens(vp8_patch::BoolEncoder* tokens) {
  // A skipped macroblock leaves zero contexts to its neighbours; only coded ones set them. So a
  // column's contexts hold only when the macroblock just above was coded, the left ones only
  // when the one just before was.
  std::fill(aboveRow_.begin(), aboveRow_.end(), -2);
  // Laid out like the entries of above_: 0 to 3 luma, 4 and 5 U, 6 and 7 V, 8 second order.
  uint8_t left[9] = {};
  for (size_t i = 0; i < coded_.size(); ++i) {
    const int index = coded_[i];
    const int row = index / columns_;
    const int column = index % columns_;
    // The test for column 0 is needed because index - 1 is then the end of the row above, not a
    // left neighbour.
    if (i == 0 || coded_[i - 1] != index - 1 || column == 0) {
      std::fill(std::begin(left), std::end(left), 0);
    }
    uint8_t* above = above_.data() + static_cast<size_t>(column) * 9;
    // The filler -2 never equals row - 1, whereas -1 would in row 0 and let contexts of an earlier
    // frame through.
    if (aboveRow_[static_cast<size_t>(column)] != row - 1) std::fill(above, above + 9, 0);
    aboveRow_[static_cast<size_t>(column)] = row;
    const Macroblock& block = blocks_[i];
    // The context is the number of neighbours, 0 to 2, whose matching block had coefficients. The
    // second order block comes first, then luma, U and V, as the decoder expects.
    above[8] = left[8] = PutBlock(tokens, kTypeY2, above[8] + left[8], block.coefficients[24], 0);
    for (int b = 0; b < 16; ++b) {
      uint8_t& a = above[b & 3];
      uint8_t& l = left[b >> 2];
      a = l = PutBlock(tokens, kTypeLumaAfterY2, a + l, block.coefficients[b], 1);
    }
    for (int b = 0; b < 8; ++b) {
      const int plane = b >> 2;
      // For b = 6, the third V block, this is above[6] and left[7], with the coefficients in block
      // 22.
      uint8_t& a = above[4 + plane * 2 + (b & 1)];
      uint8_t& l = left[4 + plane * 2 + ((b & 3) >> 1)];
      a = l = PutBlock(tokens, kTypeChroma, a + l, block.coefficients[16 + b], 0);
    }
    reconstruct(block, column, row);
  }
}

void Vp8PatchCoder::code(const FramePlanes& planes, const std::vector<uint8_t>& changed,
                         std::vector<uint8_t>* frame) {
  // The changed macroblocks whose difference survives the quantizer, in coding order.
  coded_.clear();
  // Clearing keeps the capacity, so the storage is reused by the next frame.
  blocks_.clear();
  const int count = columns_ * rows_;
  // Macroblocks beyond the end of a short |changed| count as unchanged.
  for (int index = 0; index < count && index < static_cast<int>(changed.size()); ++index) {
    if (changed[static_cast<size_t>(index)] == 0) continue;
    blocks_.emplace_back();
    // A macroblock whose difference quantizes to nothing is dropped and sent as skipped, which
    // keeps the two lists in step. If none is left the frame is still complete and repeats the
    // last picture.
    if (quantize(planes, index % columns_, index / columns_, &blocks_.back())) {
      coded_.push_back(index);
    } else {
      blocks_.pop_back();
    }
  }

  frame->assign(3, 0);  // the frame tag, written last
  BoolEncoder header(frame);
  // The chance that the skip flag is 0, which is the share of macroblocks with coefficients: 2 of
  // 104 give 512 / 104 = 4. All of them would give 256, too large for the 8 bits of the header,
  // hence the upper limit.
  const int probabilitySkipOff =
      std::clamp(static_cast<int>(coded_.size() * 256 / static_cast<size_t>(count)), 1, 254);
  PutFrameHeader(&header, quantizer_, probabilitySkipOff, setDefaults_);
  // Cleared only after the header has used it; setReference() sets it again.
  setDefaults_ = false;
  PutModes(&header, columns_, rows_, coded_, probabilitySkipOff);
  header.finish();
  // Measured after finish(), whose last bytes count, and before the tokens are appended; the 3 is
  // the tag.
  const size_t firstPartition = frame->size() - 3;

  BoolEncoder tokens(frame);
  putTokens(&tokens);
  tokens.finish();

  // Bit 0 marks an inter frame, then come version 2, the show flag at bit 4 and the partition size
  // from bit 5, lowest byte first. A size of 1000 gives 32000 + 21 = 32021, the bytes 0x15, 0x7D,
  // 0x00. The size has 19 bits, so it must stay below 524288.
  const uint32_t tag = 1U | (2U << 1) | (1U << 4) | (static_cast<uint32_t>(firstPartition) << 5);
  (*frame)[0] = static_cast<uint8_t>(tag);
  (*frame)[1] = static_cast<uint8_t>(tag >> 8);
  (*frame)[2] = static_cast<uint8_t>(tag >> 16);
}
