#include "screenshot/parallel_png.h"

#include <emmintrin.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "logging/logger.h"
#include "screenshot/png_writer.h"
#include "screenshot/rgb_image.h"
#include "screenshot/worker_thread.h"

namespace {

constexpr size_t kPixelBytes = 3;

enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };
constexpr Filter kFilters[] = {kNone, kSub, kUp, kAverage, kPaeth};

inline uint8_t PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// The sum of the two 64-bit lanes of |v|.
inline uint64_t Sum64(__m128i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

// The filters' inner loops, 16 bytes at a time (SSE2, which every x86-64 has). Each starts
// where the filter's byte-wise loop starts, goes on while 16 bytes are left and returns the
// first byte not done, for the byte-wise loop to finish. Filtering reads the picture's bytes
// only, never other filtered bytes, so the 16 lanes are independent.

size_t SubLanes(const uint8_t* row, size_t rowBytes, uint8_t* out) {
  size_t i = kPixelBytes;
  for (; i + 16 <= rowBytes; i += 16) {
    Store(out + i, _mm_sub_epi8(Load(row + i), Load(row + i - kPixelBytes)));
  }
  return i;
}

size_t UpLanes(const uint8_t* row, const uint8_t* prior, size_t rowBytes, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= rowBytes; i += 16) Store(out + i, _mm_sub_epi8(Load(row + i), Load(prior + i)));
  return i;
}

size_t AverageLanes(const uint8_t* row, const uint8_t* prior, size_t rowBytes, uint8_t* out) {
  const __m128i one = _mm_set1_epi8(1);
  size_t i = kPixelBytes;
  for (; i + 16 <= rowBytes; i += 16) {
    const __m128i a = Load(row + i - kPixelBytes);
    const __m128i b = Load(prior + i);
    // pavgb rounds up; the filter rounds down, which differs where a + b is odd.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    Store(out + i, _mm_sub_epi8(Load(row + i), mean));
  }
  return i;
}

// PaethPredictor() on eight 16-bit lanes.
__m128i PaethLanes16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i abc = _mm_add_epi16(bc, ac);
  const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
  const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
  const __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(notB, c), _mm_andnot_si128(notB, b));
  return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

size_t PaethLanes(const uint8_t* row, const uint8_t* prior, size_t rowBytes, uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  size_t i = kPixelBytes;
  for (; i + 16 <= rowBytes; i += 16) {
    const __m128i a = Load(row + i - kPixelBytes);
    const __m128i b = Load(prior + i);
    const __m128i c = Load(prior + i - kPixelBytes);
    const __m128i low = PaethLanes16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                     _mm_unpacklo_epi8(c, zero));
    const __m128i high = PaethLanes16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                      _mm_unpackhi_epi8(c, zero));
    Store(out + i, _mm_sub_epi8(Load(row + i), _mm_packus_epi16(low, high)));
  }
  return i;
}

// Writes the filter byte and the filtered bytes of |row| to |out| (rowBytes + 1 bytes).
// |prior| is the row above, or null for the top row (taken as zero bytes).
void FilterRow(Filter filter, const uint8_t* row, const uint8_t* prior, size_t rowBytes,
               uint8_t* out) {
  *out++ = filter;
  const size_t lead = std::min(kPixelBytes, rowBytes);
  switch (filter) {
    case kNone:
      std::memcpy(out, row, rowBytes);
      return;
    case kSub:
      std::memcpy(out, row, lead);
      for (size_t i = SubLanes(row, rowBytes, out); i < rowBytes; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - row[i - kPixelBytes]);
      }
      return;
    case kUp:
      if (prior == nullptr) {
        std::memcpy(out, row, rowBytes);
        return;
      }
      for (size_t i = UpLanes(row, prior, rowBytes, out); i < rowBytes; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - prior[i]);
      }
      return;
    case kAverage:
      if (prior == nullptr) {
        std::memcpy(out, row, lead);
        for (size_t i = kPixelBytes; i < rowBytes; ++i) {
          out[i] = static_cast<uint8_t>(row[i] - (row[i - kPixelBytes] >> 1));
        }
        return;
      }
      for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(row[i] - (prior[i] >> 1));
      for (size_t i = AverageLanes(row, prior, rowBytes, out); i < rowBytes; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - ((row[i - kPixelBytes] + prior[i]) >> 1));
      }
      return;
    case kPaeth:
      if (prior == nullptr) {
        // With a zero row above, the predictor is the left neighbour: the Sub filter's bytes.
        std::memcpy(out, row, lead);
        for (size_t i = SubLanes(row, rowBytes, out); i < rowBytes; ++i) {
          out[i] = static_cast<uint8_t>(row[i] - row[i - kPixelBytes]);
        }
        return;
      }
      for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(row[i] - prior[i]);
      for (size_t i = PaethLanes(row, prior, rowBytes, out); i < rowBytes; ++i) {
        out[i] = static_cast<uint8_t>(
            row[i] - PaethPredictor(row[i - kPixelBytes], prior[i], prior[i - kPixelBytes]));
      }
      return;
  }
}

