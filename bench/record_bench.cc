// The cost of recording the screen (ScreenRecorder) against `ffmpeg -f x11grab` with libx264
// ultrafast at the same frame rate, both recording the same seconds of the same picture on a
// private 1920x1080 Xvfb: a still screen, a 64x64 spinner, a full-screen scroll. Then the
// screenshot service's answers with a recording running against none, in one run. Last, the peak
// resident memory (VmHWM) of a process recording the full-screen scroll against one that opens
// the same recorder and records nothing, each a fresh process of this program.
//
// record_bench [seconds per picture, default 30] [requests per screenshot figure, default 15]
//              [still|spinner|scroll ...: only these pictures, without the screenshot and
//               memory figures]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time_util.h"
#include "bench/bench_figures.h"
#include "generated/launcher.pb.h"
#include "launcher/launcher_browser_control.h"
#include "launcher/launcher_interface.h"
#include "logging/logger.h"
#include "record/frame_planes.h"
#include "record/screen_recorder.h"
#include "screenshot/capture_screen_x11.h"
#include "screenshot/md5.h"
#include "screenshot/rgb_image.h"
#include "screenshot/x11_capture.h"
#include "testing/fake_launcher.h"
#include "testing/grab_connection.h"
#include "testing/screen_painter.h"
#include "testing/small_text_page.h"
#include "testing/subprocess.h"
#include "testing/video_probe.h"
#include "testing/xvfb_server.h"

