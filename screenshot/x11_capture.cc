#include "screenshot/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "screenshot/shm_band_grab.h"
#include "screenshot/x_wait.h"

namespace {

// Xlib reports protocol errors to one process-wide handler, whose default prints the error and
// ends the process. While an ErrorTrap is alive, errors on its connection are recorded instead;
// errors on other connections still go to the handler that was installed before. I/O errors
// (a lost connection) keep Xlib's default handling.
//
// The handler and its state are process-wide, so at most one ErrorTrap may be alive at a time,
// in the whole process: a second one would take the first one's errors and, when it ends, put
// back the first one's handler as "previous" for good. Its one user, the attach of a
// shared-memory segment, ends its trap before it returns.
struct TrapState {
  Display* display = nullptr;
  bool failed = false;
  XErrorEvent error{};
  XErrorHandler previous = nullptr;
};
TrapState g_trap;

int RecordError(Display* display, XErrorEvent* error) {
  if (display == g_trap.display) {
    if (!g_trap.failed) g_trap.error = *error;
    g_trap.failed = true;
    return 0;
  }
  return g_trap.previous != nullptr ? g_trap.previous(display, error) : 0;
}

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    assert(g_trap.display == nullptr && "only one ErrorTrap may be alive at a time");
    g_trap = TrapState();
    g_trap.display = display;
    g_trap.previous = XSetErrorHandler(RecordError);
  }
  ~ErrorTrap() { end(nullptr); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request made so far, puts the handler back and
  // returns true when none of them failed; otherwise |*why| (if given) describes the error.
  bool end(std::string* why) {
    if (ended_) return !failed_;
    ended_ = true;
    XSync(display_, False);
    XSetErrorHandler(g_trap.previous);
    failed_ = g_trap.failed;
    const XErrorEvent error = g_trap.error;
    g_trap = TrapState();
    if (failed_ && why != nullptr) {
      char text[256] = "";
      XGetErrorText(display_, error.error_code, text, sizeof text);
      *why = text;
      *why += " (request " + IntToString(error.request_code) + "." + IntToString(error.minor_code) +
              ")";
    }
    return !failed_;
  }

 private:
  Display* display_;
  bool ended_ = false;
  bool failed_ = false;
};

std::string ErrnoText(const char* call) {
  std::string text = call;
  text += ": ";
  text += strerror(errno);
  return text;
}

}  // namespace

// An XImage whose pixels live in a System V shared memory segment that the server also has
// attached, so XShmGetImage writes the screen straight into our memory. The segment is marked
// for removal as soon as both sides have it attached, so it disappears with the last detach
// even if the process dies.
class X11Capture::SharedImage {
 public:
  static std::unique_ptr<SharedImage> Create(Display* display, int screen, int width, int height,
                                             std::string* why) {
    auto shared = std::make_unique<SharedImage>(display);
    shared->info_.shmid = -1;
    shared->info_.shmaddr = nullptr;
    shared->image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                                     static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                     nullptr, &shared->info_, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height));
    if (shared->image_ == nullptr) {
      *why = "XShmCreateImage failed";
      return nullptr;
    }
    const size_t bytes =
        static_cast<size_t>(shared->image_->bytes_per_line) * static_cast<size_t>(height);
    // Readable by our user only: the segment holds the screen's contents.
    shared->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shared->info_.shmid < 0) {
      *why = ErrnoText("shmget");
      return nullptr;
    }
    void* address = shmat(shared->info_.shmid, nullptr, 0);
    if (reinterpret_cast<intptr_t>(address) == -1) {
      *why = ErrnoText("shmat");
      return nullptr;
    }
    shared->info_.shmaddr = static_cast<char*>(address);
    shared->image_->data = shared->info_.shmaddr;
    shared->info_.readOnly = False;

    ErrorTrap trap(display);
    XShmAttach(display, &shared->info_);
    // A server on another machine cannot reach the segment and answers BadAccess.
    if (!trap.end(why)) return nullptr;
    shared->attached_ = true;
    shared->removeSegment();
    return shared;
  }

  explicit SharedImage(Display* display) : display_(display) {}
  ~SharedImage() {
    // The server of a connection given up has the segment detached when the connection ends.
    if (attached_ && !XConnectionGivenUp(display_) && !XConnectionBroken(display_)) {
      ErrorTrap trap(display_);
      XShmDetach(display_, &info_);
      trap.end(nullptr);
    }
    removeSegment();
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    if (image_ != nullptr) {
      image_->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image_);
    }
  }
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  XImage* image() const { return image_; }
  // The server's id of the segment.
  uint32_t segment() const { return static_cast<uint32_t>(info_.shmseg); }
  int width() const { return image_->width; }
  int height() const { return image_->height; }

 private:
  void removeSegment() {
    if (info_.shmid >= 0) shmctl(info_.shmid, IPC_RMID, nullptr);
    info_.shmid = -1;
  }

  Display* display_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

