#include "process/cgroup_reads.h"

#include <algorithm>

#include "base/time_util.h"

void CgroupReads::noteLater(pid_t pid) {
  if (pid > 0 && !has(pid, kNote)) pending_.push_back(Read{pid, kNote, 0});
}

void CgroupReads::refreshLater(pid_t pid, int kind, int64_t intervalMs) {
  if (pid <= 0 || kind < 0 || kind >= OomKillWatch::kRefreshKinds) return;
  // A full look to come covers every refresh; one refresh of a kind to come covers the next.
  // One that is not due yet costs the monitor nothing later.
  if (has(pid, kNote) || has(pid, kind)) return;
  if (!watch_.refreshDue(pid, kind, MonotonicMs(), intervalMs)) return;
  pending_.push_back(Read{pid, kind, intervalMs});
}

bool CgroupReads::has(pid_t pid, int kind) const {
  return std::any_of(pending_.begin(), pending_.end(), [pid, kind](const Read& read) {
    return read.pid == pid && read.kind == kind;
  });
}

bool CgroupReads::isPending(pid_t pid) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [pid](const Read& read) { return read.pid == pid; });
}

bool CgroupReads::readOne() {
  if (pending_.empty()) return false;
  const Read read = pending_.front();
  pending_.pop_front();
  if (read.kind == kNote) {
    watch_.noteProcess(read.pid);
  } else {
    watch_.refreshProcess(read.pid, read.kind, MonotonicMs(), read.intervalMs);
  }
  return true;
}

void CgroupReads::ended(pid_t pid, pid_t parent, pid_t browser) {
  const bool firstLookToCome = has(pid, kNote);
  forget(pid);
  if (!firstLookToCome || watch_.knows(pid)) return;
  // Its /proc entry is gone, or shows a dying process's cgroup (the root cgroup under v1).
  if (!watch_.inheritProcess(pid, parent)) watch_.inheritProcess(pid, browser);
}

void CgroupReads::forget(pid_t pid) {
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [pid](const Read& read) { return read.pid == pid; }),
                 pending_.end());
}
