// Replays a fuzz target's seed corpus and the inputs of past findings (fuzz/regressions/) in
// the ordinary test suite, so that a fault found once by fuzzing stays fixed without a fuzzer.
// The target's own checks abort on a violated property, which fails the test.

#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The regular files of |dir|, sorted; none when it does not exist.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> files;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return files;
  while (const dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || name == "README") continue;
    std::string path = dir;
    path += '/';
    path += name;
    files.push_back(std::move(path));
  }
  ::closedir(handle);
  std::sort(files.begin(), files.end());
  return files;
}

size_t ReplayAll(const std::string& dir) {
  size_t count = 0;
  for (const std::string& path : FilesIn(dir)) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    SCOPED_TRACE(path);
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++count;
  }
  return count;
}

TEST(FuzzReplay, SeedCorpus) {
  size_t count = ReplayAll(RUVEX_FUZZ_CORPUS);
  EXPECT_GT(count, 0u) << "no seed inputs in " << RUVEX_FUZZ_CORPUS;
}

// Every input of a fixed finding. With none there is nothing to hold the target to: the test
// says so as a skip instead of passing on no inputs.
TEST(FuzzReplay, Regressions) {
  if (FilesIn(RUVEX_FUZZ_REGRESSIONS).empty()) {
    GTEST_SKIP() << "no regression inputs in " << RUVEX_FUZZ_REGRESSIONS
                 << ": no finding of this target has been fixed yet";
  }
  const size_t count = ReplayAll(RUVEX_FUZZ_REGRESSIONS);
  std::printf("replayed %zu regression inputs from %s\n", count, RUVEX_FUZZ_REGRESSIONS);
}

TEST(FuzzReplay, DegenerateInputs) {
  const uint8_t bytes[32] = {};
  for (size_t size = 0; size <= sizeof bytes; ++size) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes, size), 0) << size;
  }
}

}  // namespace
