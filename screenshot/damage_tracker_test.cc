#include "screenshot/damage_tracker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/shutdown.h"
#include "screenshot/x_wait.h"
#include "testing/xvfb_server.h"

// Xlib last: its macros (None, Bool) clash with gtest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// A client of its own that draws on an override-redirect window over the screen's top left.
class Drawer {
 public:
  explicit Drawer(const std::string& displayName) : display_(XOpenDisplay(displayName.c_str())) {
    if (display_ == nullptr) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, DefaultScreen(display_));
    window_ =
        XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    XSync(display_, False);
  }
  ~Drawer() {
    if (display_ == nullptr) return;
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  Drawer(const Drawer&) = delete;
  Drawer& operator=(const Drawer&) = delete;

  bool ok() const { return display_ != nullptr; }

  void putImage() {
    XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)),
                                 static_cast<unsigned>(DefaultDepth(display_, 0)), ZPixmap, 0,
                                 nullptr, 8, 8, 32, 0);
    std::vector<char> data(static_cast<size_t>(image->bytes_per_line) * 8, 0x5a);
    image->data = data.data();
    XPutImage(display_, window_, gc_, image, 0, 0, 10, 10, 8, 8);
    XSync(display_, False);
    image->data = nullptr;
    XDestroyImage(image);
  }

  void mapWindow() {
    const Window child = XCreateSimpleWindow(display_, window_, 50, 50, 20, 20, 0, 0,
                                             WhitePixel(display_, DefaultScreen(display_)));
    XMapWindow(display_, child);
    XSync(display_, False);
  }

  // Two squares in turn, each sent at once: the drawing's box grows back to both after a reset.
  void fillInTurn(int turn) {
    XFillRectangle(display_, window_, gc_, turn % 2 == 0 ? 0 : 100, 0, 16, 16);
    XFlush(display_);
  }

  void copyArea() {
    XCopyArea(display_, window_, window_, gc_, 0, 0, 30, 30, 100, 100);
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window window_ = 0;
  GC gc_ = nullptr;
};

class DamageTrackerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = XvfbServer::StartOrExplain("320x240x24", &skip_); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << skip_;
  }
  void TearDown() override { ResetShutdownForTest(); }

  static std::unique_ptr<XvfbServer> server_;
  static std::string skip_;
};

std::unique_ptr<XvfbServer> DamageTrackerTest::server_;
std::string DamageTrackerTest::skip_;

