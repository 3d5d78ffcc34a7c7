/*
 * Draws pictures and rectangles into a screen-sized X window, with colours turned into pixel
 * values of the default visual. open() has to succeed before any drawing or size query, as these
 * use its connection and window. A picture goes through convert(), which asks pixelValue() for
 * each pixel, and then drawInStrips(); paint() is the case of a single strip. Xlib buffers
 * requests: XFlush() only sends them, while XSync() also waits until the server has handled them.
 */
#include "testing/screen_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <vector>

#include "screenshot/rgb_image.h"

namespace {

// Places an 8-bit channel in the bits of |mask|, keeping its high bits.
unsigned long PlaceChannel(uint8_t value, unsigned long mask) {
  if (mask == 0) return 0;
  // With the mask 0xF800 the shift is 11 and there are 5 bits: 200 becomes 200 >> 3 = 25, and 25
  // << 11 = 0xC800. In a mask wider than 8 bits the extra low bits stay 0. The bits of the mask
  // must be adjacent.
  const int shift = __builtin_ctzl(mask);
  const int bits = __builtin_popcountl(mask);
  const unsigned long channel = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8)
                                          : static_cast<unsigned long>(value) >> (8 - bits);
  return (channel << shift) & mask;
}

}  // namespace

void ScreenPainter::DisplayCloser::operator()(Display* display) const { XCloseDisplay(display); }

ScreenPainter::ScreenPainter() = default;

ScreenPainter::~ScreenPainter() {
  // The GC and the window go while the connection is still open, since |display_| closes it only
  // after this body. Without a successful open() there is nothing to release.
  if (display_ != nullptr && gc_ != nullptr) XFreeGC(display_.get(), gc_);
  if (display_ != nullptr && window_ != 0) {
    XDestroyWindow(display_.get(), window_);
    XSync(display_.get(), False);
  }
}

bool ScreenPainter::open(const std::string& displayName, std::string* error) {
  display_.reset(XOpenDisplay(displayName.c_str()));
  if (display_ == nullptr) {
    *error = "cannot open display " + displayName;
    return false;
  }
  Display* display = display_.get();
  screen_ = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  // Window managers leave such a window alone, so it keeps its place and size and gets no frame.
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen_);
  window_ =
      XCreateWindow(display, RootWindow(display, screen_), 0, 0, static_cast<unsigned>(width()),
                    static_cast<unsigned>(height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window_);
  XSync(display, False);
  return true;
}

int ScreenPainter::width() const { return DisplayWidth(display_.get(), screen_); }
int ScreenPainter::height() const { return DisplayHeight(display_.get(), screen_); }
int ScreenPainter::depth() const { return DefaultDepth(display_.get(), screen_); }

unsigned long ScreenPainter::pixelValue(uint8_t red, uint8_t green, uint8_t blue) {
  Display* display = display_.get();
  const Visual* visual = DefaultVisual(display, screen_);
  if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
    return PlaceChannel(red, visual->red_mask) | PlaceChannel(green, visual->green_mask) |
           PlaceChannel(blue, visual->blue_mask);
  }
  const uint32_t key = uint32_t{red} << 16 | uint32_t{green} << 8 | blue;
  // XAllocColor() waits for the server's answer, so the result is kept per colour; a failed one is
  // kept too, as 0, and not tried again.
  auto cell = cells_.find(key);
  if (cell != cells_.end()) return cell->second;
  XColor colour{};
  // Times 257 spreads 8 bits over 16: 255 becomes 65535 and 128 becomes 0x8080, whose top byte is
  // 128 again.
  colour.red = static_cast<unsigned short>(red * 257);
  colour.green = static_cast<unsigned short>(green * 257);
  colour.blue = static_cast<unsigned short>(blue * 257);
  const unsigned long pixel =
      XAllocColor(display, DefaultColormap(display, screen_), &colour) ? colour.pixel : 0;
  cells_[key] = pixel;
  return pixel;
}

std::array<uint8_t, 3> ScreenPainter::storedColour(uint8_t red, uint8_t green, uint8_t blue) {
  XColor colour{};
  colour.pixel = pixelValue(red, green, blue);
  XQueryColor(display_.get(), DefaultColormap(display_.get(), screen_), &colour);
  return {static_cast<uint8_t>(colour.red >> 8), static_cast<uint8_t>(colour.green >> 8),
          static_cast<uint8_t>(colour.blue >> 8)};
}

