#ifndef CRASH_PROC_MAPS_H_
#define CRASH_PROC_MAPS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The fields of one /proc/<pid>/maps line that the crash log uses: the address range and the
// second and third permission characters ('w' or '-', 'x' or '-').
struct MapsLine {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  char write = 0;
  char execute = 0;
};

// Parses the start of |line| as "%lX-%lX %*c%c%c" (scanf rules: hex numbers may be preceded by
// white space, a sign or "0x"). Returns false unless all four fields convert. |line| may hold
// any bytes; the text ends at the first NUL, as it would for a C string.
bool ParseMapsLine(std::string_view line, MapsLine* out);

// An address range, end exclusive.
struct AddressRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// What the crash log takes from a process's memory map: the ranges that hold code (executable
// and not writable) and, in file order, every line that names a file (holds a '/'), exactly as
// read. The map is read in pieces of at most kPieceLength characters, as fgets() with a
// 512-byte buffer gives them. A line longer than that arrives in several pieces: only its first
// piece is parsed for a range, and the line is listed whole, piece by piece, from the first
// piece that holds a '/'.
class ProcMaps {
 public:
  static constexpr size_t kPieceLength = 511;

  // Takes the next piece (a line, or part of a long one, with its newline when it has one).
  void addPiece(std::string_view piece);

  // Splits |text| into pieces the way the file is read and adds each one.
  static ProcMaps FromText(std::string_view text);

  // True when start <= address < end for one of the code ranges.
  bool isCode(uint64_t address) const;

  const std::vector<AddressRange>& codeRanges() const { return codeRanges_; }
  const std::vector<std::string>& libraryLines() const { return libraryLines_; }

 private:
  std::vector<AddressRange> codeRanges_;
  std::vector<std::string> libraryLines_;
  bool midLine_ = false;     // the last piece ended without a newline
  bool lineListed_ = false;  // the line under way is being listed
};

// One whole line of /proc/<pid>/maps: range, permissions, file offset, inode and the path (empty
// for an anonymous mapping; "[stack]", "[vdso]" and the like as the kernel writes them).
struct MapsEntry {
  uint64_t start = 0;
  uint64_t end = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
  bool priv = false;
  uint64_t offset = 0;
  std::string inode;
  std::string path;
};

// Every line of |maps| that has at least a range, permissions, an offset and an inode, in order.
std::vector<MapsEntry> ParseMapsEntries(std::string_view maps);

// Reads /proc/<pid>/maps into |maps|. Returns false, leaving |maps| empty, when the file cannot
// be opened.
bool ReadProcMaps(pid_t pid, ProcMaps* maps);

#endif  // CRASH_PROC_MAPS_H_
