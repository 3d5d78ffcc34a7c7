#include "crash/minidump_writer.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/retry_on_eintr.h"
#include "crash/proc_maps.h"

namespace {

// Stream types: the common ones, then the Linux ones in the range the Linux writers use.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kMemoryInfoListStream = 16;
constexpr uint32_t kThreadNamesStream = 24;
constexpr uint32_t kLinuxCpuInfo = 0x47670003;
constexpr uint32_t kLinuxProcStatus = 0x47670004;
constexpr uint32_t kLinuxLsbRelease = 0x47670005;
constexpr uint32_t kLinuxCmdLine = 0x47670006;
constexpr uint32_t kLinuxAuxv = 0x47670008;
constexpr uint32_t kLinuxMaps = 0x47670009;

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint32_t kCvElfSignature = 0x4270454c;  // "BpEL"
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
// AMD64 context: the architecture, then what was read: control, integer and segment registers
// (PTRACE_GETREGS), floating-point registers (PTRACE_GETFPREGS).
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextFromRegs = 0x1 | 0x2 | 0x4;
constexpr uint32_t kContextFloatingPoint = 0x8;
constexpr size_t kContextSize = 0x4d0;
constexpr size_t kLongestBuildId = 64;

// Caps on what is read of a module's ELF structures, which the process itself controls.
constexpr size_t kMostProgramHeaders = 256;
constexpr size_t kMostNoteBytes = 65536;
constexpr size_t kMostSectionHeaders = 4096;
constexpr size_t kMostSectionNames = 65536;
// What the symbol tools fold of a module's .text when it has no build ID.
constexpr size_t kTextIdentifierBytes = 4096;
constexpr size_t kIdentifierSize = 16;

struct Location {
  uint32_t size = 0;
  uint32_t rva = 0;
};

// The dump under construction: little-endian fields appended or patched at offsets. It never
// grows beyond its limit (at most kMinidumpMaxBytes): an append that would is dropped and marks
// the dump overflowed, so every offset and size it hands out fits 32 bits.
class Out {
 public:
  explicit Out(uint64_t limit) : limit_(std::min(limit, kMinidumpMaxBytes)) {}
  size_t size() const { return bytes_.size(); }
  bool overflowed() const { return overflowed_; }
  // The bytes that may still be appended.
  uint64_t left() const { return limit_ - bytes_.size(); }
  uint32_t offset() const { return static_cast<uint32_t>(bytes_.size()); }
  void align(size_t to) {
    const size_t pad = (to - bytes_.size() % to) % to;
    if (room(pad)) bytes_.append(pad, '\0');
  }
  size_t reserve(size_t count) {
    const size_t at = bytes_.size();
    if (room(count)) bytes_.resize(at + count, '\0');
    return at;
  }
  void bytes(const void* data, size_t count) {
    if (room(count)) bytes_.append(static_cast<const char*>(data), count);
  }
  template <typename T>
  void put(T value) {
    bytes(&value, sizeof value);
  }
  template <typename T>
  void patch(size_t at, T value) {
    patchBytes(at, &value, sizeof value);
  }
  void patchBytes(size_t at, const void* data, size_t count) {
    if (at <= bytes_.size() && count <= bytes_.size() - at) std::memcpy(&bytes_[at], data, count);
  }
  // The location of what was appended since |at|.
  Location since(size_t at) const {
    return {static_cast<uint32_t>(bytes_.size() - at), static_cast<uint32_t>(at)};
  }
  // A length-prefixed UTF-16 string with its terminator; returns its offset.
  uint32_t string(std::string_view text) {
    align(4);
    const uint32_t at = offset();
    const std::u16string wide = Utf16FromUtf8(text);
    put<uint32_t>(static_cast<uint32_t>(std::min<size_t>(wide.size() * 2, UINT32_MAX)));
    bytes(wide.data(), wide.size() * 2);
    put<uint16_t>(0);
    return at;
  }
  std::string take() { return std::move(bytes_); }

 private:
  bool room(size_t count) {
    if (!overflowed_ && count <= left()) return true;
    overflowed_ = true;
    return false;
  }

