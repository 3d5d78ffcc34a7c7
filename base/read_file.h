#ifndef BASE_READ_FILE_H_
#define BASE_READ_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

// The whole of a file (a /proc file, whose size stat does not tell); empty when it cannot be
// opened or read.
std::string ReadWholeFile(const std::string& path);

// Reads up to |size| - 1 bytes of a small file into |text| in one read, NUL-terminated, without
// allocating: the length read, or -1. For the /proc files read at ptrace stops (status, stat),
// which the kernel makes in one read.
ssize_t ReadSmallFile(const std::string& path, char* text, size_t size);

// |text| without the newlines and NULs it ends with: a /proc text of one line, as a value.
std::string Chomped(std::string text);

#endif  // BASE_READ_FILE_H_
