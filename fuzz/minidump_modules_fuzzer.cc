// Fuzzes the minidump writer's reading of a hostile process: a maps text and memory whose ELF
// headers, program headers, notes, section headers and stacks the input controls go through
// MinidumpModules and the whole of BuildMinidump.
//
// Input layout, by index of the input's bytes:
//   in[0]           flags: bit 0 sanitise the stacks, bit 1 the second thread's registers were
//                   read, bit 2 a byte limit from in[2..3]
//   in[1]           seeds the filler bytes
//   in[2..3]        the byte limit in units of 256 (with bit 2)
//   in[4..18]       five places (mapping index, 16-bit offset): thread 0's stack pointer and
//                   instruction pointer, thread 1's stack pointer, the environment's start,
//                   and its end
//   then            thread 0's name, up to the first newline
//   then            the maps text, up to the first NUL
//   the rest        the image: the first bytes of every mapping at file offset 0 and of the vDSO
//
// Checked: every read of the memory lies within one mapping, or within the span of one module
// (from one mapping to a later one of the same path), and is at most a stack's size; the dump is
// within its byte limit, its streams lie within it, and its memory blocks hold no byte of the
// environment but zeros.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "crash/minidump_writer.h"
#include "crash/proc_maps.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr size_t kHeaderBytes = 19;
constexpr size_t kMostMappings = 64;
// Beyond this many bytes of a mapping the fake memory gives short reads.
constexpr uint64_t kBacked = uint64_t{16} * 1024;

uint8_t Filler(uint64_t address, uint64_t seed) {
  uint64_t x = (address >> 3) * 0x9E3779B97F4A7C15ull + seed;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (address & 7)));
}

class HostileMemory : public MinidumpMemory {
 public:
  HostileMemory(const std::vector<MapsEntry>& maps, std::string_view image, uint64_t seed)
      : maps_(maps), image_(image), seed_(seed) {}

  size_t read(uint64_t address, void* out, size_t size) override {
    checkBounded(address, size);
    auto* bytes = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < size) {
      const MapsEntry* entry = mappingOf(address + done);
      if (entry == nullptr || !entry->readable) break;
      const uint64_t offset = address + done - entry->start;
      if (offset >= kBacked) break;
      const size_t count = static_cast<size_t>(
          std::min<uint64_t>({size - done, entry->end - (address + done), kBacked - offset}));
      const bool imaged = entry->offset == 0 && (entry->path == "[vdso]" ||
                                                 (!entry->path.empty() && entry->path[0] == '/'));
      for (size_t i = 0; i < count; ++i) {
        bytes[done + i] = imaged && offset + i < image_.size()
                              ? static_cast<uint8_t>(image_[offset + i])
                              : Filler(address + done + i, seed_);
      }
      done += count;
    }
    return done;
  }

 private:
  const MapsEntry* mappingOf(uint64_t address) const {
    for (const MapsEntry& entry : maps_) {
      if (address >= entry.start && address < entry.end) return &entry;
    }
    return nullptr;
  }

  // The read lies within one mapping, or within the span of a module: from the start of one
  // of its mappings to the end of a later mapping of the same path.
  void checkBounded(uint64_t address, size_t size) const {
    FUZZ_CHECK(size <= kMinidumpMaxStack);
    if (size == 0) return;
    FUZZ_CHECK(address + size > address);
    for (size_t i = 0; i < maps_.size(); ++i) {
      if (address < maps_[i].start) continue;
      for (size_t j = i; j < maps_.size(); ++j) {
        if (j != i && maps_[j].path != maps_[i].path) continue;
        if (address + size <= maps_[j].end) return;
      }
    }
    std::fprintf(stderr, "read of %zu bytes at %llx\n", size,
                 static_cast<unsigned long long>(address));
    FUZZ_CHECK(!"a read outside the mappings it belongs to");
  }

  const std::vector<MapsEntry>& maps_;
  std::string_view image_;
  uint64_t seed_;
};

