// Kept for scripts/lint.sh, which lints this file first and fails unless every finding below is
// reported: a lint stage that cannot see these would pass any tree. Not part of the build.
// Each finding is marked with the check that must report it.
#include <cstddef>
#include <vector>

namespace {

// bugprone-implicit-widening-of-multiplication-result
size_t BufferBytes(int width, int height) { return width * height * 3; }

// performance-inefficient-vector-operation
std::vector<int> Squares(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i * i);
  return out;
}

// readability-function-cognitive-complexity
int Tangle(int a, int b, int c) {
  int r = 0;
  for (int i = 0; i < a; ++i) {
    for (int j = 0; j < b; ++j) {
      for (int k = 0; k < c; ++k) {
        if (i == j) {
          if (j == k) {
            r += 1;
          } else if (j < k) {
            r += 2;
          } else {
            r += 3;
          }
        } else if (i < j && (j < k || k == 0)) {
          if (k % 2 == 0) {
            r -= 1;
          } else {
            r -= 2;
          }
        }
      }
    }
  }
  return r;
}

}  // namespace

// clang-format: the spacing of this declaration is not the repository's style.
int PlantedFindings( int n ){ return static_cast<int>(BufferBytes(n, n) + Squares(n).size()) + Tangle(n, n, n); }