  uint64_t limit_;
  std::string bytes_;
  bool overflowed_ = false;
};

struct Directory {
  uint32_t type;
  Location where;
};

// A range of memory copied into the dump.
struct MemoryBlock {
  uint64_t start = 0;
  Location where;
};

// The mappings of |text|; a line whose range is empty or reversed holds nothing.
std::vector<MapsEntry> Mappings(std::string_view text) {
  std::vector<MapsEntry> maps = ParseMapsEntries(text);
  maps.erase(std::remove_if(maps.begin(), maps.end(),
                            [](const MapsEntry& entry) { return entry.end <= entry.start; }),
             maps.end());
  return maps;
}

// The mapping that holds |address| in |maps| (in address order, as the kernel lists them).
const MapsEntry* MappingOf(const std::vector<MapsEntry>& maps, uint64_t address) {
  auto after = std::upper_bound(maps.begin(), maps.end(), address,
                                [](uint64_t a, const MapsEntry& entry) { return a < entry.start; });
  if (after == maps.begin()) return nullptr;
  const MapsEntry& entry = *(after - 1);
  return address >= entry.start && address < entry.end ? &entry : nullptr;
}

// Reads [address, address + size) when it lies within [low, high) and |size| is at most |cap|:
// the one way the writer reads the ELF structures of a module.
bool ReadWithin(MinidumpMemory& memory, uint64_t low, uint64_t high, uint64_t address, void* out,
                size_t size, size_t cap) {
  if (size > cap || address < low || address > high || size > high - address) return false;
  return memory.read(address, out, size) == size;
}

// Finds the GNU build ID in |notes|, a run of ELF notes.
bool BuildIdInNotes(const uint8_t* notes, size_t size, std::vector<uint8_t>* id) {
  size_t at = 0;
  while (size - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes + at, sizeof header);
    at += sizeof header;
    const uint64_t nameSize = (uint64_t{header.n_namesz} + 3) & ~uint64_t{3};
    const uint64_t descSize = (uint64_t{header.n_descsz} + 3) & ~uint64_t{3};
    if (nameSize > size - at || descSize > size - at - nameSize) return false;
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
        std::memcmp(notes + at, "GNU", 4) == 0 && header.n_descsz > 0 &&
        header.n_descsz <= kLongestBuildId) {
      id->assign(notes + at + nameSize, notes + at + nameSize + header.n_descsz);
      return true;
    }
    at += nameSize + descSize;
  }
  return false;
}

// A module as the process's memory shows it: its ELF header at |base| and the span of its
// mappings, beyond which nothing of it is read.
struct ModuleImage {
  MinidumpMemory& memory;
  const Elf64_Ehdr& header;
  uint64_t base;
  uint64_t end;

  bool read(uint64_t address, void* out, size_t size, size_t cap) const {
    return ReadWithin(memory, base, end, address, out, size, cap);
  }
  // The address at which the module's virtual address |vaddr| is mapped, given the lowest
  // address of its loaded segments; false when it lies outside the module.
  bool mapped(uint64_t lowest, uint64_t vaddr, uint64_t* address) const {
    if (vaddr < lowest || vaddr - lowest >= end - base) return false;
    *address = base + (vaddr - lowest);
    return true;
  }
};

// The program headers of |image|; empty when they do not lie within it.
std::vector<Elf64_Phdr> ProgramHeaders(const ModuleImage& image) {
  const Elf64_Ehdr& header = image.header;
  std::vector<Elf64_Phdr> phdrs;
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      header.e_phnum > kMostProgramHeaders || header.e_phoff >= image.end - image.base) {
    return phdrs;
  }
  phdrs.resize(header.e_phnum);
  const size_t bytes = phdrs.size() * sizeof(Elf64_Phdr);
  if (!image.read(image.base + header.e_phoff, phdrs.data(), bytes,
                  kMostProgramHeaders * sizeof(Elf64_Phdr))) {
    phdrs.clear();
  }
  return phdrs;
}

// The lowest page of the loaded segments in |phdrs|; false without one.
bool LowestLoad(const std::vector<Elf64_Phdr>& phdrs, uint64_t* lowest) {
  *lowest = UINT64_MAX;
  for (const Elf64_Phdr& phdr : phdrs) {
    if (phdr.p_type == PT_LOAD) *lowest = std::min(*lowest, phdr.p_vaddr & ~uint64_t{0xfff});
  }
  return *lowest != UINT64_MAX;
}

// The build ID of |image|, from its notes.
bool BuildIdFromMemory(const ModuleImage& image, std::vector<uint8_t>* id) {
  const std::vector<Elf64_Phdr> phdrs = ProgramHeaders(image);
  uint64_t lowest = 0;
  if (!LowestLoad(phdrs, &lowest)) return false;
  for (const Elf64_Phdr& phdr : phdrs) {
    uint64_t address = 0;
    if (phdr.p_type != PT_NOTE || phdr.p_memsz == 0 || phdr.p_memsz > kMostNoteBytes ||
        !image.mapped(lowest, phdr.p_vaddr, &address)) {
      continue;
    }
    std::vector<uint8_t> notes(phdr.p_memsz);
    if (!image.read(address, notes.data(), notes.size(), kMostNoteBytes)) continue;
    if (BuildIdInNotes(notes.data(), notes.size(), id)) return true;
  }
  return false;
}

// Where the bytes of a module's sections come from: its file, or its memory where the file
// cannot be read.
class SectionSource {
 public:
  virtual ~SectionSource() = default;
  // Reads |size| bytes at file offset |offset| (for a section header table or a section's
  // contents), |size| at most |cap|.
  virtual bool readAt(uint64_t offset, void* out, size_t size, size_t cap) = 0;
  // The file offset of the section that |shdr| describes.
  virtual bool contentsAt(const Elf64_Shdr& shdr, uint64_t* offset) = 0;
};

