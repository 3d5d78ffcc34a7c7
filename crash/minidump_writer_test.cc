// The minidump writer over a fake process: a maps text and memory made of byte ranges, read
// back field by field.

#include "crash/minidump_writer.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crash/proc_maps.h"
#include "gtest/gtest.h"
#include "testing/minidump_file.h"

namespace {

constexpr uint64_t kCodeStart = 0x400000;
constexpr uint64_t kCodeEnd = 0x402000;
constexpr uint64_t kDataStart = 0x600000;
constexpr uint64_t kDataEnd = 0x601000;
constexpr uint64_t kWorkerStackStart = 0x7f0000000000;
constexpr uint64_t kWorkerStackEnd = 0x7f0000020000;
constexpr uint64_t kStackStart = 0x7ffd00000000;
constexpr uint64_t kStackEnd = 0x7ffd00021000;

// A byte of the fake memory that no test writes: never zero.
uint8_t Filler(uint64_t address) { return static_cast<uint8_t>((address * 7) % 251 + 1); }

// Memory made of ranges, filled with Filler unless written; every read is recorded.
class FakeMemory : public MinidumpMemory {
 public:
  struct Read {
    uint64_t address;
    size_t size;
  };
  void add(uint64_t start, uint64_t end) {
    std::string bytes(end - start, '\0');
    for (uint64_t a = start; a < end; ++a) bytes[a - start] = static_cast<char>(Filler(a));
    ranges_.push_back({start, bytes});
  }
  void write(uint64_t address, const void* data, size_t size) {
    for (Range& range : ranges_) {
      if (address >= range.start && address - range.start + size <= range.bytes.size()) {
        std::memcpy(&range.bytes[address - range.start], data, size);
        return;
      }
    }
    ADD_FAILURE() << "no fake memory at " << address;
  }
  void writeWord(uint64_t address, uint64_t value) { write(address, &value, 8); }

  size_t read(uint64_t address, void* out, size_t size) override {
    reads.push_back({address, size});
    for (const Range& range : ranges_) {
      if (address < range.start || address >= range.start + range.bytes.size()) continue;
      const size_t got = std::min<uint64_t>(size, range.start + range.bytes.size() - address);
      std::memcpy(out, range.bytes.data() + (address - range.start), got);
      return got;
    }
    return 0;
  }
  std::vector<Read> reads;