TEST_F(DamageTrackerTest, EveryKindOfDrawingIsReportedAndResetForgetsIt) {
  DamageTracker tracker(server_->displayName().c_str());
  ASSERT_TRUE(tracker.active());
  Drawer drawer(server_->displayName());
  ASSERT_TRUE(drawer.ok());

  struct Case {
    const char* name;
    std::function<void()> draw;
  } cases[] = {
      {"XPutImage", [&] { drawer.putImage(); }},
      {"mapping a window", [&] { drawer.mapWindow(); }},
      {"XCopyArea", [&] { drawer.copyArea(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.reset();
    EXPECT_FALSE(tracker.changed());
    c.draw();
    EXPECT_TRUE(tracker.changed());
    // Seen damage stays until the next reset, which reports it.
    EXPECT_TRUE(tracker.changed());
    EXPECT_TRUE(tracker.reset());
    EXPECT_FALSE(tracker.changed());
    EXPECT_FALSE(tracker.reset());
  }
}

TEST_F(DamageTrackerTest, WithAreasTheBoxOfTheDrawingIsReported) {
  DamageTracker tracker(server_->displayName().c_str(), true);
  ASSERT_TRUE(tracker.reportsAreas());
  Drawer drawer(server_->displayName());
  ASSERT_TRUE(drawer.ok());
  tracker.reset();
  tracker.takeArea();  // the drawer's window appearing

  struct Case {
    const char* name;
    std::function<void()> draw;
    DamageTracker::Area box;
  } cases[] = {
      {"XPutImage", [&] { drawer.putImage(); }, {10, 10, 18, 18}},
      {"mapping a window", [&] { drawer.mapWindow(); }, {50, 50, 70, 70}},
      {"XCopyArea", [&] { drawer.copyArea(); }, {100, 100, 130, 130}},
      {"two drawings",
       [&] {
         drawer.putImage();
         drawer.copyArea();
       },
       {10, 10, 130, 130}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.draw();
    EXPECT_TRUE(tracker.reset());
    const DamageTracker::Area area = tracker.takeArea();
    EXPECT_EQ(area.x0, c.box.x0);
    EXPECT_EQ(area.y0, c.box.y0);
    EXPECT_EQ(area.x1, c.box.x1);
    EXPECT_EQ(area.y1, c.box.y1);
    // Nothing drawn since: no damage, no area.
    EXPECT_FALSE(tracker.reset());
    EXPECT_TRUE(tracker.takeArea().empty());
  }

  // Without areas the tracker reports damage alone.
  DamageTracker plain(server_->displayName().c_str());
  plain.reset();
  drawer.putImage();
  EXPECT_TRUE(plain.reset());
  EXPECT_FALSE(plain.reportsAreas());
  EXPECT_TRUE(plain.takeArea().empty());
}

TEST_F(DamageTrackerTest, DrawingBetweenChecksIsReportedByTheReset) {
  DamageTracker tracker(server_->displayName().c_str());
  ASSERT_TRUE(tracker.active());
  Drawer drawer(server_->displayName());
  tracker.reset();
  drawer.putImage();
  // No changed() in between: reset() itself tells that the screen may differ.
  EXPECT_TRUE(tracker.reset());
  EXPECT_FALSE(tracker.reset());
}

TEST_F(DamageTrackerTest, WaitEndsOnDrawingOnTimeoutOrOnShutdown) {
  DamageTracker tracker(server_->displayName().c_str());
  ASSERT_TRUE(tracker.active());
  Drawer drawer(server_->displayName());

  tracker.reset();
  EXPECT_EQ(DamageTracker::Wake::kTimeout, tracker.waitForChange(50));

  // Drawing by another thread's client while the wait runs.
  std::thread later([&] {
    usleep(30 * 1000);
    drawer.copyArea();
  });
  EXPECT_EQ(DamageTracker::Wake::kChanged, tracker.waitForChange(20000));
  later.join();
  // Damage that is pending ends the next wait at once.
  EXPECT_EQ(DamageTracker::Wake::kChanged, tracker.waitForChange(20000));

  tracker.reset();
  std::thread stopper([] {
    usleep(30 * 1000);
    RequestShutdown(15);
  });
  EXPECT_EQ(DamageTracker::Wake::kShutdown, tracker.waitForChange(20000));
  stopper.join();
  // Once requested, every wait returns at once.
  EXPECT_EQ(DamageTracker::Wake::kShutdown, tracker.waitForChange(20000));
}

// Drawing that goes on and on in one place raises a report only after each reset, so a wait
// that misses one report (left unread in a queue, not on the socket) waits for good while the
// screen keeps changing.
TEST_F(DamageTrackerTest, EveryWaitAfterAResetWakesWhileDrawingGoesOn) {
  DamageTracker tracker(server_->displayName().c_str(), true);
  ASSERT_TRUE(tracker.active());
  std::atomic<bool> drawing{true};
  std::thread drawer([&] {
    Drawer own(server_->displayName());
    for (int turn = 0; own.ok() && drawing.load(); ++turn) own.fillInTurn(turn);
  });
  for (int i = 0; i < 5000; ++i) {
    tracker.reset();
    tracker.takeArea();
    ASSERT_EQ(DamageTracker::Wake::kChanged, tracker.waitForChange(5000)) << "wait " << i;
  }
  drawing.store(false);
  drawer.join();
}

// The events that the server sent before a round trip's reply are in Xlib's queue after it,
// also when Xlib's queue held one already: these are read with the reply, and a later look at
// the socket would not find them.
TEST_F(DamageTrackerTest, ARoundTripTakesInTheEventsReadWithItsReply) {
  Display* display = XOpenDisplay(server_->displayName().c_str());
  ASSERT_NE(display, nullptr);
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  const Atom property = XInternAtom(display, "RUVEX_TEST_PROPERTY", False);
  const auto change = [&] {
    const unsigned char value = 'x';
    XChangeProperty(display, window, property, XA_STRING, 8, PropModeReplace, &value, 1);
  };
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    change();
    XSync(display, False);
    ASSERT_EQ(XEventsQueued(display, QueuedAlready), 1);
    // Sent by the round trip itself; its event comes just before the reply.
    change();
    ASSERT_EQ(BoundedRoundTrip(display, 5000), XWait::kAnswered);
    EXPECT_EQ(XEventsQueued(display, QueuedAlready), 2);
    XEvent event;
    while (XEventsQueued(display, QueuedAlready) > 0) XNextEvent(display, &event);
  }
  XCloseDisplay(display);
}

TEST_F(DamageTrackerTest, HiddenDamageIsNeverReported) {
  DamageTracker tracker(server_->displayName().c_str());
  ASSERT_TRUE(tracker.active());
  tracker.hideDamageForTest();
  Drawer drawer(server_->displayName());
  tracker.reset();
  drawer.putImage();
  EXPECT_FALSE(tracker.changed());
  EXPECT_EQ(DamageTracker::Wake::kTimeout, tracker.waitForChange(30));
  EXPECT_FALSE(tracker.reset());
}

TEST(DamageTrackerFallbackTest, ServerWithoutTheExtensionGivesAnInactiveTracker) {
  std::string reason;
  if (!XvfbServer::Available(&reason)) GTEST_SKIP() << reason;
  XvfbServer server;
  ASSERT_TRUE(server.start("320x240x24", {"-extension", "DAMAGE"}, &reason)) << reason;
  DamageTracker tracker(server.displayName().c_str());
  EXPECT_FALSE(tracker.active());
  // Everything counts as changed, and a wait is a plain pause.
  EXPECT_TRUE(tracker.reset());
  EXPECT_TRUE(tracker.changed());
  EXPECT_EQ(DamageTracker::Wake::kTimeout, tracker.waitForChange(30));

  // No display at all: inactive too, without ending the process.
  DamageTracker nowhere(":9999");
  EXPECT_FALSE(nowhere.active());
}

}  // namespace
