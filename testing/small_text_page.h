#ifndef TESTING_SMALL_TEXT_PAGE_H_
#define TESTING_SMALL_TEXT_PAGE_H_

#include <cstdint>
#include <memory>

#include "screenshot/rgb_image.h"

// A browser page of small, anti-aliased text and thin lines, drawn in code: a tool bar, a
// column of links with 1-pixel separators, paragraphs with lines 16 pixels apart, a table of
// 16-pixel rows with 1-pixel grid lines and striped rows, underlined links, framed boxes and
// dotted rules. The glyphs (8 pixels from ascender to baseline) are stroke shapes of a made-up
// alphabet, rendered as an LCD font renderer renders them, with coloured fringes. The same
// pixels for the same size on every machine; any size works, the layout is made for
// 1920 x 1080 and cut off on a smaller picture.
std::unique_ptr<RgbImage> SmallTextPage(uint64_t width, uint64_t height);

#endif  // TESTING_SMALL_TEXT_PAGE_H_