uint64_t Place(const std::vector<MapsEntry>& maps, const uint8_t* code) {
  const uint64_t offset = code[1] | (uint64_t{code[2]} << 8);
  if (maps.empty()) return offset;
  const MapsEntry& entry = maps[code[0] % maps.size()];
  const uint64_t size = entry.end > entry.start ? entry.end - entry.start : 1;
  return entry.start + offset % size;
}

template <typename T>
T At(const std::string& bytes, uint64_t at) {
  T value{};
  if (at <= bytes.size() && sizeof(T) <= bytes.size() - at)
    std::memcpy(&value, &bytes[at], sizeof(T));
  return value;
}

// The dump's streams lie within it; its memory blocks hold zeros where the environment was.
void CheckDump(const std::string& dump, const MinidumpInputs& inputs) {
  FUZZ_CHECK(At<uint32_t>(dump, 0) == 0x504d444d);
  const uint32_t streams = At<uint32_t>(dump, 8);
  const uint32_t directory = At<uint32_t>(dump, 12);
  FUZZ_CHECK(uint64_t{directory} + uint64_t{streams} * 12 <= dump.size());
  for (uint32_t i = 0; i < streams; ++i) {
    const uint32_t type = At<uint32_t>(dump, directory + 12 * i);
    const uint32_t size = At<uint32_t>(dump, directory + 12 * i + 4);
    const uint32_t rva = At<uint32_t>(dump, directory + 12 * i + 8);
    FUZZ_CHECK(uint64_t{rva} + size <= dump.size());
    if (type != 5) continue;
    const uint32_t blocks = At<uint32_t>(dump, rva);
    FUZZ_CHECK(4 + uint64_t{blocks} * 16 <= size);
    for (uint32_t b = 0; b < blocks; ++b) {
      const auto start = At<uint64_t>(dump, rva + 4 + 16 * b);
      const uint32_t length = At<uint32_t>(dump, rva + 12 + 16 * b);
      const uint32_t at = At<uint32_t>(dump, rva + 16 + 16 * b);
      FUZZ_CHECK(uint64_t{at} + length <= dump.size());
      for (uint64_t a = std::max(start, inputs.environmentStart);
           a < std::min(start + length, inputs.environmentEnd); ++a) {
        FUZZ_CHECK(dump[at + (a - start)] == '\0');
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const uint8_t flags = data[0];
  const uint64_t seed = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + kHeaderBytes, size - kHeaderBytes);
  const size_t newline = rest.find('\n');
  const std::string name(rest.substr(0, newline));
  rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
  const size_t nul = rest.find('\0');
  const std::string mapsText(rest.substr(0, nul));
  rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);

  std::vector<MapsEntry> maps = ParseMapsEntries(mapsText);
  if (maps.size() > kMostMappings) return 0;

  MinidumpInputs inputs;
  inputs.pid = 1;
  inputs.maps = mapsText;
  inputs.sanitizeStacks = (flags & 1) != 0;
  if ((flags & 4) != 0) inputs.maxBytes = (uint64_t{data[2]} | (uint64_t{data[3]} << 8)) * 256;
  inputs.threads.resize(2);
  inputs.threads[0].tid = 1;
  inputs.threads[0].name = name;
  inputs.threads[0].haveRegisters = true;
  inputs.threads[0].regs.rsp = Place(maps, data + 4);
  inputs.threads[0].regs.rip = Place(maps, data + 7);
  inputs.threads[1].tid = 2;
  inputs.threads[1].haveRegisters = (flags & 2) != 0;
  inputs.threads[1].regs.rsp = Place(maps, data + 10);
  inputs.fault.tid = 1;
  inputs.environmentStart = Place(maps, data + 13);
  inputs.environmentEnd = Place(maps, data + 16);

  HostileMemory memory(maps, rest, seed);
  MinidumpModules(mapsText, memory);
  const std::string dump = BuildMinidump(inputs, memory);
  FUZZ_CHECK(dump.size() <= std::min(inputs.maxBytes, kMinidumpMaxBytes));
  if (!dump.empty()) CheckDump(dump, inputs);
  return 0;
}