// The usual heuristic, libpng's too: the filter whose bytes, read as signed, have the smallest
// sum of magnitudes compresses best. Sixteen bytes at a time: the magnitude of a signed byte is
// the smaller of it and its negation as unsigned bytes, and psadbw adds them up.
uint64_t Score(const uint8_t* filtered, size_t count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i v = Load(filtered + i);
    const __m128i magnitude = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(magnitude, zero));
  }
  uint64_t sum = Sum64(sums);
  for (; i < count; ++i) sum += static_cast<uint64_t>(std::abs(int8_t(filtered[i])));
  return sum;
}

// The zero bytes among |count| bytes, 16 at a time: each lane counts its zeros in a byte for up
// to 255 steps, then psadbw adds the lanes up.
uint64_t CountZeros(const uint8_t* bytes, size_t count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  size_t i = 0;
  while (i + 16 <= count) {
    __m128i counts = zero;
    for (int step = 0; step < 255 && i + 16 <= count; ++step, i += 16) {
      counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(Load(bytes + i), zero));
    }
    total = _mm_add_epi64(total, _mm_sad_epu8(counts, zero));
  }
  uint64_t zeros = Sum64(total);
  for (; i < count; ++i) zeros += bytes[i] == 0 ? 1 : 0;
  return zeros;
}

// The picture's pixel rows, |rowBytes| apart.
struct PixelRows {
  const uint8_t* pixels;
  size_t rowBytes;

  const uint8_t* at(uint64_t row) const { return pixels + static_cast<size_t>(row) * rowBytes; }
  const uint8_t* priorOf(uint64_t row) const { return row == 0 ? nullptr : at(row - 1); }
};

// Filters |row| into |out| (filter byte and rowBytes bytes) with the filter that scores best on
// this row alone, as libpng's adaptive filtering does. A page of text mixes rows that want
// different filters (a thin rule wants Sub, a row crossed by thin vertical lines Up, rows of
// glyphs mostly Paeth or Sub), and one filter for many rows costs much more there. |trial|
// holds one line per filter.
void FilterRowAdaptive(const PixelRows& pixels, uint64_t row, uint8_t* trial, uint8_t* out) {
  const size_t lineBytes = pixels.rowBytes + 1;
  size_t best = 0;
  uint64_t bestScore = UINT64_MAX;
  for (size_t f = 0; f < std::size(kFilters); ++f) {
    uint8_t* line = trial + f * lineBytes;
    FilterRow(kFilters[f], pixels.at(row), pixels.priorOf(row), pixels.rowBytes, line);
    const uint64_t score = Score(line + 1, pixels.rowBytes);
    if (score < bestScore) {
      bestScore = score;
      best = f;
    }
  }
  std::memcpy(out, trial + best * lineBytes, lineBytes);
}

// The deflate strategy for |count| filtered lines of |lineBytes| bytes: 1 (run lengths only)
// or 0 (zlib's default). Deflate's string matching pays where the filtered bytes are mostly
// zero (text, flat areas); on photo-like content its short matches cost more than they save,
// and matching runs alone is both faster and smaller.
int StrategyFor(const uint8_t* filtered, uint64_t count, size_t lineBytes) {
  const size_t size = static_cast<size_t>(count) * lineBytes;
  const uint64_t zeros = CountZeros(filtered, size);
  // The filter bytes are counted too; one in a line changes nothing.
  return zeros * 2 < size ? 1 : 0;
}

