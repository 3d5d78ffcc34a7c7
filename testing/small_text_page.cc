#include "testing/small_text_page.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

struct Rgb {
  uint8_t r;
  uint8_t g;
  uint8_t b;
};

// Every glyph lives in a box of this many pixels: ascenders from row 1, the x-height from row
// 4, the baseline below row 9, descenders down to row 11.
constexpr int kBoxWidth = 8;
constexpr int kBoxHeight = 12;
constexpr double kAscender = 1.0;
constexpr double kXHeight = 4.0;
constexpr double kBaseline = 9.5;
constexpr double kDescender = 11.5;
constexpr double kHalfStroke = 0.55;
constexpr int kSamples = 4;  // per pixel and axis
constexpr int kGlyphs = 40;
constexpr int kSpace = 3;

// One stroke of a glyph: a segment, or a ring (an ellipse outline; with |topHalf| only its
// upper half, an arch).
struct Stroke {
  bool ring;
  bool topHalf;
  double x0, y0, x1, y1;  // a segment's ends; a ring's centre and radii
};

bool Inside(const Stroke& s, double x, double y) {
  if (s.ring) {
    const double dx = (x - s.x0) / s.x1;
    const double dy = (y - s.y0) / s.y1;
    if (s.topHalf && y > s.y0) return false;
    const double distance = std::fabs(std::sqrt(dx * dx + dy * dy) - 1) * (s.x1 + s.y1) / 2;
    return distance <= kHalfStroke;
  }
  const double vx = s.x1 - s.x0;
  const double vy = s.y1 - s.y0;
  const double length2 = vx * vx + vy * vy;
  double t = length2 > 0 ? ((x - s.x0) * vx + (y - s.y0) * vy) / length2 : 0;
  t = std::max(0.0, std::min(1.0, t));
  const double ex = x - (s.x0 + t * vx);
  const double ey = y - (s.y0 + t * vy);
  return ex * ex + ey * ey <= kHalfStroke * kHalfStroke;
}

// A glyph's coverage of each pixel's red, green and blue stripe, 0 to 255, as an LCD font
// renderer gives it: the glyph is sampled at three times the horizontal resolution and spread
// over neighbouring stripes by the usual 5-tap filter, so its edges have coloured fringes. The
// box reaches one pixel beyond the glyph on either side, where the filter spreads it.
struct Glyph {
  int width = 0;  // the advance; the box is width + 2 pixels wide, from one pixel to the left
  std::array<std::array<std::array<uint8_t, 3>, kBoxWidth + 2>, kBoxHeight> cover{};
};

// The strokes of glyph kind |kind| in a box |w| pixels wide (left edge 0.5, right w - 0.5).
std::vector<Stroke> StrokesOf(int kind, double w) {
  const double l = 0.7;
  const double r = w - 0.7;
  const double mid = w / 2;
  const double bowlY = (kXHeight + kBaseline) / 2;
  const double bowlRx = (r - l) / 2;
  const double bowlRy = (kBaseline - kXHeight) / 2;
  const Stroke bowl{true, false, mid, bowlY, bowlRx, bowlRy};
  switch (kind % 10) {
    case 0:  // n
      return {{false, false, l, kXHeight, l, kBaseline},
              {true, true, mid, kXHeight + 1.6, bowlRx, 1.6},
              {false, false, r, kXHeight + 1.6, r, kBaseline}};
    case 1:  // o
      return {bowl};
    case 2:  // l
      return {{false, false, mid, kAscender, mid, kBaseline}};
    case 3:  // b
      return {{false, false, l, kAscender, l, kBaseline}, bowl};
    case 4:  // d
      return {{false, false, r, kAscender, r, kBaseline}, bowl};
    case 5:  // v
      return {{false, false, l, kXHeight, mid, kBaseline},
              {false, false, mid, kBaseline, r, kXHeight}};
    case 6:  // e
      return {{true, false, mid, bowlY, bowlRx, bowlRy}, {false, false, l, bowlY, r, bowlY}};
    case 7:  // p
      return {{false, false, l, kXHeight, l, kDescender}, bowl};
    case 8:  // t
      return {{false, false, mid, kAscender + 1, mid, kBaseline},
              {false, false, l, kXHeight, r, kXHeight}};
    default:  // x
      return {{false, false, l, kXHeight, r, kBaseline}, {false, false, r, kXHeight, l, kBaseline}};
  }
}

