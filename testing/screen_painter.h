#ifndef TESTING_SCREEN_PAINTER_H_
#define TESTING_SCREEN_PAINTER_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class RgbImage;

// NOLINTNEXTLINE(bugprone-reserved-identifier): Xlib's own name, declared to keep Xlib.h out
struct _XDisplay;
typedef struct _XDisplay Display;

// A picture converted once to a screen's pixel values, to be drawn again and again (defined in
// screen_painter.cc, where Xlib is).
struct ConvertedPicture;
struct ConvertedPictureDeleter {
  void operator()(ConvertedPicture* picture) const;
};
using ConvertedPicturePtr = std::unique_ptr<ConvertedPicture, ConvertedPictureDeleter>;

// Puts known pixels on an X screen, for tests and benchmarks. Opens its own connection and
// shows an override-redirect window that covers the whole default screen; what it draws stays
// on the screen until the painter is destroyed.
class ScreenPainter {
 public:
  ScreenPainter();
  ~ScreenPainter();
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

  // False with |*error| set when the display cannot be opened.
  bool open(const std::string& displayName, std::string* error);

  int width() const;
  int height() const;
  int depth() const;

  // Draws |picture| with its top-left corner at the screen's top-left corner, each colour
  // reduced to the screen's visual (5-6-5 at depth 16, a colour-map cell on a colour-mapped
  // visual, so a picture with more colours than the map has free cells comes out wrong there).
  // The picture must fit on the screen. Returns once the server has drawn it.
  bool paint(const RgbImage& picture);
  // As paint(), but in strips of |stripRows| rows, one XPutImage each, flushed to the server one
  // by one with a pause of |pauseUs| microseconds between them (none for 0), the way a browser
  // puts a large picture on the screen. Returns once the server has drawn the last strip.
  bool paintInStrips(const RgbImage& picture, int stripRows, int pauseUs);
  // |picture| converted to the screen's pixel values as paint() converts them; null when it does
  // not fit on the screen.
  ConvertedPicturePtr convert(const RgbImage& picture);
  // Draws a picture of convert() as paintInStrips() draws one: the way to draw the same picture
  // frame after frame without converting it each time.
  bool drawInStrips(const ConvertedPicture& picture, int stripRows, int pauseUs);
  // Fills a rectangle with one colour; returns once the server has drawn it.
  void fill(int x, int y, int width, int height, uint8_t red, uint8_t green, uint8_t blue);
  // The same in one request that is sent at once, without waiting for the server to draw it.
  void fillAndFlush(int x, int y, int width, int height, uint8_t red, uint8_t green, uint8_t blue);
  // Returns once the server has drawn everything sent so far.
  void sync();

  // The pixel value that paint() and fill() draw a colour with: its channels' high bits placed
  // in the visual's masks or, on a colour-mapped visual, a read-only cell of the default colour
  // map allocated for it (XAllocColor, once per colour; 0 when the map is full).
  unsigned long pixelValue(uint8_t red, uint8_t green, uint8_t blue);
  // The colour that the server reports (XQueryColor on the default colour map) for the pixel
  // value of that colour, each 16-bit component cut to its top byte.
  std::array<uint8_t, 3> storedColour(uint8_t red, uint8_t green, uint8_t blue);

 private:
  struct DisplayCloser {
    void operator()(Display* display) const;
  };

  std::unique_ptr<Display, DisplayCloser> display_;
  int screen_ = 0;
  unsigned long window_ = 0;
  // Xlib's GC of fillAndFlush(), made at its first use.
  // NOLINTNEXTLINE(bugprone-reserved-identifier): Xlib's own name, declared to keep Xlib.h out
  struct _XGC* gc_ = nullptr;
  // Colour-map cells allocated so far, by 0xRRGGBB.
  std::map<uint32_t, unsigned long> cells_;
};

#endif  // TESTING_SCREEN_PAINTER_H_
