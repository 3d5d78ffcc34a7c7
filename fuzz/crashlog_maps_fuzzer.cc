// Fuzzes the crash log's reading of a memory map: arbitrary /proc/<pid>/maps text goes through
// ProcMaps and then through the whole crash-log formatter, over a fake memory made of the
// readable ranges that the text itself describes.
//
// Input layout:
//   byte 0          the signal number
//   byte 1          the start value of the fake memory's contents
//   bytes 2..18     one byte per register RAX..RIP (see RegisterValue)
//   then            the executable path, up to the first newline
//   the rest        the maps text
//
// Checked: ProcMaps::FromText cuts the text exactly as reading the file with fgets() and a
// 512-byte buffer does; the log keeps its fixed frame (first line, executable line, section
// headers in order) and lists the library lines exactly as read.

#include <sys/user.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "crash/crashlog.h"
#include "crash/memory_reader.h"
#include "crash/proc_maps.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr size_t kRegisterCount = 17;
constexpr size_t kMaxRanges = 32;
// Larger ranges are clipped: the formatter reads at most a few thousand words anyway.
constexpr uint64_t kMaxRangeSize = uint64_t{1} << 32;

struct Range {
  uint64_t start;
  uint64_t end;
};

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Memory that exists in the ranges marked readable in the maps text. Its contents are made up
// word by word from the address, and one word in 32 points back into some range, so that stack
// words and registers open dump windows that overlap, touch and merge (not more: every window
// costs a few hundred reads).
class MapsMemory : public MemoryReader {
 public:
  MapsMemory(std::vector<Range> ranges, uint64_t seed) : ranges_(std::move(ranges)), seed_(seed) {}

  bool readWord(uint64_t address, uint64_t* value) override {
    if (address > UINT64_MAX - 7 || !readable(address) || !readable(address + 7)) return false;
    // Bytes come from aligned words, so reads at overlapping addresses agree.
    uint64_t aligned = address & ~uint64_t{7};
    unsigned shift = static_cast<unsigned>(address & 7) * 8;
    uint64_t low = alignedWord(aligned);
    *value = shift == 0 ? low : (low >> shift) | (alignedWord(aligned + 8) << (64 - shift));
    return true;
  }

  // A pointer into range |index| (modulo the count), or |fallback| when there is none.
  uint64_t pointerInto(uint64_t index, uint64_t offset, uint64_t fallback) const {
    if (ranges_.empty()) return fallback;
    const Range& range = ranges_[index % ranges_.size()];
    return range.start + offset % (range.end - range.start);
  }

 private:
  bool readable(uint64_t address) const {
    for (const Range& range : ranges_) {
      if (range.start <= address && address < range.end) return true;
    }
    return false;
  }

  uint64_t alignedWord(uint64_t address) const {
    uint64_t h = Mix(address ^ seed_);
    if ((h & 31) == 0) return pointerInto(h >> 5, h >> 17, h);
    return h;
  }

  std::vector<Range> ranges_;
  uint64_t seed_;
};