// Deflates the |size| filtered bytes of one band through |z| into |*deflated|, which grows as
// needed, and sets |*deflatedSize|. Returns false with |*error| set when zlib fails.
bool DeflateBand(z_stream* z, uint8_t* filtered, size_t size, bool last,
                 std::vector<uint8_t>* deflated, size_t* deflatedSize, std::string* error) {
  const size_t bound = deflateBound(z, static_cast<uLong>(size)) + 64;
  if (deflated->size() < bound) deflated->resize(bound);
  z->next_in = filtered;
  z->avail_in = static_cast<uInt>(size);
  z->next_out = deflated->data();
  z->avail_out = static_cast<uInt>(deflated->size());
  // A full flush ends a band on a byte boundary with nothing referring back into it, so the
  // next band's stream follows on directly; the last band ends the stream with the final
  // block.
  const int flush = last ? Z_FINISH : Z_FULL_FLUSH;
  int result = Z_OK;
  for (;;) {
    result = deflate(z, flush);
    if (result == Z_STREAM_END ||
        (result == Z_OK && z->avail_in == 0 && z->avail_out > 0 && !last)) {
      break;
    }
    if (result != Z_OK && result != Z_BUF_ERROR) break;
    // The output was too small after all: grow it and go on.
    const size_t used = deflated->size() - z->avail_out;
    deflated->resize(deflated->size() * 2);
    z->next_out = deflated->data() + used;
    z->avail_out = static_cast<uInt>(deflated->size() - used);
  }
  if (result != Z_STREAM_END && result != Z_OK) {
    *error = "deflate failed (" + IntToString(result) + ")";
    return false;
  }
  *deflatedSize = deflated->size() - z->avail_out;
  return true;
}

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void PutBig32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Appends one chunk whose data is |head|, then |body|, then |tail| (any may be empty).
void AppendChunk(PngWriter* out, const char type[4], const uint8_t* head, size_t headSize,
                 const uint8_t* body, size_t bodySize, const uint8_t* tail, size_t tailSize) {
  uint8_t word[4];
  PutBig32(word, static_cast<uint32_t>(headSize + bodySize + tailSize));
  out->append(word, 4);
  const uint8_t* typeBytes = reinterpret_cast<const uint8_t*>(type);
  out->append(typeBytes, 4);
  uLong crc = crc32(0, typeBytes, 4);
  if (headSize > 0) {
    out->append(head, headSize);
    crc = crc32(crc, head, static_cast<uInt>(headSize));
  }
  if (bodySize > 0) {
    out->append(body, bodySize);
    crc = crc32_z(crc, body, bodySize);
  }
  if (tailSize > 0) {
    out->append(tail, tailSize);
    crc = crc32(crc, tail, static_cast<uInt>(tailSize));
  }
  PutBig32(word, static_cast<uint32_t>(crc));
  out->append(word, 4);
}

}  // namespace

struct ParallelPngEncoder::Band {
  uint64_t firstRow = 0;
  uint64_t rows = 0;
  std::vector<uint8_t> deflated;
  size_t deflatedSize = 0;
  // Bytes before deflation (filter bytes and filtered rows) and their Adler-32.
  size_t filteredSize = 0;
  uLong adler = 1;
  // Time spent on the band, not counting the wait for its rows.
  double workMs = 0;
  bool ok = false;
  std::string error;
};

struct ParallelPngEncoder::Worker {
  Worker() = default;
  ~Worker() {
    for (int i = 0; i < 2; ++i) {
      if (ready[i]) deflateEnd(&streams[i]);
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The stream of |strategy|, set up on first use and reset for a new band after that; null
  // with |error| set when zlib refuses.
  z_stream* readyStream(int strategy, std::string* error) {
    z_stream& z = streams[strategy];
    if (!ready[strategy]) {
      // Raw deflate (negative window bits): the zlib header and checksum are written once, for
      // the whole stream, by the thread that joins the bands.
      if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, strategy == 1 ? Z_RLE : Z_DEFAULT_STRATEGY) !=
          Z_OK) {
        *error = "deflateInit2 failed";
        return nullptr;
      }
      ready[strategy] = true;
    } else if (deflateReset(&z) != Z_OK) {
      *error = "deflateReset failed";
      return nullptr;
    }
    return &z;
  }

  // Deflate streams by strategy: [0] zlib's default, [1] run lengths only.
  z_stream streams[2]{};
  bool ready[2] = {false, false};
  std::vector<uint8_t> filtered;
  std::vector<uint8_t> trial;
};

int ParallelPngEncoder::DefaultThreadCount() {
  // The cores this process may run on (a container may be given fewer than the machine has).
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = CPU_COUNT(&allowed);
  return static_cast<int>(std::max(1L, std::min<long>(kMaxThreads, cores - 1)));
}