struct X11Capture::SpareBuffer {
  std::mutex lock;
  std::vector<uint8_t> pixels;
};

void X11Capture::DisplayCloser::operator()(Display* display) const { XCloseDisplay(display); }

X11Capture::X11Capture(Display* display) : spare_(std::make_shared<SpareBuffer>()) {
  display_.reset(display);
  if (display_ == nullptr) return;
  KeepProcessOnXIoError(display);
  screenNumber_ = XScreenNumberOfScreen(DefaultScreenOfDisplay(display));
  root_ = RootWindow(display, screenNumber_);
  useShm_ = XShmQueryExtension(display);
}

std::string X11Capture::UnusableDisplayText(const std::string& displayName) {
  return "Unable to access DISPLAY " + displayName + "!\n";
}

std::unique_ptr<X11Capture> X11Capture::Open(const char* displayName) {
  Display* display = XOpenDisplay(displayName);
  if (display == nullptr) return nullptr;
  return std::unique_ptr<X11Capture>(new X11Capture(display));
}

X11Capture::~X11Capture() {
  // A connection that broke or hangs is cut first, so that detaching the segment and closing
  // the display do not wait for the server.
  if (display_ != nullptr && connectionLost()) GiveUpXConnection(display_.get());
  shared_.reset();
  current_.reset();
}

bool X11Capture::connectionLost() const {
  return lost_ || XConnectionBroken(display_.get()) || XPeerEnded(display_.get());
}

bool X11Capture::serverAnswers(std::string* why) {
  if (!lost_ && BoundedRoundTrip(display_.get(), kXServerTimeoutMs) == XWait::kAnswered) {
    return true;
  }
  lost_ = true;
  *why = "the X server did not answer";
  return false;
}

int32_t X11Capture::width() const {
  return WidthOfScreen(ScreenOfDisplay(display_.get(), screenNumber_));
}

int32_t X11Capture::height() const {
  return HeightOfScreen(ScreenOfDisplay(display_.get(), screenNumber_));
}

void X11Capture::disableSharedMemory() {
  useShm_ = false;
  shared_.reset();
}

RgbImage* X11Capture::grab() {
  beginGrab();
  fillGrab();
  return endGrab();
}

