#ifndef PROCESS_CRASHLOG_H_
#define PROCESS_CRASHLOG_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Growable byte buffer that receives one crash log. Starts with 1024 bytes; an append that does
// not fit grows the capacity by three times the appended count. The text is not NUL-terminated.
class CrashlogBuffer {
 public:
  CrashlogBuffer();
  CrashlogBuffer(const CrashlogBuffer&) = delete;
  CrashlogBuffer& operator=(const CrashlogBuffer&) = delete;

  void append(const void* bytes, size_t count);
  void append(const char* text);
  void append(const std::string& text) { append(text.data(), text.size()); }
  void append(char c) { append(&c, 1); }

  const uint8_t* data() const { return data_.get(); }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  size_t length_;
  std::unique_ptr<uint8_t[]> data_;
};

// Writes the crash log of |pid|, which must be held in a ptrace stop by the calling thread,
// into |buffer|. Returns the buffer's length afterwards, or 0 when the register text could not
// be made. The child is neither resumed nor killed.
size_t WriteCrashlog(pid_t pid, CrashlogBuffer* buffer, int signal);

#endif  // PROCESS_CRASHLOG_H_
