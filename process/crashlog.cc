/*
 * Keeps the log in one heap block that an append may replace, so a data() pointer lasts only until
 * the next append.
 */
#include "process/crashlog.h"

#include <cstring>

CrashlogBuffer::CrashlogBuffer()
    : capacity_(1024), length_(0), data_(new uint8_t[1024]) {}

void CrashlogBuffer::append(const void* bytes, size_t count) {
  if (length_ + count > capacity_) {
    // Fits because length_ stays within capacity_: with 1000 bytes held, appending 100 gives 1024
    // + 300 = 1324.
    size_t capacity = capacity_ + 3 * count;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    std::memcpy(grown.get(), data_.get(), length_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  // An empty append may carry a null pointer, which memcpy does not allow.
  if (count > 0) std::memcpy(data_.get() + length_, bytes, count);
  length_ += count;
}

void CrashlogBuffer::append(const char* text) { append(text, std::strlen(text)); }

// Placeholder until the crash-log writer lands.
size_t WriteCrashlog(pid_t, CrashlogBuffer* buffer, int) {
  buffer->append("linux x86_64\n");
  return buffer->length();
}
