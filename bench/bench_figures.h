#ifndef BENCH_BENCH_FIGURES_H_
#define BENCH_BENCH_FIGURES_H_

// The figures every benchmark computes the same way.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"  // TempDir, and RemoveTree for the benches' own directories

class RgbImage;
class XvfbServer;

// The median of |values|; 0 when there are none.
double Median(std::vector<double> values);

// The share of |picture|'s pixels within 8 of |colour| (red, green, blue) in every channel: how
// much of the screen a page of that colour covers.
double ShareOfColour(const RgbImage& picture, const uint8_t (&colour)[3]);

// The private 1280x1024 Xvfb that a bench of real browsers draws on, with DISPLAY set to it.
// Null when none can run, after the line "<bench>: no Xvfb (<reason>), nothing measured".
std::unique_ptr<XvfbServer> StartBrowserDisplay(const char* bench);

// A browser's home for one run: a scratch directory, made HOME, with an empty dumps/ below it;
// removed with all in it when the object goes.
class BrowserHome {
 public:
  BrowserHome();

  // False when either directory could not be made.
  bool made() const { return !dumps_.empty(); }
  const std::string& path() const { return dir_.path(); }
  const std::string& dumps() const { return dumps_; }

 private:
  TempDir dir_;
  std::string dumps_;
};

#endif  // BENCH_BENCH_FIGURES_H_
