#ifndef CRASH_CRASHLOG_H_
#define CRASH_CRASHLOG_H_

#include <sys/types.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crash/memory_reader.h"
#include "crash/proc_maps.h"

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

  // Appends |count| bytes as append does, but when they do not fit the capacity grows only by
  // what they lack, rounded up to a multiple of 3 (one append of them all would grow it by three
  // times their count): it fills the free space, then appends a third of the rest, rounded up,
  // whose growth makes room for the other two thirds. At most 2 bytes then stay free.
  void appendFitted(const void* bytes, size_t count);

  const uint8_t* data() const { return data_.get(); }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  size_t length_;
  std::unique_ptr<uint8_t[]> data_;
};

// Everything a crash log shows besides the contents of memory.
struct CrashlogInputs {
  std::string executablePath;   // empty when unknown; the log then names "ruvex"
  user_regs_struct regs{};      // all zero when they could not be read
  user_fpregs_struct fpregs{};  // FXSAVE layout; all zero when it could not be read
  ProcMaps maps;                // empty when the memory map could not be read
};

// Reads the inputs of |pid|, which must be held in a ptrace stop by the calling thread: the
// memory map, the executable link and both register blocks. What cannot be read stays empty or
// zero.
void ReadCrashlogInputs(pid_t pid, CrashlogInputs* inputs);

// Appends the crash log for |signal| to |buffer|: header and registers, the stack dump from RSP
// with the frame-pointer chain from RBP marked, the file-backed mappings and hex dumps of the
// memory around every register and stack value that points to readable memory. All memory is
// read through |memory|. Returns the buffer's length afterwards, or 0 (the buffer untouched,
// nothing reported) when the register text could not be made.
size_t FormatCrashlog(const CrashlogInputs& inputs, int signal, MemoryReader* memory,
                      CrashlogBuffer* buffer);

// Writes the crash log of |pid|, which must be held in a ptrace stop by the calling thread,
// into |buffer|. Returns the buffer's length afterwards, or 0 when the register text could not
// be made, after "WriteCrashlog: No register text" on standard error. The child is neither
// resumed nor killed.
// With |firstFault|, the log shows those registers (where the thread stood at the fault that
// its crash handler has since raised again) instead of the thread's present ones.
size_t WriteCrashlog(pid_t pid, CrashlogBuffer* buffer, int signal,
                     const user_regs_struct* firstFault = nullptr);

// Building blocks of the formatter, declared here for their tests.
namespace crashlog {

// One row of the stack or memory dump under construction, in a fixed array: the longest row,
// a memory dump row with a short end, stays under 100 characters. Characters past kCapacity
// are dropped, so a row that would grow too long is cut short rather than written past the
// array.
class Line {
 public:
  static constexpr size_t kCapacity = 128;

  void put(char c) {
    if (length_ < kCapacity) text_[length_++] = c;
  }
  void put(const char* text) {
    while (*text != '\0') put(*text++);
  }
  // Upper-case hex with at least |digits| digits, like "%0<digits>lX".
  void hex(uint64_t value, int digits);
  // The character column: a space, then each byte as itself when printable ASCII, else '.',
  // then a newline.
  void characters(const uint8_t* bytes, size_t count);
  // Appends the row to |out| and starts the next one.
  void appendTo(std::string* out) {
    out->append(text_, length_);
    length_ = 0;
  }

 private:
  char text_[kCapacity];
  size_t length_ = 0;
};

}  // namespace crashlog

#endif  // CRASH_CRASHLOG_H_
