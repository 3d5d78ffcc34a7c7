/*
 * Creates scratch directories, fills and lists them, and removes whole trees. RemoveTree() learns
 * of failed removals through a per-thread flag that its callback sets.
 */
#include "testing/temp_dir.h"

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "testing/subprocess.h"

namespace {

// Set by RemoveEntry when an entry stays; nftw gives its callback no other way to say so.
thread_local bool g_entryLeft = false;

// Returns 0 even on failure, because another value would end the walk and leave the rest in place.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (remove(path) != 0) g_entryLeft = true;
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/ruvex-test-XXXXXX";
  // On failure |path_| stays empty, which ok() reports and the destructor checks.
  if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

bool RemoveTree(const std::string& path) {
  g_entryLeft = false;
  // FTW_DEPTH visits a directory after its contents, when it can be empty enough to remove;
  // FTW_PHYS removes links themselves, not their targets.
  const int walked = nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  // A path that does not exist counts as removed.
  return (walked == 0 || errno == ENOENT) && !g_entryLeft;
}

std::string TempDir::writeFile(const std::string& name, const std::string& content,
                               mode_t mode) const {
  std::string path = file(name);
  // The mode given at creation is cut by the umask, so chmod sets it exactly.
  if (WriteFileText(path, content)) chmod(path.c_str(), mode);
  return path;
}

std::set<std::string> DirectoryEntries(const std::string& dir) {
  std::set<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(stream);
  return names;
}