bool ScreenPainter::paint(const RgbImage& picture) {
  return paintInStrips(picture, static_cast<int>(picture.height()), 0);
}

struct ConvertedPicture {
  XImage* image = nullptr;
  std::vector<char> data;  // the image's pixels
};

void ConvertedPictureDeleter::operator()(ConvertedPicture* picture) const {
  if (picture->image != nullptr) {
    // XDestroyImage() would otherwise free this buffer, and the vector would free it a second
    // time.
    picture->image->data = nullptr;  // owned by |data|
    XDestroyImage(picture->image);
  }
  delete picture;
}

bool ScreenPainter::paintInStrips(const RgbImage& picture, int stripRows, int pauseUs) {
  const ConvertedPicturePtr converted = convert(picture);
  return converted != nullptr && drawInStrips(*converted, stripRows, pauseUs);
}

ConvertedPicturePtr ScreenPainter::convert(const RgbImage& picture) {
  Display* display = display_.get();
  const int w = static_cast<int>(picture.width());
  const int h = static_cast<int>(picture.height());
  if (w <= 0 || h <= 0 || w > width() || h > height()) return nullptr;
  ConvertedPicturePtr converted(new ConvertedPicture);
  converted->image =
      XCreateImage(display, DefaultVisual(display, screen_), static_cast<unsigned>(depth()),
                   ZPixmap, 0, nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  if (converted->image == nullptr) return nullptr;
  XImage* image = converted->image;
  // Xlib works out the row length, padded to 32 bits, so the buffer can be sized only now: 3
  // pixels of 16 bits take 6 bytes, padded to 8, and two such rows need 16.
  converted->data.resize(static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(h));
  image->data = converted->data.data();
  const uint8_t* rgb = picture.pixels();
  for (int y = 0; y < h; ++y) {
    // |rgb| runs on from row to row, so the source rows must follow each other without padding.
    for (int x = 0; x < w; ++x, rgb += 3)
      XPutPixel(image, x, y, pixelValue(rgb[0], rgb[1], rgb[2]));
  }
  return converted;
}

bool ScreenPainter::drawInStrips(const ConvertedPicture& picture, int stripRows, int pauseUs) {
  Display* display = display_.get();
  XImage* image = picture.image;
  const int w = image->width;
  const int h = image->height;
  // A step of 0 rows would never reach the end of the picture.
  if (stripRows <= 0) return false;
  if (gc_ == nullptr) gc_ = XCreateGC(display, window_, 0, nullptr);
  for (int y = 0; y < h; y += stripRows) {
    // 100 rows in strips of 40 give 40, 40 and 20 rows, at y = 0, 40 and 80.
    const int rows = h - y < stripRows ? h - y : stripRows;
    XPutImage(display, window_, gc_, image, 0, y, 0, y, static_cast<unsigned>(w),
              static_cast<unsigned>(rows));
    // The last strip needs no flush or pause, since XSync() below sends it.
    if (y + rows < h) {
      // Each strip reaches the server on its own, as a browser's drawing does.
      XFlush(display);
      if (pauseUs > 0) usleep(static_cast<useconds_t>(pauseUs));
    }
  }
  XSync(display, False);
  return true;
}

void ScreenPainter::fill(int x, int y, int width, int height, uint8_t red, uint8_t green,
                         uint8_t blue) {
  Display* display = display_.get();
  GC gc = XCreateGC(display, window_, 0, nullptr);
  XSetForeground(display, gc, pixelValue(red, green, blue));
  XFillRectangle(display, window_, gc, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XFreeGC(display, gc);
  XSync(display, False);
}

void ScreenPainter::fillAndFlush(int x, int y, int width, int height, uint8_t red, uint8_t green,
                                 uint8_t blue) {
  Display* display = display_.get();
  if (gc_ == nullptr) gc_ = XCreateGC(display, window_, 0, nullptr);
  // |gc_| is shared with drawInStrips() and keeps its last colour, so the colour is set on each
  // call.
  XSetForeground(display, gc_, pixelValue(red, green, blue));
  XFillRectangle(display, window_, gc_, x, y, static_cast<unsigned>(width),
                 static_cast<unsigned>(height));
  XFlush(display);
}

void ScreenPainter::sync() { XSync(display_.get(), False); }