ParallelPngEncoder::ParallelPngEncoder(int threads, uint64_t bandRows)
    : threads_(std::max(1, std::min(kMaxThreads, threads))), bandRows_(bandRows) {
  for (int i = 0; i < threads_; ++i) workers_.push_back(std::make_unique<Worker>());
  for (int i = 1; i < threads_; ++i) helpers_.push_back(std::make_unique<WorkerThread>());
}

ParallelPngEncoder::~ParallelPngEncoder() {
  // The helpers are joined first: none of them may still touch a worker's state.
  helpers_.clear();
}

int ParallelPngEncoder::threadsForNext() const {
  if (goalMs_ <= 0 || lastWorkMs_ <= 0) return threads_;
  const double wanted = std::ceil(lastWorkMs_ / goalMs_);
  return static_cast<int>(std::max(1.0, std::min(static_cast<double>(threads_), wanted)));
}

uint64_t ParallelPngEncoder::bandRowsFor(uint64_t width) const {
  const uint64_t lineBytes = width * kPixelBytes + 1;
  const uint64_t rows =
      bandRows_ != 0
          ? bandRows_
          : std::max<uint64_t>(kDefaultBandRows, (kMinBandBytes + lineBytes - 1) / lineBytes);
  // A band's filtered bytes are deflated in one call, whose count is 32 bits wide.
  return std::min(rows, std::max<uint64_t>(1, (UINT32_MAX / 2) / lineBytes));
}

bool ParallelPngEncoder::Encodable(const RgbImage& image) {
  return image.width() >= 1 && image.height() >= 1 && image.width() <= 0x7fffffffu &&
         image.height() <= 0x7fffffffu;
}

void ParallelPngEncoder::work(Worker* worker) {
  const RgbImage& image = *image_;
  const PixelRows pixels{image.pixels(), image.rowBytes()};
  const size_t rowBytes = pixels.rowBytes;
  const size_t lineBytes = rowBytes + 1;
  for (;;) {
    const size_t index = nextBand_.fetch_add(1, std::memory_order_relaxed);
    if (index >= bands_.size()) return;
    Band& band = bands_[index];
    band.ok = false;
    band.workMs = 0;
    band.error.clear();

    // The band's rows, and the row above it for the filters, must be final.
    const uint64_t end = band.firstRow + band.rows;
    uint64_t ready = image.rows().ready();
    bool grabbed = true;
    while (ready < end && grabbed) grabbed = image.rows().waitBeyond(ready, &ready);
    if (!grabbed && ready < end) continue;  // the grab was abandoned; band.ok stays false
    const double workStart = ThreadCpuMs();

    worker->trial.resize(std::size(kFilters) * lineBytes);
    band.filteredSize = static_cast<size_t>(band.rows) * lineBytes;
    if (worker->filtered.size() < band.filteredSize) worker->filtered.resize(band.filteredSize);
    uint8_t* filtered = worker->filtered.data();
    const bool forced = forcedFilter_ >= kNone && forcedFilter_ <= kPaeth;
    for (uint64_t r = 0; r < band.rows; ++r) {
      const uint64_t row = band.firstRow + r;
      uint8_t* line = filtered + r * lineBytes;
      if (forced) {
        FilterRow(static_cast<Filter>(forcedFilter_), pixels.at(row), pixels.priorOf(row), rowBytes,
                  line);
      } else {
        FilterRowAdaptive(pixels, row, worker->trial.data(), line);
      }
    }
    const int strategy = StrategyFor(filtered, band.rows, lineBytes);
    band.adler = adler32_z(adler32(0, nullptr, 0), filtered, band.filteredSize);

    z_stream* z = worker->readyStream(strategy, &band.error);
    if (z == nullptr) continue;
    const bool last = index + 1 == bands_.size();
    if (!DeflateBand(z, filtered, band.filteredSize, last, &band.deflated, &band.deflatedSize,
                     &band.error)) {
      continue;
    }
    band.workMs = ThreadCpuMs() - workStart;
    band.ok = true;
  }
}

bool ParallelPngEncoder::encode(const RgbImage& image, PngWriter* out, std::string* error) {
  error->clear();
  if (!Encodable(image)) {
    *error = "picture size beyond PNG's range";
    return false;
  }
  planBands(image);
  deflateBands(image);
  size_t total = 0;
  if (!gatherBands(&total, error)) return false;
  writeFile(image, total, out);
  return true;
}

