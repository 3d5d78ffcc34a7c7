#ifndef TESTING_STAND_IN_H_
#define TESTING_STAND_IN_H_

// What the stand-in browsers share. Header-only: they are built without sanitizers and link
// none of the project's libraries.

#include <unistd.h>

#include <cstdio>

namespace stand_in {

[[noreturn]] inline void SleepForever() {
  for (;;) ::pause();
}

// Writes "<value>\n" to a temporary name and renames it, so a reader sees all of it or nothing.
inline bool WriteNumberFile(const char* path, long value) {
  char temporary[4096];
  std::snprintf(temporary, sizeof temporary, "%s.tmp", path);
  FILE* file = std::fopen(temporary, "we");
  if (file == nullptr) return false;
  std::fprintf(file, "%ld\n", value);
  if (std::fclose(file) != 0) return false;
  return std::rename(temporary, path) == 0;
}

}  // namespace stand_in

#endif  // TESTING_STAND_IN_H_