// How many of the kSamples x kSamples points of stripe |sx| in pixel row |py| of a glyph box
// fall inside |strokes|; the glyph starts one pixel (three stripes) in.
int Hits(const std::vector<Stroke>& strokes, int sx, int py) {
  int hits = 0;
  for (int row = 0; row < kSamples; ++row) {
    for (int col = 0; col < kSamples; ++col) {
      const double x = (sx + (col + 0.5) / kSamples) / 3 - 1;
      const double y = py + (row + 0.5) / kSamples;
      if (std::any_of(strokes.begin(), strokes.end(),
                      [&](const Stroke& s) { return Inside(s, x, y); })) {
        ++hits;
      }
    }
  }
  return hits;
}

Glyph Render(int kind, int width) {
  static constexpr int kTaps[5] = {8, 77, 86, 77, 8};  // sums to 256
  Glyph glyph;
  glyph.width = width;
  const std::vector<Stroke> strokes = StrokesOf(kind, width);
  const int stripes = 3 * (width + 2);
  for (int py = 0; py < kBoxHeight; ++py) {
    // The coverage of each stripe, 0 to kSamples * kSamples, the glyph one pixel in.
    std::vector<int> stripe(static_cast<size_t>(stripes), 0);
    for (int sx = 0; sx < stripes; ++sx) stripe[static_cast<size_t>(sx)] = Hits(strokes, sx, py);
    for (int px = 0; px < width + 2; ++px) {
      for (int k = 0; k < 3; ++k) {
        int sum = 0;
        for (int t = 0; t < 5; ++t) {
          const int sx = 3 * px + k + t - 2;
          if (sx >= 0 && sx < stripes) sum += kTaps[t] * stripe[static_cast<size_t>(sx)];
        }
        glyph.cover[py][px][k] = static_cast<uint8_t>(sum * 255 / (256 * kSamples * kSamples));
      }
    }
  }
  return glyph;
}

// A small deterministic generator (the standard distributions differ between libraries).
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed) {}
  uint32_t next(uint32_t bound) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % bound;
  }

 private:
  uint32_t state_;
};

class Page {
 public:
  explicit Page(RgbImage* image)
      : image_(image),
        width_(static_cast<int64_t>(image->width())),
        height_(static_cast<int64_t>(image->height())) {
    for (int i = 0; i < kGlyphs; ++i) glyphs_.push_back(Render(i, 4 + (i * 7) % 4));
  }

  void fill(int64_t x, int64_t y, int64_t w, int64_t h, Rgb c) {
    const int64_t x0 = std::max<int64_t>(0, x);
    const int64_t y0 = std::max<int64_t>(0, y);
    const int64_t x1 = std::min(width_, x + w);
    const int64_t y1 = std::min(height_, y + h);
    for (int64_t row = y0; row < y1; ++row) {
      for (int64_t col = x0; col < x1; ++col) put(col, row, c);
    }
  }
  void hline(int64_t x, int64_t y, int64_t w, Rgb c) { fill(x, y, w, 1, c); }
  void vline(int64_t x, int64_t y, int64_t h, Rgb c) { fill(x, y, 1, h, c); }
  // A 1-pixel frame.
  void frame(int64_t x, int64_t y, int64_t w, int64_t h, Rgb c) {
    hline(x, y, w, c);
    hline(x, y + h - 1, w, c);
    vline(x, y, h, c);
    vline(x + w - 1, y, h, c);
  }
  // Every other pixel of a row.
  void dotted(int64_t x, int64_t y, int64_t w, Rgb c) {
    for (int64_t i = 0; i < w; i += 2) fill(x + i, y, 1, 1, c);
  }

