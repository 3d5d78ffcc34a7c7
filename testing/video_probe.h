#ifndef TESTING_VIDEO_PROBE_H_
#define TESTING_VIDEO_PROBE_H_

#include <cstdint>
#include <string>
#include <vector>

// Reads recorded videos with Debian's ffprobe and ffmpeg, for tests and benchmarks.

// One frame as ffprobe lists it.
struct ProbedFrame {
  double seconds = 0;  // its timestamp
  bool key = false;
};

// What ffprobe reads of |path|: every frame, in order, and what it wrote to standard error
// (empty for a file read without complaint). False when ffprobe could not be run or read no
// stream at all; |*error| says why.
bool ProbeVideo(const std::string& path, std::vector<ProbedFrame>* frames, std::string* errors,
                std::string* error);

// The last frame of |path| decoded to packed RGB (width * height * 3 bytes), each frame of the
// file decoded as it stands (no frames made up for a constant rate). False with |*error| set.
bool DecodeLastFrame(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb,
                     std::string* error);

// Every frame of |path| decoded to packed RGB, in order, of |width| x |height| each.
bool DecodeFrames(const std::string& path, int width, int height,
                  std::vector<std::vector<uint8_t>>* frames, std::string* error);

// Whether ffprobe and ffmpeg can be run here; |*reason| says why not.
bool VideoToolsAvailable(std::string* reason);

#endif  // TESTING_VIDEO_PROBE_H_
