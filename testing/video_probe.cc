/*
 * Runs ffprobe and ffmpeg as child processes and turns their output into a frame list or packed
 * RGB pixels. Each run goes through one helper that collects both output streams and treats a
 * timeout or a non-zero exit as failure. Frame listing and full decoding parse the tool's standard
 * output, while the last frame travels through a temporary PPM file.
 */
#include "testing/video_probe.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "testing/subprocess.h"

namespace {

constexpr int kToolTimeoutMs = 120000;

// On a failed start or a timeout |*out| and |*err| keep their old contents; after a non-zero exit
// both are filled and |*err| is also copied into |*error|. An exit code of 0 succeeds even when
// |*err| has text.
bool RunTool(const std::vector<std::string>& argv, std::string* out, std::string* err,
             std::string* error) {
  Subprocess tool;
  if (!tool.start(argv)) {
    *error = tool.error();
    return false;
  }
  if (!tool.waitForExit(kToolTimeoutMs)) {
    tool.killAndReap();
    *error = argv[0] + " did not end";
    return false;
  }
  *out = tool.stdoutText();
  *err = tool.stderrText();
  if (!tool.exitedNormally() || tool.exitCode() != 0) {
    *error = argv[0] + " failed: " + *err;
    return false;
  }
  return true;
}

// Reads a binary PPM (P6, maximum 255) into packed RGB.
bool ReadPpm(const std::string& data, int* width, int* height, std::vector<uint8_t>* rgb) {
  std::istringstream in(data);
  std::string magic;
  int maximum = 0;
  in >> magic >> *width >> *height >> maximum;
  // |maximum| starts at 0 and stays so when an earlier field cannot be read, so a header cut short
  // is refused here.
  if (magic != "P6" || maximum != 255 || *width <= 0 || *height <= 0) return false;
  // Exactly one whitespace byte ends the header; skipping more could swallow pixel bytes that have
  // the value of a space or newline.
  in.get();
  const size_t bytes = static_cast<size_t>(*width) * static_cast<size_t>(*height) * 3;
  const auto at = static_cast<size_t>(in.tellg());
  if (data.size() < at + bytes) return false;
  rgb->assign(data.begin() + static_cast<std::ptrdiff_t>(at),
              data.begin() + static_cast<std::ptrdiff_t>(at + bytes));
  return true;
}

}  // namespace

bool VideoToolsAvailable(std::string* reason) {
  for (const char* tool : {"/usr/bin/ffprobe", "/usr/bin/ffmpeg"}) {
    if (::access(tool, X_OK) != 0) {
      *reason = std::string(tool) + " is missing (Debian package ffmpeg)";
      return false;
    }
  }
  return true;
}

bool ProbeVideo(const std::string& path, std::vector<ProbedFrame>* frames, std::string* errors,
                std::string* error) {
  std::string out;
  if (!RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "frame=pts_time,key_frame", "-of", "csv=p=0", path},
               &out, errors, error)) {
    return false;
  }
  frames->clear();
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    ProbedFrame frame;
    // The key flag is read first although the command names pts_time first: "1,0.040000" gives a
    // key frame at 0.04 seconds.
    frame.key = line.substr(0, comma) == "1";
    frame.seconds = std::strtod(line.c_str() + comma + 1, nullptr);
    frames->push_back(frame);
  }
  if (frames->empty()) {
    *error = "ffprobe read no frame of " + path + ": " + *errors;
    return false;
  }
  return true;
}

bool DecodeLastFrame(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb,
                     std::string* error) {
  TempDir dir;
  const std::string image = dir.path() + "/last.ppm";
  std::string out;
  std::string err;
  // The image muxer writes each frame over the one before: the last stays.
  if (!RunTool({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", path, "-fps_mode",
                "passthrough", "-pix_fmt", "rgb24", "-update", "1", "-y", image},
               &out, &err, error)) {
    return false;
  }
  if (!ReadPpm(ReadFileText(image), width, height, rgb)) {
    *error = "no picture decoded from " + path;
    return false;
  }
  return true;
}

bool DecodeFrames(const std::string& path, int width, int height,
                  std::vector<std::vector<uint8_t>>* frames, std::string* error) {
  std::string out;
  std::string err;
  if (!RunTool({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", path, "-fps_mode",
                "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
               &out, &err, error)) {
    return false;
  }
  // Raw output carries no dimensions, so |width| and |height| must be those of the video, and
  // above zero for the loop to advance. At 4 x 2 a frame is 24 bytes: 60 bytes give two frames and
  // the last 12 are dropped.
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  frames->clear();
  for (size_t at = 0; at + bytes <= out.size(); at += bytes) {
    frames->emplace_back(out.begin() + static_cast<std::ptrdiff_t>(at),
                         out.begin() + static_cast<std::ptrdiff_t>(at + bytes));
  }
  if (frames->empty()) {
    *error = "no frame decoded from " + path;
    return false;
  }
  return true;
}
