#ifndef RECORD_WEBM_WRITER_H_
#define RECORD_WEBM_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVIOContext;

// A WebM file of one VP8 video track, written as a live stream (FFmpeg's Matroska muxer on an
// output that cannot seek): the header first, then each frame in a cluster of its own, written
// to the file descriptor before writeFrame() returns. Nothing already written is ever changed,
// so a file cut off at any moment (the process killed, the disk full) plays up to its last
// whole frame. Timestamps are milliseconds.
class WebmWriter {
 public:
  // Writes to |fd|, which the writer owns and closes.
  explicit WebmWriter(int fd);
  ~WebmWriter();
  WebmWriter(const WebmWriter&) = delete;
  WebmWriter& operator=(const WebmWriter&) = delete;

  // Writes the header for frames of |width| x |height|. False with |*error| set on failure.
  bool begin(int width, int height, std::string* error);
  // Writes one coded frame. False with |*error| set when it could not be written whole.
  bool writeFrame(const uint8_t* data, size_t size, int64_t ptsMs, bool key, std::string* error);
  // Ends the file (its last cluster and its closing elements). False with |*error| set on
  // failure. The descriptor is closed either way.
  bool finish(std::string* error);

  // Bytes written to the file so far.
  uint64_t bytes() const { return bytes_; }
  // The errno of the write that failed, 0 while none did.
  int writeErrno() const { return writeErrno_; }

 private:
  // FFmpeg 5 passes the bytes as writable; they are only read.
  static int WritePacket(void* opaque, uint8_t* data, int size);
  std::string failure(const char* what, int code) const;

  int fd_;
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  bool headerWritten_ = false;
  uint64_t bytes_ = 0;
  int writeErrno_ = 0;
};

#endif  // RECORD_WEBM_WRITER_H_