// The regular file that a mapping shows, when it is still the same file (by its inode); read
// with pread, each read within the file's size.
class MappedFile final : public SectionSource {
 public:
  explicit MappedFile(const MapsEntry& entry) {
    if (entry.path.empty() || entry.path[0] != '/') return;
    struct stat before {};
    // Nothing but a regular file is opened: a device or a FIFO under the path could block or act.
    if (::lstat(entry.path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) ||
        std::to_string(before.st_ino) != entry.inode) {
      return;
    }
    fd_ = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat after {};
    if (fd_ >= 0 && (::fstat(fd_, &after) != 0 || after.st_ino != before.st_ino ||
                     after.st_dev != before.st_dev)) {
      ::close(fd_);
      fd_ = -1;
    }
    size_ = static_cast<uint64_t>(after.st_size);
  }
  ~MappedFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool readAt(uint64_t offset, void* out, size_t size, size_t cap) override {
    if (size > cap || offset > size_ || size > size_ - offset) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = RetryOnEintr([&] {
        return ::pread(fd_, static_cast<char*>(out) + done, size - done,
                       static_cast<off_t>(offset + done));
      });
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool contentsAt(const Elf64_Shdr& shdr, uint64_t* offset) override {
    *offset = shdr.sh_offset;
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The module's bytes as mapped: file offsets within its first mapping's span (a module maps its
// file from offset 0), and section contents at their loaded addresses.
class MappedImage final : public SectionSource {
 public:
  explicit MappedImage(const ModuleImage& image) : image_(image) {
    haveLowest_ = LowestLoad(ProgramHeaders(image), &lowest_);
  }
  bool readAt(uint64_t offset, void* out, size_t size, size_t cap) override {
    return offset < image_.end - image_.base && image_.read(image_.base + offset, out, size, cap);
  }
  bool contentsAt(const Elf64_Shdr& shdr, uint64_t* offset) override {
    uint64_t address = 0;
    if (!haveLowest_ || !image_.mapped(lowest_, shdr.sh_addr, &address)) return false;
    *offset = address - image_.base;
    return true;
  }

 private:
  const ModuleImage& image_;
  uint64_t lowest_ = 0;
  bool haveLowest_ = false;
};

// The identifier the symbol tools give a module without a build ID: the first
// kTextIdentifierBytes of its .text section folded into 16 bytes, 16 at a time.
bool TextIdentifier(const Elf64_Ehdr& header, SectionSource& source, std::vector<uint8_t>* id) {
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
      header.e_shnum > kMostSectionHeaders || header.e_shstrndx >= header.e_shnum) {
    return false;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!source.readAt(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr),
                     kMostSectionHeaders * sizeof(Elf64_Shdr))) {
    return false;
  }
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_size == 0 || names.sh_size > kMostSectionNames) return false;
  std::string text(names.sh_size, '\0');
  if (!source.readAt(names.sh_offset, &text[0], text.size(), kMostSectionNames)) return false;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type != SHT_PROGBITS || section.sh_name >= text.size() ||
        std::strcmp(text.c_str() + section.sh_name, ".text") != 0) {
      continue;
    }
    // The tools fold whole steps of 16 bytes: a shorter .text is folded with the bytes after it.
    const uint64_t folded = std::min<uint64_t>(section.sh_size, kTextIdentifierBytes);
    const size_t size =
        static_cast<size_t>((folded + kIdentifierSize - 1) & ~(kIdentifierSize - 1));
    uint64_t offset = 0;
    uint8_t bytes[kTextIdentifierBytes] = {};
    if (size == 0 || !source.contentsAt(section, &offset)) return false;
    if (!source.readAt(offset, bytes, size, kTextIdentifierBytes) &&
        !source.readAt(offset, bytes, static_cast<size_t>(folded), kTextIdentifierBytes)) {
      return false;
    }
    id->assign(kIdentifierSize, 0);
    for (size_t i = 0; i < size; ++i) (*id)[i % kIdentifierSize] ^= bytes[i];
    return true;
  }
  return false;
}

// The first page of the module's first executable mapping folded into 16 bytes: an identifier
// for a module whose .text cannot be found.
std::vector<uint8_t> IdentifierFromCode(const std::vector<MapsEntry>& maps, const MapsEntry& first,
                                        MinidumpMemory& memory) {
  std::vector<uint8_t> id(kIdentifierSize, 0);
  uint8_t page[4096];
  for (const MapsEntry& entry : maps) {
    if (entry.path != first.path || entry.inode != first.inode || !entry.executable) continue;
    const size_t size =
        static_cast<size_t>(std::min<uint64_t>(entry.end - entry.start, sizeof page));
    const size_t got = memory.read(entry.start, page, size);
    for (size_t i = 0; i < got && i < size; ++i) id[i % kIdentifierSize] ^= page[i];
    break;
  }
  return id;
}