namespace {

// The Xvfb screen, the painter's pictures and ffmpeg's grab size are built from these two, so they
// change together. LastFramePsnr() needs a decoded frame to have as many bytes as the screen.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 10;
// This goal is in cores, while the next three are ratios: recorder to ffmpeg for the moving
// pictures, and recording on to recording off for the screenshots.
constexpr double kStillGoalCores = 0.02;
constexpr double kSpinnerGoal = 0.25;
constexpr double kFullGoal = 1.0;
constexpr double kScreenshotGoal = 1.05;

enum class Motion { kStill, kSpinner, kScroll };

// The picture a word on the command line names; false for none.
bool MotionNamed(const std::string& word, Motion* motion) {
  const std::pair<const char*, Motion> names[] = {
      {"still", Motion::kStill}, {"spinner", Motion::kSpinner}, {"scroll", Motion::kScroll}};
  for (const auto& [name, named] : names) {
    if (word == name) {
      *motion = named;
      return true;
    }
  }
  // *motion is left as it was when the word matches nothing.
  return false;
}

const char* MotionName(Motion motion) {
  switch (motion) {
    case Motion::kStill:
      return "still screen";
    case Motion::kSpinner:
      return "64x64 spinner";
    case Motion::kScroll:
      return "full-screen scroll";
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new Motion has no name here.
  return "";
}

// A recording of |display| into |directory| at the bench's frame rate.
ScreenRecorder::Settings BenchRecording(const std::string& directory, const std::string& display) {
  ScreenRecorder::Settings settings;
  settings.directory = directory;
  settings.displayName = display;
  settings.fps = kFps;
  return settings;
}

// User plus system time. The two microsecond parts may add up to more than a second without harm:
// 0.7 s and 0.6 s give 1300000 / 1e6 = 1.3.
double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF covers all threads of this process but not its children, so the painter and ffmpeg
// stay out of the recorder's figure.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

// The painter's process: shows the text page, then animates until a byte comes on |control|,
// keeps the last picture on the screen until |control| ends, writes how many pictures it drew
// to |report| and exits.
[[noreturn]] void PainterMain(const std::string& display, Motion motion, int control, int report) {
  ScreenPainter painter;
  std::string error;
  if (!painter.open(display, &error)) _exit(1);
  // Twice the screen's height, so that a full screen can be copied from any scroll position: the
  // furthest start is row 1072, which ends at row 2152 of 2160.
  std::unique_ptr<RgbImage> page = SmallTextPage(kWidth, uint64_t{2} * kHeight);
  RgbImage shown(kWidth, kHeight, 255);
  const size_t rowBytes = shown.rowBytes();
  // Copies kHeight rows in one run, which works because the page and the shown picture have the
  // same width and so the same row length.
  auto showFrom = [&](int row) {
    std::copy(page->pixels() + static_cast<size_t>(row) * rowBytes,
              page->pixels() + static_cast<size_t>(row + kHeight) * rowBytes,
              shown.mutablePixels());
    painter.paint(shown);
  };
  showFrom(0);
  bool animating = motion != Motion::kStill;
  int drawn = 0;
  for (int frame = 0;; ++frame) {
    pollfd fd = {control, POLLIN, 0};
    const int periodMs = motion == Motion::kSpinner ? 33 : 66;
    // The poll is both the frame clock and the wait for orders: a timeout means the next picture
    // is due, after 33 ms for the spinner and 66 ms for the scroll. With nothing to animate it
    // waits without limit.
    if (poll(&fd, 1, animating ? periodMs : -1) > 0) {
      char byte = 0;
      // Zero bytes means the bench has closed its end of the pipe, either in Painter::end() or by
      // exiting, so the painter does not outlive it.
      if (read(control, &byte, 1) <= 0) {
        if (write(report, &drawn, sizeof(drawn)) != sizeof(drawn)) _exit(2);
        _exit(0);
      }
      // Any byte freezes the picture. The loop then waits for the pipe to close, and the process
      // stays alive so that its last picture remains on the screen.
      animating = false;
      continue;
    }
    ++drawn;
    if (motion == Motion::kSpinner) {
      // Four quarters whose colours turn one step a frame.
      const uint8_t colours[4][3] = {{230, 60, 40}, {40, 160, 230}, {250, 200, 30}, {90, 90, 90}};
      for (int q = 0; q < 4; ++q) {
        // Each quarter takes the next colour on each frame: quarter 0 shows colour 0, then 1, 2, 3
        // and 0 again.
        const uint8_t* c = colours[(q + frame) % 4];
        // The quarters tile x 928 to 991 and y 508 to 571, the middle of the screen. Quarter 3,
        // for example, starts at 928 + 32 = 960 and 508 + 32 = 540.
        painter.fill(928 + (q % 2) * 32, 508 + (q / 2) * 32, 32, 32, c[0], c[1], c[2]);
      }
    } else if (motion == Motion::kScroll) {
      // Moves 8 rows a frame and wraps after 1080 / 8 = 135 frames, about 9 seconds at 66 ms each.
      showFrom((frame * 8) % kHeight);
    }
  }
}

// The bench's side of the painter process. The calls go start(), optionally stopAnimating(), then
// end(). The picture stays up for as long as |control| is open.
struct Painter {
  pid_t pid = -1;
  int control = -1;
  int report = -1;
  int drawn = 0;

  bool start(const std::string& display, Motion motion) {
    int ends[2];
    int counts[2];
    // Close-on-exec keeps ffmpeg and the memory children, started later, from holding |control|
    // open, which would hide its end from the painter.
    if (pipe2(ends, O_CLOEXEC) != 0 || pipe2(counts, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      // The child must drop its own copy of the write end, or its read would never see the pipe
      // close.
      close(ends[1]);
      close(counts[0]);
      PainterMain(display, motion, ends[0], counts[1]);
    }
    close(ends[0]);
    // With the parent's copy closed, a painter that dies without reporting gives end of file in
    // end() instead of a wait for the whole timeout.
    close(counts[1]);
    control = ends[1];
    report = counts[0];
    return pid > 0;
  }
  void stopAnimating() const {
    const char byte = 's';
    if (write(control, &byte, 1) != 1) std::perror("record_bench: painter");
  }
  // Closing |control| comes first, since that is what makes the painter write its count and exit.
  // The count stays 0 if nothing comes within 5 seconds, and becomes -1 if the pipe ends without a
  // whole one.
  void end() {
    if (control >= 0) close(control);
    control = -1;
    if (report >= 0) {
      pollfd fd = {report, POLLIN, 0};
      if (poll(&fd, 1, 5000) > 0 && read(report, &drawn, sizeof(drawn)) != sizeof(drawn)) {
        drawn = -1;
      }
      close(report);
      report = -1;
    }
    // Covers a painter that did not start or was already reaped. A pid of -1 must not reach
    // kill(), where it means every process that may be signalled.
    if (pid <= 0) return;
    // Gives the painter 100 waits of 20 ms, about 2 seconds, to exit by itself before it is killed
    // and reaped.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      SleepMs(20);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// ffmpeg grabbing the display into |path| for |seconds|; its CPU from wait4.
struct Ffmpeg {
  pid_t pid = -1;
  int64_t startedMs = 0;

  bool start(const std::string& display, double seconds, const std::string& path) {
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.2f", seconds);
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const std::string fps = std::to_string(kFps);
    // The frame rate and size match the recorder's, so both do the same work. The pointer is not
    // drawn, and -t makes ffmpeg stop by itself, which finish() relies on.
    std::vector<std::string> words = {
        "/usr/bin/ffmpeg", "-v",         "error",   "-nostdin",    "-f",
        "x11grab",         "-framerate", fps,       "-video_size", size,
        "-draw_mouse",     "0",          "-i",      display,       "-t",
        duration,          "-c:v",       "libx264", "-preset",     "ultrafast",
        "-pix_fmt",        "yuv420p",    "-y",      path};
    // Taken before the fork, so the wall time includes ffmpeg's start, just as its CPU time does.
    startedMs = MonotonicMs();
    pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      argv.reserve(words.size() + 1);
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. finish() then sees a status other than 0 and reports a
      // failure.
      _exit(127);
    }
    return pid > 0;
  }
  // Waits for the end; false when it failed.
  bool finish(double* cpuSeconds, double* wallSeconds) {
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, so the painter's CPU is not mixed in. It blocks
    // until ffmpeg ends.
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    *cpuSeconds = CpuSeconds(usage);
    *wallSeconds = static_cast<double>(MonotonicMs() - startedMs) / 1000;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// The picture both recordings should end on. A failed grab gives an empty vector, which
// LastFramePsnr() then turns into 0 because the sizes differ.
std::vector<uint8_t> ScreenNow(const std::string& display) {
  std::unique_ptr<X11Capture> capture = OpenGrabOrExit(display);
  RgbImage* picture = capture->grab();
  if (picture == nullptr) return {};
  return std::vector<uint8_t>(picture->pixels(), picture->pixels() + picture->byteCount());
}

// A file that can't be decoded, or a frame of another size, is printed as 0 dB and does not stop
// the bench.
double LastFramePsnr(const std::string& path, const std::vector<uint8_t>& screen) {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> last;
  std::string error;
  if (!DecodeLastFrame(path, &width, &height, &last, &error) || last.size() != screen.size()) {
    std::fprintf(stderr, "record_bench: %s\n", error.c_str());
    return 0;
  }
  return Psnr(last.data(), screen.data(), last.size());
}

long FileBytes(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

// Records one picture with ffmpeg and the recorder at the same time, so the machine's load touches
// both. With 30 seconds, ffmpeg runs for 30 + 1.5 + 0.5 = 32 and the recorder for about 31.5.
// False means that something failed; a missed goal only clears *met.
bool RecordPicture(const std::string& display, Motion motion, double seconds, bool* met) {
  TempDir dir;
  Painter painter;
  if (!painter.start(display, motion)) return false;
  SleepMs(1500);  // the first picture is on the screen
  // The picture stands still for this long at the end, so that the last frame of each recording
  // can be compared with a screen grabbed afterwards.
  const double tailSeconds = 1.5;
  Ffmpeg ffmpeg;
  const std::string reference = dir.path() + "/reference.mp4";
  if (!ffmpeg.start(display, seconds + tailSeconds + 0.5, reference)) return false;

  ScreenRecorder::Settings settings;
  settings.directory = dir.path();
  settings.displayName = display;
  settings.fps = kFps;
  ScreenRecorder recorder(settings);
  const double cpuBefore = ProcessCpuSeconds();
  const int64_t began = MonotonicMs();
  recorder.begin(getpid());
  SleepMs(static_cast<int32_t>(seconds * 1000));
  painter.stopAnimating();
  SleepMs(static_cast<int32_t>(tailSeconds * 1000));
  recorder.end();
  // Read after end(), so the work of finishing the recording counts, and before ScreenNow(), so
  // the bench's own grab does not.
  const double recorderCpu = ProcessCpuSeconds() - cpuBefore;
  const double recorderWall = static_cast<double>(MonotonicMs() - began) / 1000;
  const std::vector<uint8_t> screen = ScreenNow(display);
  double ffmpegCpu = 0;
  double ffmpegWall = 0;
  // ffmpeg is still grabbing when the recorder ends, so the painter may go only after this wait,
  // or the last frames would lose the picture.
  const bool ffmpegOk = ffmpeg.finish(&ffmpegCpu, &ffmpegWall);
  painter.end();
  if (!ffmpegOk) {
    std::fprintf(stderr, "record_bench: ffmpeg failed\n");
    return false;
  }
  const ScreenRecorder::Summary& summary = recorder.lastSummary();
  // CPU seconds per second of wall time: 0.63 s over 31.5 s is 0.020 cores, just at the goal for a
  // still screen. Dividing by each one's own time also evens out their different lengths.
  const double cores = recorderCpu / recorderWall;
  const double ffmpegCores = ffmpegCpu / ffmpegWall;
  const double ratio = cores / ffmpegCores;
  std::printf("\n%s, %.0f s at most %d frames a second; the painter drew %d changes\n",
              MotionName(motion), seconds, kFps, painter.drawn);
  std::printf(
      "  recorder: %6.3f cores (%.2f s CPU), %4llu frames of %llu grabs, %llu dropped, %7.1f "
      "KiB/min, last frame PSNR %.1f dB\n",
      cores, recorderCpu, static_cast<unsigned long long>(summary.frames),
      static_cast<unsigned long long>(summary.grabs) +
          static_cast<unsigned long long>(summary.sharedGrabs),
      static_cast<unsigned long long>(summary.dropped),
      static_cast<double>(summary.bytes) / 1024 * 60 / recorderWall,
      LastFramePsnr(summary.path, screen));
  std::printf(
      "  ffmpeg:   %6.3f cores (%.2f s CPU),                     %7.1f KiB/min, "
      "last frame PSNR %.1f dB\n",
      ffmpegCores, ffmpegCpu, static_cast<double>(FileBytes(reference)) / 1024 * 60 / ffmpegWall,
      LastFramePsnr(reference, screen));
  bool ok = true;
  // A still screen is judged by the recorder's cores alone, and its ratio to ffmpeg is printed for
  // information.
  if (motion == Motion::kStill) {
    ok = cores <= kStillGoalCores;
    std::printf("  recorder/ffmpeg %.3f; recorder %.3f cores (goal <= %.2f: %s)\n", ratio, cores,
                kStillGoalCores, ok ? "met" : "MISSED");
  } else {
    const double goal = motion == Motion::kSpinner ? kSpinnerGoal : kFullGoal;
    ok = ratio <= goal;
    std::printf("  recorder/ffmpeg %.3f (goal <= %.2f: %s)\n", ratio, goal, ok ? "met" : "MISSED");
  }
  *met = *met && ok;
  return true;
}

// The screenshot service's answers with the recorder on and off, alternating in batches so that
// the machine's load moves both alike: a PNG attached after drawing, a known picture after
// drawing, an unchanged screen.
bool ScreenshotFigures(const std::string& display, int requests, bool* met) {
  ScreenPainter painter;
  std::string error;
  if (!painter.open(display, &error)) return false;
  std::unique_ptr<RgbImage> page = SmallTextPage(kWidth, kHeight);
  painter.paint(*page);
  // The digest of the very image painted, so a request that lists it asks for what is on the
  // screen.
  const std::string digest = ImageMd5(*page);
  Logger* logger = Logger::instance();
  RunningLauncher launcher;
  LauncherBrowserControl browser(launcher);
  CaptureScreenX11 service(browser, display);
  TempDir dir;
  ScreenRecorder recorder(BenchRecording(dir.path(), display));
  service.setGrabListener(&recorder);

  const uint8_t* p = page->pixels();
  // Redraws the corner pixel in the colour it already has. The server sees drawing, yet the
  // picture and its digest stay the same, so the known-picture request can still match.
  auto touch = [&] { painter.fill(0, 0, 1, 1, p[0], p[1], p[2]); };
  LauncherScreenshotRequest unknown;
  LauncherScreenshotRequest known;
  known.add_knownmd5s(digest);
  known.set_knownmd5stimeoutms(0);
  struct Figure {
    const char* name;
    const LauncherScreenshotRequest* request;
    bool touch;
    std::vector<double> off;
    std::vector<double> on;
  };
  std::vector<Figure> figures = {{"PNG attached after drawing", &unknown, true, {}, {}},
                                 {"known picture after drawing", &known, true, {}, {}},
                                 {"unchanged screen", &known, false, {}, {}}};
  // Batches 0, 2 and 4 run without the recorder and 1, 3 and 5 with it. Each figure thus gets 3 *
  // requests samples a side, 45 by default.
  for (int batch = 0; batch < 6; ++batch) {
    const bool on = batch % 2 == 1;
    if (on) recorder.begin(getpid());
    // Both kinds of batch wait equally, so the pause itself favours neither side.
    SleepMs(300);
    for (Figure& figure : figures) {
      for (int i = 0; i < requests; ++i) {
        if (figure.touch) touch();
        // The pace of a driver that looks at the screen now and then, not back to back.
        SleepMs(20);
        LauncherScreenshotResponse response;
        const double start = MonotonicMsFine();
        // Only this call is timed; the drawing, the pause and the clearing of the log fall
        // outside.
        service.capture(*figure.request, &response);
        (on ? figure.on : figure.off).push_back(MonotonicMsFine() - start);
        logger->clearMessages();
      }
    }
    if (on) recorder.end();
    logger->clearMessages();
  }
  std::printf(
      "\nscreenshot service, recording on against off (median of %d requests each; %llu grabs, "
      "%llu screens taken from the recorder)\n",
      3 * requests, static_cast<unsigned long long>(service.grabsMade()),
      static_cast<unsigned long long>(service.sharedScreensTaken()));
  for (const Figure& figure : figures) {
    const double off = Median(figure.off);
    const double on = Median(figure.on);
    // Off 10.0 ms and on 10.4 ms give 1.040, within the goal; 10.6 ms would miss it.
    const double ratio = on / off;
    const bool ok = ratio <= kScreenshotGoal;
    *met = *met && ok;
    std::printf("  %-28s off %7.2f ms   on %7.2f ms   ratio %.3f (goal <= %.2f: %s)\n", figure.name,
                off, on, ratio, kScreenshotGoal, ok ? "met" : "MISSED");
  }
  return true;
}

// Peak resident memory of this process, in KiB (VmHWM of /proc/self/status).
long PeakResidentKiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  // Stays -1 when no line matches, which MemoryFigures() treats as a failed child.
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// The child of MemoryFigures(): records |display| (or, with |record| false, only makes the
// recorder) for |seconds|, then writes its peak resident memory to standard output.
int MemoryChild(const std::string& display, bool record, double seconds) {
  Logger logger(WARNING, true);
  TempDir dir;
  ScreenRecorder recorder(BenchRecording(dir.path(), display));
  // Without |record| the recorder is made but not begun, so the two children differ by the
  // recording alone.
  if (record && !recorder.begin(getpid())) return 1;
  SleepMs(static_cast<int32_t>(seconds * 1000));
  recorder.end();
  // VmHWM is a high-water mark, so reading it after end() still gives the peak of the recording
  // and includes what finishing it took.
  std::printf("%ld\n", PeakResidentKiB());
  return 0;
}

// Runs MemoryChild() in a fresh process of this program; its peak resident memory in KiB, or -1.
long ChildPeakKiB(const std::string& display, bool record, double seconds) {
  char duration[32];
  std::snprintf(duration, sizeof(duration), "%.1f", seconds);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The copy made by dup2 does not carry close-on-exec, so standard output survives the execv
    // while both original ends close.
    dup2(out[1], STDOUT_FILENO);
    std::string self = "/proc/self/exe";
    std::string mode = "--memory-child";
    std::string shown = display;
    std::string recording = record ? "1" : "0";
    std::string length = duration;
    char* argv[] = {self.data(),      mode.data(),   shown.data(),
                    recording.data(), length.data(), nullptr};
    // Running the program anew matters: a child that was merely forked would start with this
    // process's pages in its resident memory. The five words are what main() checks for.
    execv(argv[0], argv);
    _exit(127);
  }
  // Without this the read below would not reach end of file, as this process would itself hold a
  // write end.
  close(out[1]);
  std::string text;
  char buffer[64];
  ssize_t got = 0;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(out[0]);
  int status = 0;
  // The output is read to its end before this wait, so the child can't be stuck on a full pipe
  // while it is waited for.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return std::atol(text.c_str());
}

// The memory a recording of a full-screen animation costs: peak resident memory of a process
// that records against one that does not, both while the scroll runs.
bool MemoryFigures(const std::string& display, double seconds) {
  Painter painter;
  if (!painter.start(display, Motion::kScroll)) return false;
  SleepMs(1500);
  // The two children run one after the other under the same scroll, so this takes twice |seconds|.
  const long off = ChildPeakKiB(display, false, seconds);
  const long on = ChildPeakKiB(display, true, seconds);
  painter.end();
  if (off < 0 || on < 0) {
    std::fprintf(stderr, "record_bench: the memory child failed\n");
    return false;
  }
  // Peaks of 92160 KiB recording and 30720 KiB not recording print as 90.0 and 30.0 MiB, the
  // recording's own 60.0 and a ratio of 3.00.
  std::printf(
      "\npeak resident memory while the full-screen scroll runs, %.0f s: recording %.1f MiB, "
      "not recording %.1f MiB, the recording's own %.1f MiB (ratio %.2f)\n",
      seconds, static_cast<double>(on) / 1024, static_cast<double>(off) / 1024,
      static_cast<double>(on - off) / 1024, static_cast<double>(on) / static_cast<double>(off));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the ordinary arguments, because the child must use the display it is given and
  // not start an Xvfb and a bench of its own.
  if (argc == 5 && std::string(argv[1]) == "--memory-child") {
    return MemoryChild(argv[2], std::string(argv[3]) == "1", std::atof(argv[4]));
  }
  // Text that is not a number reads as 0 and is raised to 1 second.
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 30;
  const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  std::vector<Motion> motions;
  // Pictures are read from the third argument on, so both numbers must come first, as in
  // "record_bench 10 15 scroll".
  for (int i = 3; i < argc; ++i) {
    Motion motion = Motion::kStill;
    if (!MotionNamed(argv[i], &motion)) {
      std::fprintf(stderr, "record_bench: no picture named %s (still, spinner, scroll)\n", argv[i]);
      return 2;
    }
    motions.push_back(motion);
  }
  // Noted before the list is filled, since it also decides on the screenshot and memory figures.
  // Naming all three pictures by hand still leaves those out.
  const bool all = motions.empty();
  if (all) motions = {Motion::kStill, Motion::kSpinner, Motion::kScroll};
  std::string reason;
  if (!XvfbServer::Available(&reason) || !VideoToolsAvailable(&reason)) {
    std::fprintf(stderr, "record_bench: %s\n", reason.c_str());
    return 1;
  }
  XvfbServer server;
  if (!server.start(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", {}, &reason)) {
    std::fprintf(stderr, "record_bench: Xvfb did not start: %s\n", reason.c_str());
    return 1;
  }
  Logger logger(WARNING, true);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("record_bench: %dx%dx24 on Xvfb %s, load average %.2f %.2f %.2f\n", kWidth, kHeight,
              server.displayName().c_str(), load[0], load[1], load[2]);
  bool met = true;
  // A missed goal lets the remaining pictures run, while a failure ends the bench with 1.
  for (Motion motion : motions) {
    if (!RecordPicture(server.displayName(), motion, seconds, &met)) return 1;
  }
  if (all && !ScreenshotFigures(server.displayName(), requests, &met)) return 1;
  // Capped at 10 seconds per child, so the default of 30 does not lengthen this part.
  if (all && !MemoryFigures(server.displayName(), std::min(seconds, 10.0))) return 1;
  getloadavg(load, 3);
  std::printf("\nload average at the end %.2f %.2f %.2f\n%s\n", load[0], load[1], load[2],
              met ? "all goals met" : "some goals missed");
  // The exit status tells that the bench ran to its end; missed goals show in the printed text
  // alone.
  return 0;
}