// The readable ranges of the maps text, by the kernel's format "start-end perms ...".
std::vector<Range> ReadableRanges(std::string_view text) {
  std::vector<Range> ranges;
  while (!text.empty() && ranges.size() < kMaxRanges) {
    size_t newline = text.find('\n');
    std::string line(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    unsigned long start = 0;
    unsigned long end = 0;
    char read = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %c", &start, &end, &read) != 3) continue;
    if (read != 'r' || start >= end) continue;
    if (end - start > kMaxRangeSize) end = start + kMaxRangeSize;
    ranges.push_back({start, end});
  }
  return ranges;
}

// What reading the text as a file gives: fgets() into a 512-byte buffer, each piece seen up to
// its first NUL, as ReadProcMaps does.
ProcMaps ReadAsFile(const std::string& text) {
  ProcMaps maps;
  if (text.empty()) return maps;
  FILE* file = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  FUZZ_CHECK(file != nullptr);
  char piece[ProcMaps::kPieceLength + 1];
  while (std::fgets(piece, sizeof piece, file) != nullptr) {
    maps.addPiece(std::string_view(piece, std::strlen(piece)));
  }
  std::fclose(file);
  return maps;
}

bool SameRanges(const std::vector<AddressRange>& a, const std::vector<AddressRange>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].end != b[i].end) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + kRegisterCount) return 0;
  int signal = data[0];
  uint64_t seed = data[1];
  const uint8_t* registerCodes = data + 2;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2 + kRegisterCount,
                        size - 2 - kRegisterCount);
  size_t newline = rest.find('\n');
  std::string executablePath(rest.substr(0, newline));
  rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
  // A link target holds no NUL and fits the 4096-byte buffer it is read into.
  executablePath = executablePath.substr(0, executablePath.find('\0'));
  if (executablePath.size() > 4095) executablePath.resize(4095);
  std::string text(rest);

  CrashlogInputs inputs;
  inputs.executablePath = executablePath;
  inputs.maps = ProcMaps::FromText(text);
  ProcMaps fromFile = ReadAsFile(text);
  FUZZ_CHECK(SameRanges(inputs.maps.codeRanges(), fromFile.codeRanges()));
  FUZZ_CHECK(inputs.maps.libraryLines() == fromFile.libraryLines());
  for (const AddressRange& range : inputs.maps.codeRanges()) {
    if (range.start < range.end) FUZZ_CHECK(inputs.maps.isCode(range.start));
  }
  for (const std::string& line : inputs.maps.libraryLines()) {
    FUZZ_CHECK(!line.empty() && line.size() <= ProcMaps::kPieceLength);
  }

  MapsMemory memory(ReadableRanges(text), seed);
  // A code below 0x80 points into a readable range, one below 0xC0 just past a range's end,
  // the others give a made-up value (mostly unreadable).
  uint64_t values[kRegisterCount];
  for (size_t i = 0; i < kRegisterCount; ++i) {
    uint8_t code = registerCodes[i];
    uint64_t made = Mix(seed * 131 + i * 7 + code);
    if (code < 0x80) {
      values[i] = memory.pointerInto(code, made, made);
    } else if (code < 0xC0) {
      values[i] = memory.pointerInto(code, 0, made) - 8 + (code & 15);
    } else {
      values[i] = made;
    }
  }
  user_regs_struct& r = inputs.regs;
  unsigned long long* order[kRegisterCount] = {&r.rax, &r.rbx, &r.rcx, &r.rdx, &r.rsi, &r.rdi,
                                               &r.r8,  &r.r9,  &r.r10, &r.r11, &r.r12, &r.r13,
                                               &r.r14, &r.r15, &r.rbp, &r.rsp, &r.rip};
  for (size_t i = 0; i < kRegisterCount; ++i) *order[i] = values[i];
  r.eflags = seed * 0x10001;

  CrashlogBuffer buffer;
  size_t length = FormatCrashlog(inputs, signal, &memory, &buffer);
  FUZZ_CHECK(length == buffer.length());
  FUZZ_CHECK(length > 0);
  std::string log(reinterpret_cast<const char*>(buffer.data()), buffer.length());

  char header[64];
  std::snprintf(header, sizeof header, " got signal %d at address %012llX\n", signal, r.rip);
  std::string firstLines = "linux x86_64\n" + (executablePath.empty() ? "ruvex" : executablePath) +
                           header + "\nRegisters:\n";
  FUZZ_CHECK(log.compare(0, firstLines.size(), firstLines) == 0);
  size_t stack = log.find("\nStack dump:\n", firstLines.size());
  FUZZ_CHECK(stack != std::string::npos);
  std::string libraries = "\nUsed Libraries:\n\n";
  for (const std::string& line : inputs.maps.libraryLines()) libraries += line;
  libraries += "\nMemory dumps:";
  size_t listed = log.find(libraries, stack);
  FUZZ_CHECK(listed != std::string::npos);
  return 0;
}
