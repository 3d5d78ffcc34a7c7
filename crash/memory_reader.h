#ifndef CRASH_MEMORY_READER_H_
#define CRASH_MEMORY_READER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

// Reads 8-byte words of another process's memory. A read at address A succeeds exactly when
// PTRACE_PEEKDATA at A would: when all 8 bytes A..A+7 can be read (a word that reaches into an
// unreadable page is unreadable). Any address is allowed; the word is in memory order
// (little-endian on x86-64).
class MemoryReader {
 public:
  virtual ~MemoryReader() = default;
  // Stores the word at |address| in |value| and returns true, or returns false when it cannot
  // be read (|value| is then unspecified).
  virtual bool readWord(uint64_t address, uint64_t* value) = 0;
};

// One PTRACE_PEEKDATA request per word. The calling thread must be the tracer of |pid| and
// |pid| must be in a ptrace stop.
class PtraceMemoryReader final : public MemoryReader {
 public:
  explicit PtraceMemoryReader(pid_t pid) : pid_(pid) {}
  bool readWord(uint64_t address, uint64_t* value) override;

 private:
  pid_t pid_;
};

// The one reader of /proc/<pid>/mem, for the crash log's word reads and the minidump's blocks.
// Reads whole pages of |pid| through the file, each page at most once, and answers word reads
// from them. A word that touches a page the bulk read could not fetch completely, or any word
// when the file cannot be opened, is read with PTRACE_PEEKDATA instead, so the answers are
// those of PtraceMemoryReader (for a process that does not change while it is read). The
// calling thread must be the tracer of |stoppedThread| (by default |pid| itself), a thread of
// |pid| held in a ptrace stop. Pages stay cached for the life of the object.
class PageCacheMemoryReader final : public MemoryReader {
 public:
  static constexpr uint64_t kPageSize = 4096;

  explicit PageCacheMemoryReader(pid_t pid, pid_t stoppedThread = 0);
  ~PageCacheMemoryReader() override;
  PageCacheMemoryReader(const PageCacheMemoryReader&) = delete;
  PageCacheMemoryReader& operator=(const PageCacheMemoryReader&) = delete;

  bool readWord(uint64_t address, uint64_t* value) override;

  // Copies up to |size| bytes from |address| into |out| straight from the file, past the
  // cache: how many could be read from the start of the range (0 without the file).
  size_t read(uint64_t address, void* out, size_t size);

  // Counts for tests and measurements.
  size_t cachedPages() const { return pages_.size(); }
  size_t fallbackReads() const { return fallbackReads_; }

 private:
  // The cached bytes of the page at |page| (page-aligned), or null when the bulk read fails.
  const uint8_t* page(uint64_t page);
  const uint8_t* lookUp(uint64_t page);

  PtraceMemoryReader fallback_;
  int memFd_;
  // Page address -> index into pages_, or a mark for a page the bulk read could not fetch.
  std::unordered_map<uint64_t, size_t> index_;
  std::vector<std::unique_ptr<uint8_t[]>> pages_;
  // The page asked for last: consecutive words mostly lie on one page.
  uint64_t lastPage_ = 1;  // no page address is odd
  const uint8_t* lastBytes_ = nullptr;
  size_t fallbackReads_ = 0;
};

#endif  // CRASH_MEMORY_READER_H_