 private:
  struct Range {
    uint64_t start;
    std::string bytes;
  };
  std::vector<Range> ranges_;
};

const char kMaps[] =
    "00400000-00402000 r-xp 00000000 08:01 1234 /opt/app/gone\n"
    "00600000-00601000 rw-p 00000000 00:00 0 \n"
    "7f0000000000-7f0000020000 rw-p 00000000 00:00 0 \n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n";

// A process of two threads: the main thread on [stack], the faulting worker on its own stack.
struct FakeProcess {
  FakeProcess() {
    memory.add(kCodeStart, kCodeEnd);
    memory.add(kDataStart, kDataEnd);
    memory.add(kWorkerStackStart, kWorkerStackEnd);
    memory.add(kStackStart, kStackEnd);
    inputs.pid = 100;
    inputs.maps = kMaps;
    inputs.threads.resize(2);
    inputs.threads[0].tid = 100;
    inputs.threads[0].regs.rsp = kStackEnd - 0x2000;
    inputs.threads[0].regs.rip = kCodeStart + 0x100;
    inputs.threads[1].tid = 101;
    inputs.threads[1].regs.rsp = kWorkerStackEnd - 0x1000;
    inputs.threads[1].regs.rip = kCodeStart + 0x800;
    for (MinidumpThread& thread : inputs.threads) {
      thread.haveRegisters = true;
      thread.haveFpRegisters = true;
    }
    inputs.fault.tid = 101;
    inputs.fault.signal = 11;
  }
  ParsedMinidump build() {
    ParsedMinidump dump;
    std::string why;
    const std::string bytes = BuildMinidump(inputs, memory);
    EXPECT_TRUE(ParseMinidump(bytes, &dump, &why)) << why;
    return dump;
  }
  MinidumpInputs inputs;
  FakeMemory memory;
};

// The bytes the dump holds of |address|, from any block; -1 when none holds it.
int DumpedByte(const ParsedMinidump& dump, uint64_t address) {
  for (const ParsedMinidump::Block& block : dump.memory) {
    if (address >= block.start && address - block.start < block.bytes.size()) {
      return static_cast<unsigned char>(block.bytes[address - block.start]);
    }
  }
  return -1;
}

// The environment is zero wherever a block holds it: within a stack, reaching past the top of
// the stack the block ends at, and in the code around the fault. The bytes beside it are the
// process's own.
TEST(MinidumpWriter, EnvironmentIsZeroInEveryBlock) {
  struct Case {
    const char* name;
    uint64_t start;
    uint64_t end;
  };
  const Case cases[] = {
      {"in the main stack", kStackEnd - 0x1800, kStackEnd - 0x1000},
      {"in the main stack, mid-word", kStackEnd - 0x1803, kStackEnd - 0xffd},
      {"at the top of the main stack", kStackEnd - 0x300, kStackEnd + 0x1000},
      {"in the worker's stack, from below its copy", kWorkerStackEnd - 0x2000,
       kWorkerStackEnd - 0xf00},
      {"around the faulting instruction", kCodeStart + 0x7f0, kCodeStart + 0x810},
  };
  for (const Case& c : cases) {
    // Sanitising marks the words that are no pointers; the environment stays zero all the same.
    for (bool sanitize : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sanitize ? ", sanitised" : ""));
      FakeProcess process;
      process.inputs.environmentStart = c.start;
      process.inputs.environmentEnd = c.end;
      process.inputs.sanitizeStacks = sanitize;
      const ParsedMinidump dump = process.build();
      size_t zeroed = 0;
      for (uint64_t a = c.start - 64; a < c.end + 64; ++a) {
        const int byte = DumpedByte(dump, a);
        if (byte < 0) continue;
        if (a >= c.start && a < c.end) {
          ASSERT_EQ(byte, 0) << std::hex << a;
          ++zeroed;
        } else if (!sanitize) {
          ASSERT_EQ(byte, Filler(a)) << std::hex << a;
        }
      }
      EXPECT_GT(zeroed, 0u);
    }
  }
}

// Sanitised, a stack keeps a word that is a number within 4096 of zero or points into code or
// into a thread's stack; any other word is the mark, and below the stack pointer all is zero.
TEST(MinidumpWriter, SanitizedStackKeepsOnlyPointersAndSmallNumbers) {
  struct Case {
    const char* name;
    uint64_t word;
    bool kept;
  };
  const Case cases[] = {
      {"zero", 0, true},
      {"4096", 4096, true},
      {"-4096", static_cast<uint64_t>(-4096), true},
      {"4097", 4097, false},
      {"-4097", static_cast<uint64_t>(-4097), false},
      {"into code", kCodeStart + 0x123, true},
      {"last byte of code", kCodeEnd - 1, true},
      {"just past code", kCodeEnd, false},
      {"into its own stack", kWorkerStackEnd - 8, true},
      {"into the main thread's stack", kStackStart + 16, true},
      {"into data", kDataStart + 8, false},
      {"nowhere", 0x123456789abc, false},
  };
  FakeProcess process;
  const uint64_t sp = process.inputs.threads[1].regs.rsp;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    process.memory.writeWord(sp + 8 * i, cases[i].word);
  }
  for (bool sanitize : {false, true}) {
    SCOPED_TRACE(sanitize ? "sanitised" : "as is");
    process.inputs.sanitizeStacks = sanitize;
    const ParsedMinidump dump = process.build();
    ASSERT_EQ(dump.threads.size(), 2u);
    const ParsedMinidump::Thread& worker = dump.threads[1];
    ASSERT_EQ(worker.stackStart, sp - kMinidumpRedZone);
    ASSERT_EQ(worker.stack.size(), kWorkerStackEnd - worker.stackStart);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      uint64_t word = 0;
      std::memcpy(&word, worker.stack.data() + kMinidumpRedZone + 8 * i, 8);
      EXPECT_EQ(word, !sanitize || cases[i].kept ? cases[i].word : kMinidumpSanitizedWord)
          << cases[i].name;
    }
    const std::string below = worker.stack.substr(0, kMinidumpRedZone);
    EXPECT_EQ(below == std::string(kMinidumpRedZone, '\0'), sanitize);
    // The filler above the planted words is no pointer: it is marked too, in every stack.
    uint64_t high = 0;
    std::memcpy(&high, dump.threads[0].stack.data() + dump.threads[0].stack.size() - 8, 8);
    EXPECT_EQ(high == kMinidumpSanitizedWord, sanitize);
  }
  // A word that holds a byte of the environment is zero, neither the mark nor half of it.
  process.inputs.environmentStart = sp + uint64_t{8} * 3 + 5;
  process.inputs.environmentEnd = sp + uint64_t{8} * 3 + 6;
  const ParsedMinidump dump = process.build();
  ASSERT_EQ(dump.threads.size(), 2u);
  uint64_t words[5] = {};
  std::memcpy(words, dump.threads[1].stack.data() + kMinidumpRedZone, sizeof words);
  EXPECT_EQ(words[2], static_cast<uint64_t>(-4096));
  EXPECT_EQ(words[3], 0u);
  EXPECT_EQ(words[4], kMinidumpSanitizedWord);
}

