#ifndef SCREENSHOT_PARALLEL_PNG_H_
#define SCREENSHOT_PARALLEL_PNG_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "screenshot/deferred_log.h"

class PngWriter;
class RgbImage;
class WorkerThread;

// Encodes pictures as PNG on several cores. The rows are cut into bands; each row of a band is
// filtered with the filter that scores best on it, and the band is deflated at level 1 as a
// raw deflate stream of its own, ended by a full flush (the last one by the final block). The
// pieces, one IDAT chunk each, make one zlib stream whose Adler-32 is combined from those of the
// bands. The file is IHDR, the IDAT chunks and IEND: 8-bit RGB, not interlaced.
//
// The calling thread encodes bands too, beside threads() - 1 long-lived helper threads, made by
// the first encode() and kept. Bands are taken top to bottom, each once its rows are final, so
// a picture that is still being grabbed is encoded as it arrives. One encode() at a time.
class ParallelPngEncoder {
 public:
  // Rows per band when none is given: as many as one grab band, or more where the rows are
  // short, so that a band holds at least kMinBandBytes filtered bytes. Each band starts
  // deflate's 32 KiB window afresh, which costs next to nothing in a band many windows long but
  // up to 70 % more bytes in bands of one or a few windows, as 64 rows of a picture 16 to 200
  // pixels wide are.
  static constexpr uint64_t kDefaultBandRows = 64;
  static constexpr size_t kMinBandBytes = size_t{256} * 1024;
  static constexpr int kMaxThreads = 8;

  // The cores less one (one is left for the grab and the digest), at least 1, at most 8.
  static int DefaultThreadCount();

  // |threads| is clamped to [1, kMaxThreads]. |bandRows| of 0 chooses the rows per band for
  // each picture as above; any other number is used as it is.
  explicit ParallelPngEncoder(int threads = DefaultThreadCount(), uint64_t bandRows = 0);
  ~ParallelPngEncoder();
  ParallelPngEncoder(const ParallelPngEncoder&) = delete;
  ParallelPngEncoder& operator=(const ParallelPngEncoder&) = delete;

  int threads() const { return threads_; }

  // Threads beyond the first are of use only while they shorten the encoding to about
  // |goalMs| (the time the digest made beside it takes): from then on each encode() uses as
  // many threads as the last picture's work, divided by the goal, asks for, within threads().
  // 0 (the default) always uses threads().
  void setTimeGoalMs(double goalMs) { goalMs_ = goalMs; }
  // The threads the next encode() uses.
  int threadsForNext() const;
  // Milliseconds of work (filtering and deflating, over all threads) of the last encode().
  double lastWorkMs() const { return lastWorkMs_; }
  // Filters every row with PNG filter |filter| (0 to 4) from now on instead of choosing; -1
  // chooses again. For tests of each filter.
  void forceFilterForTest(int filter) { forcedFilter_ = filter; }
  // The next encode() fails as if zlib had refused to deflate a band.
  void failNextEncodeForTest() { failNext_ = true; }
  // The rows per band for a picture |width| pixels wide.
  uint64_t bandRowsFor(uint64_t width) const;

  // Appends the PNG file of |image| to |out|. False, with nothing appended, when the picture's
  // grab is abandoned (|*error| left empty), when its sides are beyond PNG's range (1 to
  // 2^31 - 1) or when zlib fails (|*error| says why). Logs nothing.
  bool encode(const RgbImage& image, PngWriter* out, std::string* error);

  // Whether the sides of |image| can be written as PNG at all.
  static bool Encodable(const RgbImage& image);

 private:
  struct Band;
  struct Worker;

  // The steps of encode(): cut the picture into bands, filter and deflate them on the pool,
  // gather the bands' outcome (the deflated size of all of them, or why they failed), and
  // write the file around the deflated bands.
  void planBands(const RgbImage& image);
  void deflateBands(const RgbImage& image);
  bool gatherBands(size_t* total, std::string* error);
  void writeFile(const RgbImage& image, size_t total, PngWriter* out) const;
  void work(Worker* worker);

  const int threads_;
  const uint64_t bandRows_;
  int forcedFilter_ = -1;
  bool failNext_ = false;
  double goalMs_ = 0;
  double lastWorkMs_ = 0;
  const RgbImage* image_ = nullptr;
  std::vector<Band> bands_;
  std::atomic<size_t> nextBand_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<WorkerThread>> helpers_;
};

// Encodes |image| as PNG with |encoder| into the picture's own PngWriter (the picture owns the
// bytes, as with CompressPng). On success points |*data| at the bytes and sets |*size|; on
// failure sets them to null and 0 and returns false. A picture whose sides PNG cannot hold
// goes through CompressPng's encoder, which fails as it always has; so does a picture whose
// parallel encoding zlib fails. Nothing is logged: the lines to log are added to |*log|. Rows
// not final yet are waited for.
bool CompressPngParallel(RgbImage* image, ParallelPngEncoder* encoder, const uint8_t** data,
                         size_t* size, DeferredLog* log);

#endif  // SCREENSHOT_PARALLEL_PNG_H_
