#include "base/new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/retry_on_eintr.h"
#include "base/write_all.h"

namespace {

// Closes the descriptor it holds, once.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Fills the open file |fd| with |bytes|, readable and writable by its owner only whatever the
// umask. 0, or the errno.
int Fill(int fd, std::string_view bytes) {
  if (::fchmod(fd, 0600) != 0 || !WriteAll(fd, bytes.data(), bytes.size())) return errno;
  return 0;
}

// Links the unnamed file |fd| into |dirFd| as |name|; linkat(2) never replaces what has that
// name, a dangling symlink included. Through /proc/self/fd, which needs no privilege;
// AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH, only where /proc is missing.
int LinkUnnamed(int fd, int dirFd, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  if (error != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return error;
  return ::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Gives the file at |from| in |dirFd| the name |to| unless |to| is taken.
int RenameNoReplace(int dirFd, const std::string& from, const std::string& to) {
  if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without the flag: a second link, which cannot replace either, then the
  // temporary name goes.
  if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dirFd, from.c_str(), 0);
  return 0;
}

// Tries the names of |name| in turn with |place|, which returns 0 or an errno; the first that
// is free, or the first error that is not EEXIST.
template <typename Place>
NewFile PlaceUnderAFreeName(std::string_view name, int maxSuffix, Place place) {
  NewFile result;
  result.error = EEXIST;
  for (int n = 0; n <= maxSuffix && result.error == EEXIST; ++n) {
    const std::string candidate = SuffixedName(name, n);
    result.error = place(candidate);
    if (result.error == 0) result.name = candidate;
  }
  return result;
}

NewFile WriteUnnamed(int fd, int dirFd, std::string_view name, std::string_view bytes,
                     int maxSuffix) {
  FdCloser closer(fd);
  NewFile result;
  result.error = Fill(fd, bytes);
  if (result.error != 0) return result;
  return PlaceUnderAFreeName(name, maxSuffix, [&](const std::string& candidate) {
    return LinkUnnamed(fd, dirFd, candidate);
  });
}

// "." + 16 hexadecimal digits from the kernel's random source + ".tmp".
bool RandomTemporaryName(std::string* name) {
  uint64_t value = 0;
  if (RetryOnEintr([&] { return ::getrandom(&value, sizeof value, 0); }) !=
      static_cast<ssize_t>(sizeof value)) {
    return false;
  }
  char text[32];
  std::snprintf(text, sizeof text, ".%016llx.tmp", static_cast<unsigned long long>(value));
  *name = text;
  return true;
}

NewFile WriteRandomTemporary(int dirFd, std::string_view name, std::string_view bytes,
                             int maxSuffix) {
  NewFile result;
  std::string temporary;
  int fd = -1;
  // A planted file under the random name is left alone and another name drawn.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    if (!RandomTemporaryName(&temporary)) {
      result.error = errno;
      return result;
    }
    fd = RetryOnEintr([&] {
      return ::openat(dirFd, temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  result.error = Fill(fd, bytes);
  if (::close(fd) != 0 && result.error == 0) result.error = errno;
  if (result.error == 0) {
    result = PlaceUnderAFreeName(name, maxSuffix, [&](const std::string& candidate) {
      return RenameNoReplace(dirFd, temporary, candidate);
    });
  }
  if (result.error != 0) ::unlinkat(dirFd, temporary.c_str(), 0);
  return result;
}

}  // namespace

std::string SuffixedName(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  const size_t dot = name.rfind('.');
  const size_t cut = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  return std::string(name.substr(0, cut)) + "-" + std::to_string(n) + std::string(name.substr(cut));
}

NewFile WriteNewFile(int dirFd, std::string_view name, std::string_view bytes, int maxSuffix,
                     NewFileWay way) {
  if (way == NewFileWay::kUnnamed) {
    const int fd =
        RetryOnEintr([&] { return ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); });
    if (fd >= 0) return WriteUnnamed(fd, dirFd, name, bytes, maxSuffix);
    // EOPNOTSUPP: a file system without unnamed files; EISDIR: a kernel without them.
    if (errno != EOPNOTSUPP && errno != EISDIR) {
      NewFile result;
      result.error = errno;
      return result;
    }
  }
  return WriteRandomTemporary(dirFd, name, bytes, maxSuffix);
}
