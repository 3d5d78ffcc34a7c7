#ifndef BENCH_BENCH_FIGURES_H_
#define BENCH_BENCH_FIGURES_H_

// The figures every benchmark computes the same way.

#include <cstdint>
#include <string>
#include <vector>

class RgbImage;

// The median of |values|; 0 when there are none.
double Median(std::vector<double> values);

// The share of |picture|'s pixels within 8 of |colour| (red, green, blue) in every channel: how
// much of the screen a page of that colour covers.
double ShareOfColour(const RgbImage& picture, const uint8_t (&colour)[3]);

// Removes the directory |path| with everything in it (rm -rf); says so on standard error when
// that fails.
void RemoveTree(const std::string& path);

#endif  // BENCH_BENCH_FIGURES_H_
