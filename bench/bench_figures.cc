/*
 * Turns samples and screen grabs into single figures, and sets up the display and home that a
 * bench's browsers inherit. Both setups work by changing this process's own environment, so they
 * must come before the browser is started.
 */
#include "bench/bench_figures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "screenshot/rgb_image.h"
#include "testing/xvfb_server.h"

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  // With an even count, {1, 2, 4, 9} gives (2 + 4) / 2 = 3.
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double ShareOfColour(const RgbImage& picture, const uint8_t (&colour)[3]) {
  const uint8_t* pixel = picture.pixels();
  const uint64_t count = picture.width() * picture.height();
  uint64_t matching = 0;
  for (uint64_t i = 0; i < count; ++i, pixel += 3) {
    // The bytes promote to int, so a difference may go negative before abs; 7 still matches, 8
    // does not.
    if (std::abs(pixel[0] - colour[0]) < 8 && std::abs(pixel[1] - colour[1]) < 8 &&
        std::abs(pixel[2] - colour[2]) < 8) {
      ++matching;
    }
  }
  return count == 0 ? 0 : static_cast<double>(matching) / static_cast<double>(count);
}

std::unique_ptr<XvfbServer> StartBrowserDisplay(const char* bench) {
  std::string reason;
  std::unique_ptr<XvfbServer> xvfb = XvfbServer::StartOrExplain("1280x1024x24", &reason);
  if (xvfb == nullptr) {
    std::printf("%s: no Xvfb (%s), nothing measured\n", bench, reason.c_str());
    return nullptr;
  }
  setenv("DISPLAY", xvfb->displayName().c_str(), 1);
  return xvfb;
}

BrowserHome::BrowserHome() {
  if (!dir_.ok()) return;
  setenv("HOME", dir_.path().c_str(), 1);
  const std::string dumps = dir_.file("dumps");
  // dumps_ stays empty on failure, which is what made() tests.
  if (mkdir(dumps.c_str(), 0700) == 0) dumps_ = dumps;
}
