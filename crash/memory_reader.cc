#include "crash/memory_reader.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/retry_on_eintr.h"

namespace {

constexpr size_t kNoPage = std::numeric_limits<size_t>::max();

ssize_t PreadRetrying(int fd, void* buffer, size_t count, off_t offset) {
  return RetryOnEintr([&] { return pread(fd, buffer, count, offset); });
}

}  // namespace

bool PtraceMemoryReader::readWord(uint64_t address, uint64_t* value) {
  // A successful PEEKDATA may return any value, -1 included: only errno tells a failure.
  errno = 0;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the child, not in this process
  long word = ptrace(PTRACE_PEEKDATA, pid_, reinterpret_cast<void*>(address), nullptr);
  if (errno != 0) return false;
  *value = static_cast<uint64_t>(word);
  return true;
}

// /proc/<pid>/mem rather than process_vm_readv: the kernel serves both this file and
// PTRACE_PEEKDATA through the same remote-access path with FOLL_FORCE, so a page reads here
// exactly when it reads through ptrace (PROT_NONE pages included, which process_vm_readv
// refuses). Should a kernel configuration drop the force for this file, or a mapping only
// answer short reads, the failed page falls back to ptrace, which decides.
PageCacheMemoryReader::PageCacheMemoryReader(pid_t pid, pid_t stoppedThread)
    : fallback_(stoppedThread > 0 ? stoppedThread : pid), memFd_(-1) {
  // The file can be opened for any process of ours, traced or not, while ptrace reads only a
  // stopped tracee of this thread. One ptrace request tells which: without it, every word goes
  // to ptrace and fails there, as it would word by word.
  errno = 0;
  ptrace(PTRACE_PEEKUSER, stoppedThread > 0 ? stoppedThread : pid, nullptr, nullptr);
  if (errno != 0) return;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/mem", static_cast<int>(pid));
  memFd_ = open(path, O_RDONLY | O_CLOEXEC);
}

PageCacheMemoryReader::~PageCacheMemoryReader() {
  if (memFd_ >= 0) close(memFd_);
}

const uint8_t* PageCacheMemoryReader::page(uint64_t page) {
  if (page == lastPage_) return lastBytes_;
  lastPage_ = page;
  lastBytes_ = lookUp(page);
  return lastBytes_;
}

const uint8_t* PageCacheMemoryReader::lookUp(uint64_t page) {
  auto found = index_.find(page);
  if (found != index_.end()) {
    return found->second == kNoPage ? nullptr : pages_[found->second].get();
  }
  // The file offset is the address; addresses beyond the largest offset (the kernel half of the
  // address space, the vsyscall page) are left to ptrace.
  size_t slot = kNoPage;
  if (memFd_ >= 0 && page <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - kPageSize) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[kPageSize]);
    ssize_t got = PreadRetrying(memFd_, bytes.get(), kPageSize, static_cast<off_t>(page));
    if (got == static_cast<ssize_t>(kPageSize)) {
      slot = pages_.size();
      pages_.push_back(std::move(bytes));
    }
  }
  index_.emplace(page, slot);
  return slot == kNoPage ? nullptr : pages_[slot].get();
}

bool PageCacheMemoryReader::readWord(uint64_t address, uint64_t* value) {
  const uint64_t first = address & ~(kPageSize - 1);
  const uint64_t last = (address + 7) & ~(kPageSize - 1);
  // A word that wraps around the top of the address space is ptrace's to refuse.
  if (address + 7 >= address) {
    const uint8_t* low = page(first);
    if (low != nullptr) {
      const size_t offset = address - first;
      if (first == last) {
        std::memcpy(value, low + offset, 8);
        return true;
      }
      const uint8_t* high = page(last);
      if (high != nullptr) {
        const size_t lowCount = kPageSize - offset;
        uint8_t bytes[8];
        std::memcpy(bytes, low + offset, lowCount);
        std::memcpy(bytes + lowCount, high, 8 - lowCount);
        std::memcpy(value, bytes, 8);
        return true;
      }
    }
  }
  ++fallbackReads_;
  return fallback_.readWord(address, value);
}

size_t PageCacheMemoryReader::read(uint64_t address, void* out, size_t size) {
  if (memFd_ < 0) return 0;
  const auto largest = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (address > largest) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, largest - address));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = PreadRetrying(memFd_, static_cast<char*>(out) + done, size - done,
                                    static_cast<off_t>(address + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}