void PutThreadContext(const MinidumpThread& thread, uint8_t* context) {
  std::memset(context, 0, kContextSize);
  auto put64 = [&](size_t at, uint64_t value) { std::memcpy(context + at, &value, 8); };
  auto put32 = [&](size_t at, uint32_t value) { std::memcpy(context + at, &value, 4); };
  auto put16 = [&](size_t at, uint64_t value) {
    const auto narrow = static_cast<uint16_t>(value);
    std::memcpy(context + at, &narrow, 2);
  };
  put32(0x30, kContextAmd64 | (thread.haveRegisters ? kContextFromRegs : 0) |
                  (thread.haveFpRegisters ? kContextFloatingPoint : 0));
  if (thread.haveFpRegisters) {
    put32(0x34, thread.fpregs.mxcsr);
    static_assert(sizeof(user_fpregs_struct) == 512, "FXSAVE area");
    std::memcpy(context + 0x100, &thread.fpregs, sizeof thread.fpregs);
  }
  if (!thread.haveRegisters) return;
  const user_regs_struct& r = thread.regs;
  put16(0x38, r.cs);
  put16(0x3a, r.ds);
  put16(0x3c, r.es);
  put16(0x3e, r.fs);
  put16(0x40, r.gs);
  put16(0x42, r.ss);
  put32(0x44, static_cast<uint32_t>(r.eflags));
  const uint64_t integer[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8,
                              r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  for (size_t i = 0; i < sizeof integer / sizeof integer[0]; ++i) put64(0x78 + 8 * i, integer[i]);
}

// What the writer does to the bytes it copies: the environment is zeroed in every block, and
// with sanitising a stack keeps only the words that point into code or into a thread's stack
// and the numbers near zero.
class BlockFilter {
 public:
  BlockFilter(const MinidumpInputs& inputs, const std::vector<MapsEntry>& maps)
      : inputs_(inputs), maps_(maps) {
    for (const MinidumpThread& thread : inputs.threads) {
      const MapsEntry* stack = thread.haveRegisters ? MappingOf(maps, thread.regs.rsp) : nullptr;
      if (stack != nullptr) stacks_.push_back(stack);
    }
  }

  bool sanitizing() const { return inputs_.sanitizeStacks; }

  // Zeroes the bytes of the environment in |bytes|, copied from |start|.
  void scrub(uint64_t start, std::string* bytes) const {
    const uint64_t low = std::max(start, inputs_.environmentStart);
    const uint64_t high = std::min(start + bytes->size(), inputs_.environmentEnd);
    if (low < high) std::memset(&(*bytes)[low - start], 0, high - low);
  }

  // |bytes|, copied from |start|, as a stack whose pointer is |sp|: zero below it, and above
  // it every aligned word not kept replaced with kMinidumpSanitizedWord (a word cut off at
  // either end, or one that holds a byte of the environment, with zeros).
  void sanitizeStack(uint64_t start, uint64_t sp, std::string* bytes) const {
    const uint64_t end = start + bytes->size();
    const uint64_t first = std::min(end, std::max(start, (sp + 7) & ~uint64_t{7}));
    std::memset(&(*bytes)[0], 0, first - start);
    uint64_t at = first;
    for (; end - at >= 8; at += 8) {
      char* word = &(*bytes)[at - start];
      uint64_t value = 0;
      std::memcpy(&value, word, 8);
      // A word that holds a byte of the environment is all zero: a small number.
      if (at < inputs_.environmentEnd && at + 8 > inputs_.environmentStart) {
        std::memset(word, 0, 8);
      } else if (!kept(value)) {
        std::memcpy(word, &kMinidumpSanitizedWord, 8);
      }
    }
    std::memset(&(*bytes)[at - start], 0, end - at);
  }

 private:
  bool kept(uint64_t value) const {
    const auto number = static_cast<int64_t>(value);
    if (number >= -kMinidumpSmallNumber && number <= kMinidumpSmallNumber) return true;
    const MapsEntry* mapping = MappingOf(maps_, value);
    return mapping != nullptr && (mapping->executable || std::find(stacks_.begin(), stacks_.end(),
                                                                   mapping) != stacks_.end());
  }

  const MinidumpInputs& inputs_;
  const std::vector<MapsEntry>& maps_;
  std::vector<const MapsEntry*> stacks_;
};

// A range of memory the dump should hold: a thread's stack (|sp| its stack pointer) or the
// code around the fault.
struct WantedBlock {
  uint64_t start = 0;
  uint64_t end = 0;
  bool stack = false;
  uint64_t sp = 0;
  size_t thread = 0;  // for a stack, its thread's index
};

// Copies as much of |wanted| into the dump as can be read and as fits in what is left of it;
// the block's size is what was copied (0: none).
MemoryBlock PutMemory(Out* out, MinidumpMemory& memory, const BlockFilter& filter,
                      const WantedBlock& wanted) {
  MemoryBlock block;
  block.start = wanted.start;
  const uint64_t pad = (16 - out->size() % 16) % 16;
  if (out->left() <= pad) return block;
  const auto room = static_cast<size_t>(std::min(out->left() - pad, wanted.end - wanted.start));
  std::string bytes(room, '\0');
  bytes.resize(memory.read(wanted.start, &bytes[0], bytes.size()));
  if (bytes.empty()) return block;
  // Scrubbed last: the environment is zero even where sanitising would mark a word.
  if (wanted.stack && filter.sanitizing()) filter.sanitizeStack(wanted.start, wanted.sp, &bytes);
  filter.scrub(wanted.start, &bytes);
  out->align(16);
  const size_t at = out->size();
  out->bytes(bytes.data(), bytes.size());
  block.where = out->since(at);
  return block;
}

// The stack of |thread|: from its stack pointer less the red zone to the end of its mapping,
// at most kMinidumpMaxStack bytes. False when it has none.
bool StackOf(const std::vector<MapsEntry>& maps, const MinidumpThread& thread, WantedBlock* block) {
  const uint64_t sp = thread.regs.rsp;
  const MapsEntry* mapping = thread.haveRegisters ? MappingOf(maps, sp) : nullptr;
  if (mapping == nullptr || !mapping->readable) return false;
  block->start = std::max(mapping->start, sp - std::min(sp, kMinidumpRedZone));
  block->end = block->start + std::min(mapping->end - block->start, kMinidumpMaxStack);
  block->stack = true;
  block->sp = sp;
  return true;
}

// The code around the faulting instruction, within its mapping. False without one.
bool CodeAroundFault(const std::vector<MapsEntry>& maps, const MinidumpInputs& inputs,
                     WantedBlock* block) {
  for (const MinidumpThread& thread : inputs.threads) {
    if (thread.tid != inputs.fault.tid || !thread.haveRegisters) continue;
    const uint64_t ip = thread.regs.rip;
    const MapsEntry* mapping = MappingOf(maps, ip);
    if (mapping == nullptr || !mapping->readable) return false;
    const uint64_t half = kMinidumpCodeAround / 2;
    block->start = std::max(mapping->start, ip - std::min(ip, half));
    block->end = block->start + std::min(mapping->end - block->start, kMinidumpCodeAround);
    return true;
  }
  return false;
}

// The blocks the dump should hold, the most useful first: the faulting thread's stack, the
// code around the fault, then the other stacks in thread order.
std::vector<WantedBlock> WantedBlocks(const MinidumpInputs& inputs,
                                      const std::vector<MapsEntry>& maps) {
  std::vector<WantedBlock> wanted;
  std::vector<WantedBlock> others;
  WantedBlock code;
  const bool haveCode = CodeAroundFault(maps, inputs, &code);
  for (size_t i = 0; i < inputs.threads.size(); ++i) {
    WantedBlock stack;
    stack.thread = i;
    if (!StackOf(maps, inputs.threads[i], &stack)) continue;
    if (inputs.threads[i].tid == inputs.fault.tid && wanted.empty()) {
      wanted.push_back(stack);
    } else {
      others.push_back(stack);
    }
  }
  if (haveCode) wanted.push_back(code);
  wanted.insert(wanted.end(), others.begin(), others.end());
  return wanted;
}

void PutLocation(Out* out, Location where) {
  out->put<uint32_t>(where.size);
  out->put<uint32_t>(where.rva);
}

Location PutRaw(Out* out, const std::string& text) {
  out->align(4);
  Location where{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(out->size())};
  out->bytes(text.data(), text.size());
  return where;
}

// Kernel version numbers from a release such as "6.1.0-18-amd64".
void ReleaseNumbers(const std::string& release, uint32_t numbers[3]) {
  const char* at = release.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    numbers[i] = static_cast<uint32_t>(std::strtoul(at, &end, 10));
    if (end == at || *end != '.') break;
    at = end + 1;
  }
}