void ParallelPngEncoder::planBands(const RgbImage& image) {
  const uint64_t bandRows = bandRowsFor(image.width());
  const uint64_t height = image.height();
  const size_t count = static_cast<size_t>((height + bandRows - 1) / bandRows);
  bands_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    bands_[i].firstRow = i * bandRows;
    bands_[i].rows = std::min(bandRows, height - bands_[i].firstRow);
  }
}

void ParallelPngEncoder::deflateBands(const RgbImage& image) {
  image_ = &image;
  nextBand_.store(0, std::memory_order_relaxed);
  const size_t helpers = std::min(static_cast<size_t>(threadsForNext() - 1),
                                  std::min(helpers_.size(), bands_.size() - 1));
  for (size_t i = 0; i < helpers; ++i) {
    Worker* worker = workers_[i + 1].get();
    // A helper that cannot be started leaves its share to the others.
    helpers_[i]->run([this, worker] { work(worker); });
  }
  work(workers_[0].get());
  for (size_t i = 0; i < helpers; ++i) helpers_[i]->wait();
  image_ = nullptr;
}

bool ParallelPngEncoder::gatherBands(size_t* total, std::string* error) {
  if (failNext_) {
    failNext_ = false;
    bands_.back().error = "deflate failed (test)";
  }
  bool abandoned = false;
  *total = 0;
  double work = 0;
  for (const Band& band : bands_) work += band.workMs;
  lastWorkMs_ = work;
  for (const Band& band : bands_) {
    if (!band.error.empty()) {
      *error = band.error;
      return false;
    }
    if (!band.ok) abandoned = true;
    *total += band.deflatedSize;
  }
  return !abandoned;
}

void ParallelPngEncoder::writeFile(const RgbImage& image, size_t total, PngWriter* out) const {
  const size_t count = bands_.size();
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out->reserve(out->size() + sizeof kSignature + 25 + total + 12 * count + 6 + 12);
  out->append(kSignature, sizeof kSignature);
  uint8_t header[13];
  PutBig32(header, static_cast<uint32_t>(image.width()));
  PutBig32(header + 4, static_cast<uint32_t>(image.height()));
  header[8] = 8;   // bits per channel
  header[9] = 2;   // RGB
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering, one filter byte per row
  header[12] = 0;  // not interlaced
  AppendChunk(out, "IHDR", header, sizeof header, nullptr, 0, nullptr, 0);

  // The zlib header of a level-1 stream with a 32 KiB window goes before the first band, the
  // Adler-32 of all filtered bytes after the last.
  static const uint8_t kZlibHeader[2] = {0x78, 0x01};
  uLong adler = adler32(0, nullptr, 0);
  for (const Band& band : bands_) {
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filteredSize));
  }
  uint8_t trailer[4];
  PutBig32(trailer, static_cast<uint32_t>(adler));
  for (size_t i = 0; i < count; ++i) {
    const bool first = i == 0;
    const bool last = i + 1 == count;
    AppendChunk(out, "IDAT", first ? kZlibHeader : nullptr, first ? sizeof kZlibHeader : 0,
                bands_[i].deflated.data(), bands_[i].deflatedSize, last ? trailer : nullptr,
                last ? sizeof trailer : 0);
  }
  AppendChunk(out, "IEND", nullptr, 0, nullptr, 0, nullptr, 0);
}

bool CompressPngParallel(RgbImage* image, ParallelPngEncoder* encoder, const uint8_t** data,
                         size_t* size, DeferredLog* log) {
  *data = nullptr;
  *size = 0;
  image->setPngEncoding(std::make_unique<PngWriter>(*image));
  PngWriter* png = image->pngEncoding();
  bool encoded = false;
  if (!ParallelPngEncoder::Encodable(*image)) {
    // libpng refuses such a picture in its own words.
    encoded = png->write(0, log);
  } else {
    std::string error;
    encoded = encoder->encode(*image, png, &error);
    if (!encoded && !error.empty()) {
      // zlib failed us (memory, most likely): the reference encoder may still manage.
      log->add(WARNING, "Parallel PNG encoding failed (" + error + "), encoding on one thread");
      encoded = png->write(0, log);
    }
  }
  if (!encoded) return false;
  *data = png->output();
  *size = static_cast<size_t>(png->size());
  return true;
}