  // One word of |letters| glyphs from |random| with its box's top at |top|; returns its width.
  int64_t word(int64_t x, int64_t top, int letters, Random* random, Rgb c, bool bold) {
    int64_t at = x;
    for (int i = 0; i < letters; ++i) {
      const Glyph& glyph = glyphs_[random->next(kGlyphs)];
      draw(glyph, at, top, c);
      if (bold) draw(glyph, at + 1, top, c);
      at += glyph.width + (bold ? 1 : 0);
    }
    return at - x;
  }

  // Lines of words from |x| to |x| + |w|, |lineHeight| apart, starting with the box top at
  // |top|; about one word in |linkEvery| is an underlined link (0: none). Returns the top of
  // the line after the last.
  int64_t paragraph(int64_t x, int64_t top, int64_t w, int lines, int lineHeight, Random* random,
                    Rgb c, int linkEvery) {
    static constexpr Rgb kLink{26, 13, 171};
    for (int line = 0; line < lines; ++line, top += lineHeight) {
      int64_t at = x;
      // The last line of a paragraph ends early.
      const int64_t end =
          line + 1 == lines ? x + w / 3 + random->next(static_cast<uint32_t>(w / 2)) : x + w;
      for (;;) {
        const int letters = 2 + static_cast<int>(random->next(8));
        if (at + int64_t{7} * letters > end) break;
        const bool link = linkEvery > 0 && random->next(static_cast<uint32_t>(linkEvery)) == 0;
        const int64_t width = word(at, top, letters, random, link ? kLink : c, false);
        if (link) hline(at, top + 10, width, kLink);
        at += width + kSpace;
      }
    }
    return top;
  }

 private:
  void put(int64_t x, int64_t y, Rgb c) {
    uint8_t* p = image_->mutablePixels() + (static_cast<size_t>(y) * image_->rowBytes()) +
                 static_cast<size_t>(x) * 3;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }

  void draw(const Glyph& glyph, int64_t x, int64_t top, Rgb c) {
    const uint8_t colour[3] = {c.r, c.g, c.b};
    for (int gy = 0; gy < kBoxHeight; ++gy) {
      const int64_t y = top + gy;
      if (y < 0 || y >= height_) continue;
      for (int gx = 0; gx < glyph.width + 2; ++gx) {
        const int64_t col = x - 1 + gx;
        if (col < 0 || col >= width_) continue;
        uint8_t* p = image_->mutablePixels() + (static_cast<size_t>(y) * image_->rowBytes()) +
                     static_cast<size_t>(col) * 3;
        for (int k = 0; k < 3; ++k) {
          const unsigned a = glyph.cover[gy][gx][k];
          p[k] = static_cast<uint8_t>((p[k] * (255 - a) + colour[k] * a + 127) / 255);
        }
      }
    }
  }

  RgbImage* image_;
  int64_t width_;
  int64_t height_;
  std::vector<Glyph> glyphs_;
};

constexpr Rgb kText{32, 33, 36};
constexpr Rgb kGrey{95, 99, 104};
constexpr Rgb kRule{218, 220, 224};
constexpr Rgb kPale{248, 249, 250};
constexpr Rgb kLinkBlue{26, 13, 171};

void DrawChrome(Page* page, Random* random) {
  page->fill(0, 0, 1920, 34, {222, 225, 230});
  page->fill(8, 6, 232, 28, {255, 255, 255});
  page->frame(8, 6, 232, 29, {196, 199, 204});
  page->word(20, 14, 6, random, kText, false);
  page->word(70, 14, 4, random, kText, false);
  page->hline(0, 34, 1920, {196, 199, 204});
  page->fill(120, 40, 1380, 24, {241, 243, 244});
  page->frame(120, 40, 1380, 24, kRule);
  page->paragraph(134, 46, 600, 1, 12, random, kText, 0);
  page->hline(0, 70, 1920, kRule);
}

void DrawNavigation(Page* page, Random* random) {
  page->fill(0, 71, 240, 1009, kPale);
  page->vline(240, 71, 1009, kRule);
  for (int64_t y = 84; y < 1040; y += 22) {
    page->word(16, y, 3 + static_cast<int>(random->next(6)), random, kLinkBlue, false);
    page->hline(12, y + 16, 216, {232, 234, 237});
  }
}