Location PutSystemInfo(Out* out, const MinidumpInputs& inputs) {
  const uint32_t csd = out->string(inputs.kernel);
  out->align(4);
  const size_t at = out->size();
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  uint32_t vendor[3] = {};
  uint32_t version = 0, features = 0, extended = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) != 0) {
    vendor[0] = ebx;
    vendor[1] = edx;
    vendor[2] = ecx;
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    version = eax;
    features = edx;
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0) extended = edx;
  uint32_t family = (version >> 8) & 0xf;
  uint32_t model = (version >> 4) & 0xf;
  if (family == 0xf) family += (version >> 20) & 0xff;
  if (family >= 6) model += ((version >> 16) & 0xf) << 4;
  out->put<uint16_t>(kArchitectureAmd64);
  out->put<uint16_t>(static_cast<uint16_t>(family));
  out->put<uint16_t>(static_cast<uint16_t>((model << 8) | (version & 0xf)));
  out->put<uint8_t>(static_cast<uint8_t>(std::min(inputs.cpuCount, 255)));
  out->put<uint8_t>(0);  // product type
  uint32_t numbers[3] = {};
  ReleaseNumbers(inputs.kernelRelease, numbers);
  for (uint32_t number : numbers) out->put<uint32_t>(number);
  out->put<uint32_t>(kPlatformLinux);
  out->put<uint32_t>(csd);
  out->put<uint16_t>(0);  // suite mask
  out->put<uint16_t>(0);
  for (uint32_t word : vendor) out->put<uint32_t>(word);
  out->put<uint32_t>(version);
  out->put<uint32_t>(features);
  out->put<uint32_t>(extended);
  return {static_cast<uint32_t>(out->size() - at), static_cast<uint32_t>(at)};
}

