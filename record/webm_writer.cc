/*
 * Wraps coded VP8 frames in WebM through libavformat and sends the bytes to a file descriptor via
 * a custom output callback. begin() must succeed before writeFrame(), and finish() releases
 * whatever a partly failed begin() left behind. The callback runs inside the muxer's calls and
 * flushes, so a failed write is kept in writeErrno_, which the other methods check afterwards and
 * which rules out further output.
 */
#include "record/webm_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

}  // namespace

WebmWriter::WebmWriter(int fd) : fd_(fd) {}

// Cleans up if finish() was not called, dropping its error; after an earlier finish() the handles
// are already cleared and nothing happens twice.
WebmWriter::~WebmWriter() {
  std::string ignored;
  finish(&ignored);
}

// Loops because write() may take only part: of 5000 bytes, a first write of 3000 leaves 2000 for
// the next round. bytes_ grows with each part, so it also counts those of a packet that fails
// later. After one failure every call returns the same error without touching the descriptor.
int WebmWriter::WritePacket(void* opaque, uint8_t* data, int size) {
  auto* self = static_cast<WebmWriter*>(opaque);
  if (self->writeErrno_ != 0) return AVERROR(self->writeErrno_);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(self->fd_, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so it is reported as a full disk.
      self->writeErrno_ = n < 0 ? errno : ENOSPC;
      return AVERROR(self->writeErrno_);
    }
    done += static_cast<int>(n);
    self->bytes_ += static_cast<uint64_t>(n);
  }
  return size;
}

// The errno of a failed write wins over the muxer's code, as it names the actual cause.
std::string WebmWriter::failure(const char* what, int code) const {
  if (writeErrno_ != 0) return std::string(what) + ": " + std::strerror(writeErrno_);
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return std::string(what) + ": " + text;
}

bool WebmWriter::begin(int width, int height, std::string* error) {
  if (avformat_alloc_output_context2(&format_, nullptr, "webm", nullptr) < 0 ||
      format_ == nullptr) {
    *error = "no WebM muxer";
    return false;
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  io_ = buffer == nullptr ? nullptr
                          : avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr,
                                               &WebmWriter::WritePacket, nullptr);
  if (io_ == nullptr) {
    // Still owned here, since no context took the buffer; av_free accepts null.
    av_free(buffer);
    *error = "out of memory for the WebM muxer";
    return false;
  }
  io_->seekable = 0;
  format_->pb = io_;
  format_->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
  AVStream* stream = avformat_new_stream(format_, nullptr);
  if (stream == nullptr) {
    *error = "out of memory for the WebM muxer";
    return false;
  }
  // One tick is a millisecond, so a ptsMs of 1500 is 1.5 seconds.
  stream->time_base = AVRational{1, 1000};
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_VP8;
  stream->codecpar->width = width;
  stream->codecpar->height = height;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "live", "1", 0);
  av_dict_set(&options, "cluster_time_limit", "1000", 0);
  const int code = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (code < 0) {
    *error = failure("writing the WebM header failed", code);
    return false;
  }
  headerWritten_ = true;
  avio_flush(io_);
  if (io_->error < 0 || writeErrno_ != 0) {
    *error = failure("writing the WebM header failed", io_->error);
    return false;
  }
  return true;
}

bool WebmWriter::writeFrame(const uint8_t* data, size_t size, int64_t ptsMs, bool key,
                            std::string* error) {
  if (!headerWritten_) {
    *error = "no WebM header";
    return false;
  }
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) {
    *error = "out of memory for a WebM frame";
    return false;
  }
  // The muxer copies data it does not own before it returns.
  packet->data = const_cast<uint8_t*>(data);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  packet->size = static_cast<int>(size);
  packet->pts = ptsMs;
  packet->dts = ptsMs;
  packet->stream_index = 0;
  packet->flags = key ? AV_PKT_FLAG_KEY : 0;
  int code = av_write_frame(format_, packet);
  av_packet_free(&packet);
  // The frame's cluster ends here and goes to the file at once.
  if (code >= 0) code = av_write_frame(format_, nullptr);
  // avio_flush returns nothing, so its failure shows only in the fields checked next.
  avio_flush(io_);
  if (code < 0 || io_->error < 0 || writeErrno_ != 0) {
    *error = failure("writing a WebM frame failed", code < 0 ? code : io_->error);
    return false;
  }
  return true;
}

bool WebmWriter::finish(std::string* error) {
  bool ok = true;
  if (format_ != nullptr) {
    // A trailer is valid only after a header, and pointless once a write has failed.
    if (headerWritten_ && writeErrno_ == 0) {
      const int code = av_write_trailer(format_);
      avio_flush(io_);
      if (code < 0 || writeErrno_ != 0) {
        *error = failure("ending the WebM file failed", code);
        ok = false;
      }
    }
    headerWritten_ = false;
    avformat_free_context(format_);
    format_ = nullptr;
  }
  if (io_ != nullptr) {
    // avio_context_free does not free the buffer, and libavformat may have replaced the one
    // allocated in begin(), so it is freed through the context first.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return ok;
}