constexpr int64_t kColumns[] = {264, 330, 760, 980, 1120, 1300, 1560};
constexpr int64_t kTableRows = 48;
constexpr int64_t kTableRowHeight = 16;

// The table's header shading, its striped rows and its 1-pixel grid.
void DrawTableGrid(Page* page, int64_t top) {
  const int64_t left = kColumns[0];
  const int64_t right = kColumns[6];
  page->fill(left, top, right - left, kTableRowHeight, {241, 243, 244});
  for (int64_t row = 2; row < kTableRows; row += 2) {
    page->fill(left, top + row * kTableRowHeight, right - left, kTableRowHeight, kPale);
  }
  for (int64_t row = 0; row <= kTableRows; ++row) {
    page->hline(left, top + row * kTableRowHeight, right - left + 1, kRule);
  }
  for (int64_t x : kColumns) page->vline(x, top, kTableRows * kTableRowHeight, kRule);
}

// The words of column |col| of a row of the table's body, their box tops at |y|: links (the
// first word underlined) in column 1, a red or green status in column 3, grey notes in column 5.
void DrawTableCell(Page* page, Random* random, int col, int64_t y) {
  const int64_t x = kColumns[col] + 6;
  const int64_t end = kColumns[col + 1] - 6;
  Rgb colour = kText;
  if (col == 1) colour = kLinkBlue;
  if (col == 3) colour = random->next(3) == 0 ? Rgb{217, 48, 37} : Rgb{24, 128, 56};
  if (col == 5) colour = kGrey;
  int64_t at = x;
  for (int w = 0; w < 6; ++w) {
    const int letters = 2 + static_cast<int>(random->next(7));
    if (at + int64_t{7} * letters > end) break;
    const int64_t width = page->word(at, y, letters, random, colour, false);
    if (col == 1 && w == 0) page->hline(at, y + 10, width, colour);
    at += width + kSpace;
  }
}

void DrawTable(Page* page, Random* random, int64_t top) {
  DrawTableGrid(page, top);
  for (int64_t row = 0; row < kTableRows; ++row) {
    const int64_t y = top + row * kTableRowHeight + 2;
    for (int col = 0; col < 6; ++col) {
      if (row == 0) {
        page->word(kColumns[col] + 6, y, 3 + static_cast<int>(random->next(5)), random, kText,
                   true);
      } else {
        DrawTableCell(page, random, col, y);
      }
    }
  }
}

void DrawSideBoxes(Page* page, Random* random) {
  int64_t top = 96;
  for (int box = 0; box < 4; ++box) {
    const int lines = 6 + static_cast<int>(random->next(8));
    const int64_t height = 36 + lines * 13;
    page->frame(1584, top, 316, height, kRule);
    page->fill(1585, top + 1, 314, 22, kPale);
    page->hline(1585, top + 23, 314, kRule);
    page->word(1594, top + 6, 5, random, kText, true);
    page->paragraph(1594, top + 30, 290, lines, 13, random, kGrey, 5);
    page->dotted(1594, top + height - 6, 290, {189, 193, 198});
    top += height + 16;
  }
}

}  // namespace

std::unique_ptr<RgbImage> SmallTextPage(uint64_t width, uint64_t height) {
  auto image = std::make_unique<RgbImage>(width, height, 255);
  Page page(image.get());
  Random random(20261224);
  DrawChrome(&page, &random);
  DrawNavigation(&page, &random);
  int64_t top = page.paragraph(264, 102, 1290, 1, 14, &random, kText, 0);  // the title
  top = page.paragraph(264, top + 6, 1290, 7, 16, &random, kText, 9);
  DrawTable(&page, &random, top + 10);
  top += 10 + kTableRows * kTableRowHeight + 12;
  top = page.paragraph(264, top, 1290, 6, 16, &random, kText, 7);
  page.hline(264, top + 8, 1296, kRule);
  page.paragraph(264, top + 18, 1290, 4, 14, &random, kGrey, 0);
  DrawSideBoxes(&page, &random);
  page.fill(0, 1050, 1920, 30, kPale);
  page.hline(0, 1050, 1920, kRule);
  page.paragraph(264, 1060, 900, 1, 12, &random, kGrey, 0);
  return image;
}