// The thread list with every context; each entry's stack descriptor is left for the memory
// to fill in, at the offsets in |stackAt|. The faulting thread's context goes to |faultContext|.
Location PutThreadList(Out* out, const MinidumpInputs& inputs, std::vector<size_t>* stackAt,
                       Location* faultContext) {
  std::vector<Location> contexts;
  for (const MinidumpThread& thread : inputs.threads) {
    out->align(16);
    const size_t at = out->reserve(kContextSize);
    uint8_t context[kContextSize];
    PutThreadContext(thread, context);
    out->patchBytes(at, context, kContextSize);
    contexts.push_back(out->since(at));
    if (thread.tid == inputs.fault.tid) *faultContext = contexts.back();
  }
  out->align(8);
  const size_t at = out->size();
  out->put<uint32_t>(static_cast<uint32_t>(inputs.threads.size()));
  for (size_t i = 0; i < inputs.threads.size(); ++i) {
    out->put<uint32_t>(static_cast<uint32_t>(inputs.threads[i].tid));
    out->put<uint32_t>(0);  // suspend count
    out->put<uint32_t>(0);  // priority class
    out->put<uint32_t>(0);  // priority
    out->put<uint64_t>(0);  // thread environment block
    stackAt->push_back(out->size());
    out->put<uint64_t>(inputs.threads[i].regs.rsp);
    PutLocation(out, {});
    PutLocation(out, contexts[i]);
  }
  return out->since(at);
}

Location PutModuleList(Out* out, const std::vector<MinidumpModule>& modules) {
  std::vector<uint32_t> names;
  std::vector<Location> records;
  for (const MinidumpModule& module : modules) {
    names.push_back(out->string(module.path));
    out->align(4);
    const size_t at = out->size();
    out->put<uint32_t>(kCvElfSignature);
    out->bytes(module.buildId.data(), module.buildId.size());
    records.push_back({static_cast<uint32_t>(out->size() - at), static_cast<uint32_t>(at)});
  }
  out->align(8);
  const size_t at = out->size();
  out->put<uint32_t>(static_cast<uint32_t>(modules.size()));
  for (size_t i = 0; i < modules.size(); ++i) {
    out->put<uint64_t>(modules[i].base);
    out->put<uint32_t>(static_cast<uint32_t>(modules[i].end - modules[i].base));
    out->put<uint32_t>(0);  // checksum
    out->put<uint32_t>(0);  // time stamp
    out->put<uint32_t>(names[i]);
    out->reserve(size_t{13} * 4);  // version information
    PutLocation(out, records[i]);
    PutLocation(out, {});  // misc record
    out->put<uint64_t>(0);
    out->put<uint64_t>(0);
  }
  return {static_cast<uint32_t>(out->size() - at), static_cast<uint32_t>(at)};
}

Location PutException(Out* out, const MinidumpFault& fault, Location context) {
  out->align(8);
  const size_t at = out->size();
  out->put<uint32_t>(static_cast<uint32_t>(fault.tid));
  out->put<uint32_t>(0);
  out->put<uint32_t>(static_cast<uint32_t>(fault.signal));
  out->put<uint32_t>(static_cast<uint32_t>(fault.code));
  out->put<uint64_t>(0);  // no nested record
  out->put<uint64_t>(fault.address);
  out->put<uint32_t>(0);  // parameters
  out->put<uint32_t>(0);
  out->reserve(size_t{15} * 8);
  PutLocation(out, context);
  return {static_cast<uint32_t>(out->size() - at), static_cast<uint32_t>(at)};
}

Location PutThreadNames(Out* out, const std::vector<MinidumpThread>& threads) {
  std::vector<uint32_t> names;
  names.reserve(threads.size());
  for (const MinidumpThread& thread : threads) names.push_back(out->string(thread.name));
  out->align(4);
  const size_t at = out->size();
  out->put<uint32_t>(static_cast<uint32_t>(threads.size()));
  for (size_t i = 0; i < threads.size(); ++i) {
    out->put<uint32_t>(static_cast<uint32_t>(threads[i].tid));
    out->put<uint64_t>(names[i]);
  }
  return {static_cast<uint32_t>(out->size() - at), static_cast<uint32_t>(at)};
}

Location PutMiscInfo(Out* out, pid_t pid) {
  out->align(4);
  const size_t at = out->size();
  out->put<uint32_t>(24);  // size of the information
  out->put<uint32_t>(1);   // the process id is valid
  out->put<uint32_t>(static_cast<uint32_t>(pid));
  out->reserve(size_t{3} * 4);  // process times
  return {static_cast<uint32_t>(out->size() - at), static_cast<uint32_t>(at)};
}

