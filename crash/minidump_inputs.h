#ifndef CRASH_MINIDUMP_INPUTS_H_
#define CRASH_MINIDUMP_INPUTS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crash/memory_reader.h"
#include "crash/minidump_writer.h"

// What a minidump is made of, read from a process held in ptrace stops: the registers, names
// and /proc texts that MinidumpInputs holds, and its memory through the one reader of
// /proc/<pid>/mem.

// The memory of |pid|, through PageCacheMemoryReader. The calling thread must be the tracer of
// |stoppedThread| (by default |pid|), a thread of |pid| held in a ptrace stop.
class ProcMemory final : public MinidumpMemory {
 public:
  explicit ProcMemory(pid_t pid, pid_t stoppedThread = 0) : reader_(pid, stoppedThread) {}
  size_t read(uint64_t address, void* out, size_t size) override {
    return reader_.read(address, out, size);
  }

 private:
  PageCacheMemoryReader reader_;
};

// Whether the dumps written from here on keep only pointers and small numbers in their stacks
// (MinidumpInputs::sanitizeStacks); off at start.
void SetMinidumpStackSanitizing(bool on);

// Reads the inputs for |threads| of |pid|, each held in a ptrace stop by the calling thread.
// The fault is left for the caller to fill in.
void ReadMinidumpInputs(pid_t pid, const std::vector<pid_t>& threads, MinidumpInputs* inputs);

#endif  // CRASH_MINIDUMP_INPUTS_H_