// A dump of many threads within a byte limit: never longer than the limit, still whole, the
// faulting thread's stack first, the stacks that do not fit left out; nothing at all when even
// the dump without memory would not fit.
TEST(MinidumpWriter, DumpStaysWithinItsByteLimit) {
  FakeProcess process;
  // 20 more threads, each with 64 KiB of stack in the worker's mapping's neighbours.
  std::string maps = kMaps;
  for (uint64_t i = 0; i < 20; ++i) {
    const uint64_t start = 0x7e0000000000 + i * 0x100000;
    char line[128];
    std::snprintf(line, sizeof line, "%lx-%lx rw-p 00000000 00:00 0 \n",
                  static_cast<unsigned long>(start), static_cast<unsigned long>(start + 0x10000));
    maps += line;
    process.memory.add(start, start + 0x10000);
    MinidumpThread thread;
    thread.tid = static_cast<pid_t>(200 + i);
    thread.haveRegisters = true;
    thread.regs.rsp = start + 0x80;
    process.inputs.threads.insert(process.inputs.threads.begin(), thread);
  }
  // The maps text in address order, as the kernel gives it.
  process.inputs.maps = kMaps;
  process.inputs.maps.insert(process.inputs.maps.find("7f0000000000"),
                             maps.substr(sizeof kMaps - 1));
  const std::string whole = BuildMinidump(process.inputs, process.memory);
  ParsedMinidump all;
  std::string why;
  ASSERT_TRUE(ParseMinidump(whole, &all, &why)) << why;
  size_t stacked = 0;
  for (const ParsedMinidump::Thread& thread : all.threads) stacked += !thread.stack.empty();
  ASSERT_EQ(stacked, 22u);
  size_t withoutStacks = whole.size();
  for (const ParsedMinidump::Block& block : all.memory) withoutStacks -= block.bytes.size();

  struct Case {
    const char* name;
    uint64_t limit;
    size_t fewestStacks;
    size_t mostStacks;
  };
  const Case cases[] = {
      {"the largest", UINT64_MAX, 22, 22},
      {"the whole dump", whole.size(), 22, 22},
      {"room for a few stacks", withoutStacks + 0x1000 + size_t{3} * 0x10000, 3, 5},
      {"room for a part of the faulting stack", withoutStacks + 0x800, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process.inputs.maxBytes = c.limit;
    const std::string bytes = BuildMinidump(process.inputs, process.memory);
    EXPECT_LE(bytes.size(), c.limit);
    ParsedMinidump dump;
    ASSERT_TRUE(ParseMinidump(bytes, &dump, &why)) << why;
    ASSERT_EQ(dump.threads.size(), 22u);
    stacked = 0;
    for (const ParsedMinidump::Thread& thread : dump.threads) {
      stacked += !thread.stack.empty();
      // What a stack holds is the process's memory from its start.
      for (size_t i = 0; i < thread.stack.size(); i += 997) {
        ASSERT_EQ(static_cast<unsigned char>(thread.stack[i]), Filler(thread.stackStart + i));
      }
    }
    EXPECT_GE(stacked, c.fewestStacks);
    EXPECT_LE(stacked, c.mostStacks);
    EXPECT_EQ(dump.threads.back().tid, 101u);
    EXPECT_FALSE(dump.threads.back().stack.empty());
  }
  process.inputs.maxBytes = withoutStacks / 2;
  EXPECT_EQ(BuildMinidump(process.inputs, process.memory), "");
}

// The context flags say which registers were read, and only those are filled in.
TEST(MinidumpWriter, ContextFlagsSayWhatWasRead) {
  struct Case {
    bool regs;
    bool fpregs;
    uint32_t flags;
  };
  const Case cases[] = {
      {true, true, 0x0010000f}, {true, false, 0x00100007}, {false, false, 0x00100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    FakeProcess process;
    process.inputs.threads[0].haveRegisters = c.regs;
    process.inputs.threads[0].haveFpRegisters = c.fpregs;
    process.inputs.threads[0].fpregs.mxcsr = 0x1f80;
    const ParsedMinidump dump = process.build();
    ASSERT_EQ(dump.threads.size(), 2u);
    EXPECT_EQ(dump.threads[0].contextFlags, c.flags);
    EXPECT_EQ(dump.threads[0].rsp, c.regs ? kStackEnd - 0x2000 : 0);
    EXPECT_EQ(dump.threads[0].stack.empty(), !c.regs);
    EXPECT_EQ(dump.threads[1].contextFlags, 0x0010000fu);
  }
}

TEST(MinidumpWriter, Utf16FromUtf8) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"ASCII", "chromium", u"chromium"},
      {"two bytes", "w\xc3\xa4rter", u"w\u00e4rter"},
      {"three bytes", "\xe2\x9c\x93", u"\u2713"},
      {"four bytes", "\xf0\x9f\x98\x80!", u"\U0001F600!"},
      {"the last code", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"overlong", "\xc0\xaf", u"\ufffd\ufffd"},
      {"overlong of three", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
      {"surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"cut off", "a\xe2\x9c", u"a\ufffd\ufffd"},
      {"lone continuation", "\x80z", u"\ufffdz"},
      {"Latin-1", "caf\xe9", u"caf\ufffd"},
      {"empty", "", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16FromUtf8(c.utf8), c.utf16) << c.name;
}

// An ELF image as a module maps it at kCodeStart: header, one PT_LOAD, optional note with a
// build ID, .text and section headers, all within the code mapping.
struct FakeElf {
  static constexpr uint64_t kPhOff = 64;
  static constexpr uint64_t kNoteOff = 0x100;
  static constexpr uint64_t kNamesOff = 0x180;
  static constexpr uint64_t kShOff = 0x200;
  static constexpr uint64_t kTextOff = 0x1000;
  Elf64_Ehdr header{};
  Elf64_Phdr phdrs[2]{};
  Elf64_Shdr sections[3]{};
  uint64_t textSize = 0x234;
  bool buildId = false;

  FakeElf() {
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_phoff = kPhOff;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 2;
    header.e_shoff = kShOff;
    header.e_shentsize = sizeof(Elf64_Shdr);
    header.e_shnum = 3;
    header.e_shstrndx = 1;
    phdrs[0].p_type = PT_LOAD;
    phdrs[0].p_memsz = kCodeEnd - kCodeStart;
    phdrs[1].p_type = PT_NOTE;
    phdrs[1].p_vaddr = kNoteOff;
    phdrs[1].p_memsz = 16 + 8;
    sections[1].sh_type = SHT_STRTAB;
    sections[1].sh_offset = kNamesOff;
    sections[1].sh_size = 16;
    sections[2].sh_type = SHT_PROGBITS;
    sections[2].sh_name = 1;
    sections[2].sh_offset = kTextOff;
    sections[2].sh_addr = kTextOff;
  }
  void writeTo(FakeMemory* memory, uint64_t base = kCodeStart) const {
    memory->write(base, &header, sizeof header);
    memory->write(base + kPhOff, phdrs, sizeof phdrs);
    Elf64_Shdr shdrs[3];
    std::memcpy(shdrs, sections, sizeof shdrs);
    shdrs[2].sh_size = textSize;
    memory->write(base + kShOff, shdrs, sizeof shdrs);
    memory->write(base + kNamesOff, "\0.text\0\0\0\0\0\0\0\0\0", 16);
    const uint32_t note[] = {4, 8, buildId ? uint32_t{NT_GNU_BUILD_ID} : 0x1234, 0x00554e47};
    memory->write(base + kNoteOff, note, sizeof note);
    memory->write(base + kNoteOff + 16, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  }
};

// The fold of .text the symbol tools compute: its first 4096 bytes (whole steps of 16) folded.
std::vector<uint8_t> TextFold(uint64_t size) {
  std::vector<uint8_t> id(16, 0);
  const uint64_t folded = (std::min<uint64_t>(size, 4096) + 15) / 16 * 16;
  for (uint64_t i = 0; i < folded; ++i) id[i % 16] ^= Filler(kCodeStart + FakeElf::kTextOff + i);
  return id;
}

// A module's identifier is its build ID; without one, the fold of its .text, read here from
// memory as the file is gone; where the headers lead outside the module, nothing outside it is
// read, and it is still listed. The vDSO is listed as linux-gate.so.
TEST(MinidumpModules, IdentifiersFromTheModuleAlone) {
  struct Case {
    const char* name;
    void (*change)(FakeElf*);
    std::vector<uint8_t> id;  // empty: the fold of the module's first page
  };
  const Case cases[] = {
      {"build ID", [](FakeElf* elf) { elf->buildId = true; }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"short .text", [](FakeElf*) {}, TextFold(0x234)},
      {"long .text", [](FakeElf* elf) { elf->textSize = 0x5000; }, TextFold(0x5000)},
      {"note beyond the module",
       [](FakeElf* elf) {
         elf->buildId = true;
         elf->phdrs[1].p_vaddr = UINT64_MAX - 8;
       },
       TextFold(0x234)},
      {"huge note",
       [](FakeElf* elf) {
         elf->buildId = true;
         elf->phdrs[1].p_memsz = UINT64_MAX;
       },
       TextFold(0x234)},
      {"program headers beyond the module",
       [](FakeElf* elf) {
         elf->header.e_phoff = kCodeEnd - kCodeStart - 8;
         elf->buildId = true;
       },
       {}},
      {"section headers beyond the module",
       [](FakeElf* elf) { elf->header.e_shoff = UINT64_MAX - 100; },
       {}},
      {"too many section headers", [](FakeElf* elf) { elf->header.e_shnum = 60000; }, {}},
      {"section names beyond the module",
       [](FakeElf* elf) { elf->sections[1].sh_offset = kCodeEnd - kCodeStart - 4; },
       {}},
      {".text beyond the module", [](FakeElf* elf) { elf->sections[2].sh_addr = kCodeEnd; }, {}},
  };
  constexpr uint64_t kVdso = 0x7fff00000000;
  const std::string maps =
      std::string(kMaps) + "7fff00000000-7fff00002000 r-xp 00000000 00:00 0 [vdso]\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcess process;
    FakeElf elf;
    c.change(&elf);
    elf.writeTo(&process.memory);
    process.memory.add(kVdso, kVdso + 0x2000);
    FakeElf vdso;
    vdso.buildId = true;
    vdso.writeTo(&process.memory, kVdso);
    std::vector<uint8_t> id = c.id;
    if (id.empty()) {
      uint8_t page[4096];
      ASSERT_EQ(process.memory.read(kCodeStart, page, sizeof page), sizeof page);
      id.assign(16, 0);
      for (size_t i = 0; i < sizeof page; ++i) id[i % 16] ^= page[i];
    }
    process.memory.reads.clear();
    const std::vector<MinidumpModule> modules = MinidumpModules(maps, process.memory);
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].path, "/opt/app/gone");
    EXPECT_EQ(modules[0].base, kCodeStart);
    EXPECT_EQ(modules[0].end, kCodeEnd);
    EXPECT_EQ(modules[0].buildId, id);
    EXPECT_EQ(modules[1].path, "linux-gate.so");
    EXPECT_EQ(modules[1].base, kVdso);
    EXPECT_EQ(modules[1].buildId, std::vector<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8}));
    for (const FakeMemory::Read& read : process.memory.reads) {
      auto within = [&](uint64_t start, uint64_t end) {
        return read.address >= start && read.address < end && read.size <= end - read.address;
      };
      EXPECT_TRUE(within(kCodeStart, kCodeEnd) || within(kVdso, kVdso + 0x2000))
          << std::hex << read.address << " " << read.size;
    }
  }
}

}  // namespace