// The protection constant of a mapping's permissions.
uint32_t Protection(const MapsEntry& entry) {
  if (!entry.readable && !entry.writable && !entry.executable) return 0x01;  // no access
  if (entry.executable) {
    if (entry.writable) return entry.priv ? 0x80 : 0x40;
    return entry.readable ? 0x20 : 0x10;
  }
  if (entry.writable) return entry.priv ? 0x08 : 0x04;
  return 0x02;
}

// Every mapping of the process with its protection, so that readers know which addresses hold
// what without the memory itself.
Location PutMemoryInfoList(Out* out, const std::vector<MapsEntry>& maps) {
  out->align(8);
  const size_t at = out->size();
  out->put<uint32_t>(16);  // header size
  out->put<uint32_t>(48);  // entry size
  out->put<uint64_t>(maps.size());
  for (const MapsEntry& entry : maps) {
    out->put<uint64_t>(entry.start);
    out->put<uint64_t>(entry.start);
    out->put<uint32_t>(Protection(entry));
    out->put<uint32_t>(0);
    out->put<uint64_t>(entry.end - entry.start);
    out->put<uint32_t>(0x1000);  // committed
    out->put<uint32_t>(Protection(entry));
    const bool file = !entry.path.empty() && entry.path[0] == '/';
    out->put<uint32_t>(file ? (entry.executable ? 0x1000000 : 0x40000) : 0x20000);
    out->put<uint32_t>(0);
  }
  return {static_cast<uint32_t>(out->size() - at), static_cast<uint32_t>(at)};
}

}  // namespace