RgbImage* X11Capture::beginGrab() {
  // The previous picture goes (with its PNG encoding); its pixel buffer is kept for the new
  // one, which spares the allocator a fresh mapping and the kernel its page faults every grab.
  // A picture that a reader still holds keeps its buffer; the new one then takes the buffer
  // that the last picture let go by its reader gave back.
  std::vector<uint8_t> buffer;
  if (current_ != nullptr && current_.use_count() == 1) buffer = current_->takePixels();
  current_.reset();
  if (buffer.empty()) {
    std::lock_guard<std::mutex> lock(spare_->lock);
    buffer = std::move(spare_->pixels);
    spare_->pixels = std::vector<uint8_t>();
  }
  grabFailed_ = false;
  grabError_.clear();
  grabNote_.clear();
  const uint64_t w = static_cast<uint64_t>(std::max(0, width()));
  const uint64_t h = static_cast<uint64_t>(std::max(0, height()));
  // The last of the picture's holders, on whatever thread, hands its buffer back.
  std::shared_ptr<SpareBuffer> spare = spare_;
  current_ =
      std::shared_ptr<RgbImage>(new RgbImage(w, h, std::move(buffer)), [spare](RgbImage* picture) {
        std::vector<uint8_t> pixels = picture->takePixels();
        delete picture;
        if (pixels.empty()) return;
        std::lock_guard<std::mutex> lock(spare->lock);
        if (pixels.capacity() > spare->pixels.capacity()) {
          std::swap(spare->pixels, pixels);
        }
      });
  return current_.get();
}

bool X11Capture::fillGrab() {
  RgbImage* picture = current_.get();
  if (picture == nullptr) return false;
  std::string formatWhy;
  if (!readPixelFormat(&formatWhy)) {
    grabFailed_ = true;
    grabError_ = formatWhy;
    picture->rows().abandon();
    return false;
  }
  std::string sharedWhy;
  // Xlib's own waits are not bounded: where they come (a new segment, a grab that is not sent
  // all at once, XGetImage) the server has to answer a bounded round trip first.
  const bool sharedAtOnce = useShm_ && bandsAtOnce_ && shared_ != nullptr &&
                            shared_->width() == static_cast<int>(picture->width()) &&
                            shared_->height() == static_cast<int>(picture->height());
  if (!sharedAtOnce && !serverAnswers(&sharedWhy)) {
    grabFailed_ = true;
    grabError_ = sharedWhy;
    picture->rows().abandon();
    return false;
  }
  if (useShm_) {
    if (grabShared(picture, &sharedWhy)) return true;
    if (picture->rows().ready() > 0 || connectionLost()) {
      // Readers have taken rows of this grab already, so it cannot start over another way.
      grabFailed_ = true;
      grabError_ = sharedWhy;
      picture->rows().abandon();
      return false;
    }
  }
  std::string why;
  if (!grabPlain(picture, &why)) {
    grabFailed_ = true;
    grabError_ = why;
    picture->rows().abandon();
    return false;
  }
  if (useShm_) {
    // XGetImage managed where MIT-SHM did not: the extension is of no use on this display.
    grabNote_ = "MIT-SHM grab failed (" + sharedWhy + "), using XGetImage";
    disableSharedMemory();
  }
  return true;
}

RgbImage* X11Capture::endGrab() {
  Logger* logger = Logger::instance();
  if (lost_ && !grabFailed_) grabFailed_ = true;
  const int depth = DefaultDepth(display_.get(), screenNumber_);
  if (!warnedNoConversion_ && ConversionRuleFor(depth, format_) == XConversionRule::kNone) {
    warnedNoConversion_ = true;
    logger->log(WARNING, "No colour conversion for screen depth " + IntToString(depth) +
                             " with visual class " + VisualClassName(format_.visualClass) +
                             ": screenshots are black");
  }
  if (grabFailed_) {
    // A lost connection is the caller's to report.
    if (!connectionLost()) logger->log(WARNING, "X error during screen grab: " + grabError_);
    grabFailed_ = false;
    current_.reset();
    return nullptr;
  }
  if (!grabNote_.empty()) logger->log(FINE, grabNote_);
  grabNote_.clear();
  return current_.get();
}

