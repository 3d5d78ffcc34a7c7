/*
 * Checks whether a SIGBUS hit a mapped file whose file system has no room left. The maps text
 * turns the faulting address into a file and a device, the mountinfo text turns those into a mount
 * point, and statvfs measures what is left there. The lookups and the formatting work on the
 * values they are given; only ExplainBusError reads /proc, and it returns an empty string when a
 * step finds nothing to explain.
 */
#include "crash/bus_error.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/read_file.h"
#include "base/retry_on_eintr.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The views point into |text|, which must outlive them. A newline at the very end adds no empty
// line: for "a\n" the next start is 2, the size, and the loop ends.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// "08:01", "8:1" and "0:2a" alike: the device numbers, both hex in the maps and decimal in
// mountinfo.
bool ParseDevice(const std::string& text, int base, unsigned long* major, unsigned long* minor) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  char* stop = nullptr;
  *major = std::strtoul(text.c_str(), &stop, base);
  if (stop != text.c_str() + colon) return false;
  *minor = std::strtoul(text.c_str() + colon + 1, &stop, base);
  return *stop == '\0';
}

// mountinfo writes a space, tab, newline and backslash in a path as \040, \011, \012, \134.
std::string Unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte: \377 is 3 * 64 + 7 * 8 + 7 =
    // 255. \040 gives 4 * 8 = 32, the space.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsInFolder(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

bool FindMappedFile(std::string_view maps, uint64_t address, std::string* path,
                    std::string* device) {
  for (std::string_view line : Lines(maps)) {
    const std::string text(line);
    unsigned long start = 0;
    unsigned long end = 0;
    char dev[16] = {};
    int pathAt = -1;
    // %n is not counted, so 3 means that both bounds and the device were read. The space before it
    // skips the padding, which leaves |pathAt| at the path's first character and keeps a path with
    // spaces whole.
    if (std::sscanf(text.c_str(), "%lx-%lx %*s %*x %15s %*s %n", &start, &end, dev, &pathAt) < 3 ||
        address < start || address >= end) {
      continue;
    }
    // Mappings do not overlap, so no later line can hold the address and the search ends here.
    if (pathAt < 0 || static_cast<size_t>(pathAt) >= text.size() || text[pathAt] != '/') {
      return false;  // anonymous memory, heap, stack
    }
    std::string file = text.substr(static_cast<size_t>(pathAt));
    const std::string deleted = " (deleted)";
    if (file.size() > deleted.size() &&
        file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0) {
      file.resize(file.size() - deleted.size());
    }
    *path = file;
    *device = dev;
    return true;
  }
  return false;
}

bool FindMountPoint(std::string_view mountinfo, const std::string& device, const std::string& path,
                    std::string* mountPoint) {
  unsigned long major = 0;
  unsigned long minor = 0;
  // The map's "00:1a" becomes 0 and 26, which equals the "0:26" of mountinfo; compared as strings
  // the two would differ.
  if (!ParseDevice(device, 16, &major, &minor)) return false;
  bool found = false;
  for (std::string_view line : Lines(mountinfo)) {
    // "<id> <parent> <major:minor> <root> <mount point> ..."
    const std::vector<std::string_view> words = Words(line);
    if (words.size() < 5) continue;
    unsigned long mountMajor = 0;
    unsigned long mountMinor = 0;
    if (!ParseDevice(std::string(words[2]), 10, &mountMajor, &mountMinor) || mountMajor != major ||
        mountMinor != minor) {
      continue;
    }
    const std::string point = Unescaped(words[4]);
    if (!IsInFolder(path, point)) continue;
    if (!found || point.size() > mountPoint->size()) *mountPoint = point;
    found = true;
  }
  return found;
}

bool IsFileSystemFull(uint64_t totalBytes, uint64_t freeBytes) {
  // Multiplying avoids the rounding of a division: of 1000 MiB, 9 MiB free gives 900 < 1000, full,
  // and 10 MiB gives 1000 < 1000, not full. Below 100 MiB in total, 1 % is less than 1 MiB and the
  // first test decides.
  return freeBytes < kMiB || freeBytes * 100 < totalBytes;
}

std::string FormatFullFileSystemBusError(pid_t pid, const std::string& file,
                                         const std::string& mountPoint, uint64_t totalBytes,
                                         uint64_t usedBytes) {
  std::string line = "The crash of process " + std::to_string(pid) + " was a SIGBUS in " + file +
                     " on a full file system: " + mountPoint + " holds " +
                     std::to_string((totalBytes + kMiB / 2) / kMiB) + " MiB, " +
                     std::to_string((usedBytes + kMiB / 2) / kMiB) + " MiB used";
  if (mountPoint == "/dev/shm") {
    line +=
        "; give the browser a larger /dev/shm (docker run --shm-size=2g) or start Chromium with "
        "--disable-dev-shm-usage";
  }
  return line;
}

std::string ExplainBusError(pid_t pid, uint64_t address, pid_t viewer) {
  std::string file;
  std::string device;
  if (!FindMappedFile(ReadWholeFile("/proc/" + std::to_string(pid) + "/maps"), address, &file,
                      &device)) {
    return std::string();
  }
  // The first view in which the file system is found and measured settles the answer; a view
  // without that mount, or one where statvfs fails, leaves it to the next.
  for (pid_t view : {viewer, pid}) {
    if (view <= 0) continue;
    const std::string proc = "/proc/" + std::to_string(view);
    std::string mountPoint;
    if (!FindMountPoint(ReadWholeFile(proc + "/mountinfo"), device, file, &mountPoint)) continue;
    struct statvfs fs {};
    // The path leads through the root of |view|, for instance /proc/42/root/dev/shm, so that the
    // mount point is resolved in the same mounts it was read from.
    std::string at = proc;
    at += "/root";
    at += mountPoint;
    if (RetryOnEintr([&] { return ::statvfs(at.c_str(), &fs); }) != 0) continue;
    const uint64_t total = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    // f_bavail leaves out the blocks reserved for root while f_bfree below counts them, so used
    // and available need not add up to the total.
    const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    const uint64_t used = static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
    if (!IsFileSystemFull(total, available)) return std::string();
    return FormatFullFileSystemBusError(pid, file, mountPoint, total, used);
  }
  return std::string();
}