namespace {

// The module whose first mapping is |entry|, when an ELF header starts it.
bool ModuleAt(const std::vector<MapsEntry>& maps, const MapsEntry& entry, MinidumpMemory& memory,
              MinidumpModule* module) {
  Elf64_Ehdr header;
  if (!ReadWithin(memory, entry.start, entry.end, entry.start, &header, sizeof header,
                  sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  module->base = entry.start;
  const ModuleImage image{memory, header, module->base, module->end};
  if (BuildIdFromMemory(image, &module->buildId)) return true;
  MappedFile file(entry);
  MappedImage mapped(image);
  SectionSource& source = file.ok() ? static_cast<SectionSource&>(file) : mapped;
  if (!TextIdentifier(header, source, &module->buildId)) {
    module->buildId = IdentifierFromCode(maps, entry, memory);
  }
  return true;
}

// The end of the module whose first mapping is |maps|[first]: the end of the last mapping of
// the same file that follows it.
uint64_t ModuleEnd(const std::vector<MapsEntry>& maps, size_t first) {
  uint64_t end = maps[first].end;
  for (size_t i = first + 1; i < maps.size(); ++i) {
    const MapsEntry& entry = maps[i];
    if (entry.offset == 0 && entry.path == maps[first].path) break;  // the file mapped again
    if (entry.path == maps[first].path && entry.inode == maps[first].inode) {
      end = std::max(end, entry.end);
    }
  }
  return end;
}

}  // namespace

std::vector<MinidumpModule> MinidumpModules(std::string_view mapsText, MinidumpMemory& memory) {
  const std::vector<MapsEntry> maps = Mappings(mapsText);
  std::vector<MinidumpModule> modules;
  for (size_t i = 0; i < maps.size(); ++i) {
    const MapsEntry& entry = maps[i];
    const bool vdso = entry.path == "[vdso]";
    if ((!vdso && (entry.path.empty() || entry.path[0] != '/')) || entry.offset != 0 ||
        !entry.readable) {
      continue;
    }
    MinidumpModule module;
    module.end = vdso ? entry.end : ModuleEnd(maps, i);
    // The name the stock writers give the vDSO, which symbol servers know it by.
    module.path = vdso ? "linux-gate.so" : entry.path;
    if (ModuleAt(maps, entry, memory, &module)) modules.push_back(std::move(module));
  }
  return modules;
}

namespace {

// Copies the wanted blocks into the dump while they fit, fills in the thread list's stack
// descriptors at |stackAt| and the memory list reserved at |listAt|; the list's location.
Location PutMemoryBlocks(Out* out, const MinidumpInputs& inputs, const std::vector<MapsEntry>& maps,
                         MinidumpMemory& memory, const std::vector<size_t>& stackAt,
                         size_t listAt) {
  const BlockFilter filter(inputs, maps);
  std::vector<MemoryBlock> blocks;
  for (const WantedBlock& wanted : WantedBlocks(inputs, maps)) {
    const MemoryBlock block = PutMemory(out, memory, filter, wanted);
    if (block.where.size == 0) continue;
    blocks.push_back(block);
    if (!wanted.stack) continue;
    out->patch<uint64_t>(stackAt[wanted.thread], block.start);
    out->patch<uint32_t>(stackAt[wanted.thread] + 8, block.where.size);
    out->patch<uint32_t>(stackAt[wanted.thread] + 12, block.where.rva);
  }
  out->patch<uint32_t>(listAt, static_cast<uint32_t>(blocks.size()));
  for (size_t i = 0; i < blocks.size(); ++i) {
    out->patch<uint64_t>(listAt + 4 + 16 * i, blocks[i].start);
    out->patch<uint32_t>(listAt + 12 + 16 * i, blocks[i].where.size);
    out->patch<uint32_t>(listAt + 16 + 16 * i, blocks[i].where.rva);
  }
  return {static_cast<uint32_t>(4 + 16 * blocks.size()), static_cast<uint32_t>(listAt)};
}

}  // namespace

std::string BuildMinidump(const MinidumpInputs& inputs, MinidumpMemory& memory) {
  const std::vector<MapsEntry> maps = Mappings(inputs.maps);
  // Everything but the memory first, then the memory while it fits.
  Out out(inputs.maxBytes);
  constexpr uint32_t kStreams = 14;
  out.put<uint32_t>(kSignature);
  out.put<uint32_t>(kVersion);
  out.put<uint32_t>(kStreams);
  out.put<uint32_t>(32);  // the directory follows the header
  out.put<uint32_t>(0);   // checksum
  out.put<uint32_t>(static_cast<uint32_t>(inputs.time));
  out.put<uint64_t>(0);  // flags
  const size_t directoryAt = out.reserve(size_t{kStreams} * 12);

  std::vector<Directory> directory;
  std::vector<size_t> stackAt;
  Location faultContext;
  directory.push_back({kThreadListStream, PutThreadList(&out, inputs, &stackAt, &faultContext)});
  directory.push_back(
      {kModuleListStream, PutModuleList(&out, MinidumpModules(inputs.maps, memory))});
  directory.push_back({kExceptionStream, PutException(&out, inputs.fault, faultContext)});
  // Room for a block per stack and the code around the fault.
  out.align(8);
  const size_t memoryListAt = out.reserve(4 + 16 * (inputs.threads.size() + 1));
  const size_t memoryListEntry = directory.size();
  directory.push_back({kMemoryListStream, {}});
  directory.push_back({kSystemInfoStream, PutSystemInfo(&out, inputs)});
  directory.push_back({kThreadNamesStream, PutThreadNames(&out, inputs.threads)});
  directory.push_back({kMiscInfoStream, PutMiscInfo(&out, inputs.pid)});
  directory.push_back({kMemoryInfoListStream, PutMemoryInfoList(&out, maps)});
  directory.push_back({kLinuxCpuInfo, PutRaw(&out, inputs.cpuinfo)});
  directory.push_back({kLinuxProcStatus, PutRaw(&out, inputs.status)});
  directory.push_back({kLinuxLsbRelease, PutRaw(&out, inputs.osRelease)});
  directory.push_back({kLinuxCmdLine, PutRaw(&out, inputs.cmdline)});
  directory.push_back({kLinuxAuxv, PutRaw(&out, inputs.auxv)});
  directory.push_back({kLinuxMaps, PutRaw(&out, inputs.maps)});
  // Not even the dump without memory fits: none at all, rather than one whose sizes wrapped.
  if (out.overflowed()) return std::string();
  directory[memoryListEntry].where =
      PutMemoryBlocks(&out, inputs, maps, memory, stackAt, memoryListAt);
  for (size_t i = 0; i < directory.size(); ++i) {
    out.patch<uint32_t>(directoryAt + i * 12, directory[i].type);
    out.patch<uint32_t>(directoryAt + i * 12 + 4, directory[i].where.size);
    out.patch<uint32_t>(directoryAt + i * 12 + 8, directory[i].where.rva);
  }
  return out.take();
}

std::u16string Utf16FromUtf8(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    uint32_t code = 0;
    uint32_t least = 0;  // the smallest code of that length: shorter forms are invalid
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xc2 && lead < 0xe0) {
      length = 2;
      code = lead & 0x1f;
      least = 0x80;
    } else if (lead >= 0xe0 && lead < 0xf0) {
      length = 3;
      code = lead & 0x0f;
      least = 0x800;
    } else if (lead >= 0xf0 && lead < 0xf5) {
      length = 4;
      code = lead & 0x07;
      least = 0x10000;
    }
    bool valid = length != 0 && text.size() - at >= length;
    for (size_t i = 1; valid && i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      valid = (next & 0xc0) == 0x80;
      if (valid) code = (code << 6) | (next & 0x3f);
    }
    valid = valid && code >= least && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
    if (!valid) {
      // One replacement character for the lead byte; decoding goes on at the next byte.
      wide.push_back(u'\ufffd');
      ++at;
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
      wide.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
    } else {
      wide.push_back(static_cast<char16_t>(code));
    }
    at += length;
  }
  return wide;
}

std::string SanitizedComm(std::string_view comm) {
  std::string name;
  for (char c : comm) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (kept) name.push_back(c);
  }
  return name.empty() ? "process" : name;
}

std::string MinidumpFileName(time_t time, pid_t pid, std::string_view comm) {
  tm utc{};
  ::gmtime_r(&time, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(stamp) + "-" + std::to_string(pid) + "-" + SanitizedComm(comm) + ".dmp";
}