bool X11Capture::grabShared(RgbImage* picture, std::string* why) {
  const int width = static_cast<int>(picture->width());
  const int height = static_cast<int>(picture->height());
  if (width <= 0 || height <= 0) {
    *why = "empty screen";
    return false;
  }
  if (shared_ == nullptr || shared_->width() != width || shared_->height() != height) {
    shared_.reset();
    shared_ = SharedImage::Create(display_.get(), screenNumber_, width, height, why);
    if (shared_ == nullptr) return false;
  }
  const XImage* full = shared_->image();
  if (bandsAtOnce_) {
    bool lost = false;
    const bool got =
        GrabSharedBandsAtOnce(display_.get(), root_, full, shared_->segment(), kFirstBandRows,
                              kBandRows, format_, picture, why, &lost, holdServer_);
    if (lost) lost_ = true;
    return got;
  }
  ErrorTrap trap(display_.get());
  // One moment of the screen in every band: no other client is served until the last one.
  if (holdServer_) XGrabServer(display_.get());
  bool got = true;
  int rows = kFirstBandRows;
  for (int y = 0; y < height && got; y += rows, rows = kBandRows) {
    // XShmGetImage fills a rectangle of the image's size at the image's data offset within the
    // segment. A copy of the screen-sized header cut down to one band therefore has the server
    // write that band to where it lies in the segment.
    XImage band = *full;
    band.height = std::min(rows, height - y);
    band.data = full->data + static_cast<size_t>(y) * static_cast<size_t>(full->bytes_per_line);
    got = XShmGetImage(display_.get(), root_, &band, 0, y, AllPlanes) &&
          picture->convertRows(&band, static_cast<uint64_t>(y), format_);
    if (got) picture->rows().publish(static_cast<uint64_t>(y) + band.height);
  }
  if (holdServer_) XUngrabServer(display_.get());
  if (!trap.end(why) || !got) {
    if (why->empty()) *why = "XShmGetImage failed";
    return false;
  }
  return true;
}

bool X11Capture::grabPlain(RgbImage* picture, std::string* why) {
  ErrorTrap trap(display_.get());
  XImage* image = XGetImage(display_.get(), root_, 0, 0, static_cast<unsigned>(picture->width()),
                            static_cast<unsigned>(picture->height()), AllPlanes, ZPixmap);
  if (!trap.end(why) || image == nullptr) {
    if (image != nullptr) XDestroyImage(image);
    if (why->empty()) *why = "XGetImage gave no image";
    return false;
  }
  const bool converted = picture->convertRows(image, 0, format_);
  XDestroyImage(image);
  if (!converted) {
    *why = "XGetImage gave an image of another size";
    return false;
  }
  picture->rows().publish(picture->height());
  return true;
}

bool X11Capture::readPixelFormat(std::string* why) {
  const Visual* visual = DefaultVisual(display_.get(), screenNumber_);
  format_.visualClass = visual->c_class;
  format_.redMask = visual->red_mask;
  format_.greenMask = visual->green_mask;
  format_.blueMask = visual->blue_mask;
  format_.colours.clear();
  if (!format_.colourMapped() || visual->map_entries <= 0) return true;
  // Colour-mapped visuals have at most 2^12 entries in practice; the bound keeps a bogus
  // visual from asking for more than a grab is worth.
  const int entries = std::min(visual->map_entries, 1 << 16);
  std::vector<XColor> colours(static_cast<size_t>(entries));
  for (int i = 0; i < entries; ++i)
    colours[static_cast<size_t>(i)].pixel = static_cast<unsigned long>(i);
  ErrorTrap trap(display_.get());
  XQueryColors(display_.get(), DefaultColormap(display_.get(), screenNumber_), colours.data(),
               entries);
  if (!trap.end(why)) {
    *why = "colour map query failed: " + *why;
    return false;
  }
  // 16-bit components to 8 bits by their top byte.
  format_.colours.reserve(colours.size() * 3);
  for (const XColor& colour : colours) {
    format_.colours.insert(format_.colours.end(), {static_cast<uint8_t>(colour.red >> 8),
                                                   static_cast<uint8_t>(colour.green >> 8),
                                                   static_cast<uint8_t>(colour.blue >> 8)});
  }
  return true;
}
