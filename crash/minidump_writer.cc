#include "crash/minidump_writer.h"

#include <cpuid.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
// AMD64 context: control, integer, segment and floating-point registers.
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextFlags = kContextAmd64 | 0x1 | 0x2 | 0x4 | 0x8;
constexpr size_t kContextSize = 0x4d0;
constexpr size_t kLongestBuildId = 64;

// The dump under construction: little-endian fields appended or patched at offsets.
class Out {
 public:
  size_t size() const { return bytes_.size(); }
  void align(size_t to) {
    while (bytes_.size() % to != 0) bytes_.push_back('\0');
  }
  size_t reserve(size_t count) {
    const size_t at = bytes_.size();
    bytes_.resize(at + count, '\0');
    return at;
  }
  void bytes(const void* data, size_t count) {
    bytes_.append(static_cast<const char*>(data), count);
  }
  template <typename T>
  void put(T value) {
    bytes(&value, sizeof value);
  }
  template <typename T>
  void patch(size_t at, T value) {
    std::memcpy(&bytes_[at], &value, sizeof value);
  }
  void patchBytes(size_t at, const void* data, size_t count) {
    std::memcpy(&bytes_[at], data, count);
  }
  // A length-prefixed UTF-16 string with its terminator; returns its offset.
  uint32_t string(std::string_view text) {
    align(4);
    const size_t at = size();
    std::u16string wide;
    wide.reserve(text.size());
    for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    put<uint32_t>(static_cast<uint32_t>(wide.size() * 2));
    bytes(wide.data(), wide.size() * 2);
    put<uint16_t>(0);
    return static_cast<uint32_t>(at);
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

struct Location {
  uint32_t size = 0;
  uint32_t rva = 0;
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

const MapsEntry* MappingOf(const std::vector<MapsEntry>& maps, uint64_t address) {
  for (const MapsEntry& entry : maps) {
    if (address >= entry.start && address < entry.end) return &entry;
  }
  return nullptr;
}

// Finds the GNU build ID in |notes|, a run of ELF notes.
bool BuildIdInNotes(const uint8_t* notes, size_t size, std::vector<uint8_t>* id) {
  size_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= size) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes + at, sizeof header);
    at += sizeof header;
    const size_t nameSize = (header.n_namesz + 3u) & ~size_t{3};
    const size_t descSize = (header.n_descsz + 3u) & ~size_t{3};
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

// The build ID of the module whose ELF header |header| lies at |base| in |memory|.
bool BuildIdFromMemory(const Elf64_Ehdr& header, uint64_t base, MinidumpMemory& memory,
                       std::vector<uint8_t>* id) {
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256) {
    return false;
  }
  std::vector<Elf64_Phdr> phdrs(header.e_phnum);
  const size_t phdrBytes = phdrs.size() * sizeof(Elf64_Phdr);
  if (memory.read(base + header.e_phoff, phdrs.data(), phdrBytes) != phdrBytes) return false;
  uint64_t lowest = UINT64_MAX;
  for (const Elf64_Phdr& phdr : phdrs) {
    if (phdr.p_type == PT_LOAD) lowest = std::min(lowest, phdr.p_vaddr & ~uint64_t{0xfff});
  }
  if (lowest == UINT64_MAX) return false;
  const uint64_t bias = base - lowest;
  for (const Elf64_Phdr& phdr : phdrs) {
    if (phdr.p_type != PT_NOTE || phdr.p_memsz == 0 || phdr.p_memsz > 65536) continue;
    std::vector<uint8_t> notes(phdr.p_memsz);
    if (memory.read(bias + phdr.p_vaddr, notes.data(), notes.size()) != notes.size()) continue;
    if (BuildIdInNotes(notes.data(), notes.size(), id)) return true;
  }
  return false;
}

// An identifier for a module without a build ID, as the common readers make it: the first
// page of its code folded into 16 bytes.
std::vector<uint8_t> IdentifierFromCode(const std::vector<MapsEntry>& maps, const MapsEntry& first,
                                        MinidumpMemory& memory) {
  std::vector<uint8_t> id(16, 0);
  uint8_t page[4096];
  for (const MapsEntry& entry : maps) {
    if (entry.path != first.path || entry.inode != first.inode || !entry.executable) continue;
    const size_t got = memory.read(entry.start, page, sizeof page);
    for (size_t i = 0; i < got; ++i) id[i % 16] ^= page[i];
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
  put32(0x30, kContextFlags);
  if (!thread.haveRegisters) return;
  const user_regs_struct& r = thread.regs;
  put32(0x34, thread.fpregs.mxcsr);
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
  static_assert(sizeof(user_fpregs_struct) == 512, "FXSAVE area");
  std::memcpy(context + 0x100, &thread.fpregs, sizeof thread.fpregs);
}

// Copies [start, end) of |memory| into the dump; the block's size is what could be read.
MemoryBlock PutMemory(Out* out, MinidumpMemory& memory, uint64_t start, uint64_t end) {
  MemoryBlock block;
  block.start = start;
  out->align(16);
  const size_t at = out->reserve(end - start);
  std::string buffer(end - start, '\0');
  const size_t got = memory.read(start, &buffer[0], buffer.size());
  out->patchBytes(at, buffer.data(), got);
  block.where = {static_cast<uint32_t>(got), static_cast<uint32_t>(at)};
  return block;
}

// The stack of |thread|: from its stack pointer less the red zone to the end of its mapping,
// at most kMinidumpMaxStack bytes.
MemoryBlock PutStack(Out* out, MinidumpMemory& memory, const std::vector<MapsEntry>& maps,
                     const MinidumpThread& thread) {
  const uint64_t sp = thread.regs.rsp;
  const MapsEntry* mapping = thread.haveRegisters ? MappingOf(maps, sp) : nullptr;
  if (mapping == nullptr || !mapping->readable) {
    MemoryBlock none;
    none.start = sp;
    return none;
  }
  const uint64_t start = std::max(mapping->start, sp - std::min(sp, kMinidumpRedZone));
  const uint64_t end = std::min(mapping->end, start + kMinidumpMaxStack);
  return PutMemory(out, memory, start, end);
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

// The thread list with every context and stack; the stacks also go to |blocks|, and the
// faulting thread's context to |faultContext|.
Location PutThreadList(Out* out, const MinidumpInputs& inputs, const std::vector<MapsEntry>& maps,
                       MinidumpMemory& memory, std::vector<MemoryBlock>* blocks,
                       Location* faultContext) {
  std::vector<Location> contexts;
  std::vector<MemoryBlock> stacks;
  for (const MinidumpThread& thread : inputs.threads) {
    out->align(16);
    const size_t at = out->reserve(kContextSize);
    uint8_t context[kContextSize];
    PutThreadContext(thread, context);
    out->patchBytes(at, context, kContextSize);
    contexts.push_back({static_cast<uint32_t>(kContextSize), static_cast<uint32_t>(at)});
    if (thread.tid == inputs.fault.tid) *faultContext = contexts.back();
    stacks.push_back(PutStack(out, memory, maps, thread));
    if (stacks.back().where.size > 0) blocks->push_back(stacks.back());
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
    out->put<uint64_t>(stacks[i].start);
    PutLocation(out, stacks[i].where);
    PutLocation(out, contexts[i]);
  }
  return {static_cast<uint32_t>(out->size() - at), static_cast<uint32_t>(at)};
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

Location PutMemoryList(Out* out, const std::vector<MemoryBlock>& blocks) {
  out->align(8);
  const size_t at = out->size();
  out->put<uint32_t>(static_cast<uint32_t>(blocks.size()));
  for (const MemoryBlock& block : blocks) {
    out->put<uint64_t>(block.start);
    PutLocation(out, block.where);
  }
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

std::vector<MinidumpModule> MinidumpModules(std::string_view mapsText, MinidumpMemory& memory) {
  const std::vector<MapsEntry> maps = ParseMapsEntries(mapsText);
  std::vector<MinidumpModule> modules;
  std::vector<const MapsEntry*> firsts;
  for (const MapsEntry& entry : maps) {
    if (entry.path.empty() || entry.path[0] != '/') continue;
    // A later mapping of a module's file makes the module span it.
    bool extended = false;
    for (size_t i = modules.size(); i-- > 0;) {
      if (entry.offset != 0 && modules[i].path == entry.path && firsts[i]->inode == entry.inode) {
        modules[i].end = std::max(modules[i].end, entry.end);
        extended = true;
        break;
      }
    }
    if (extended || entry.offset != 0 || !entry.readable) continue;
    Elf64_Ehdr header;
    if (memory.read(entry.start, &header, sizeof header) != sizeof header ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
      continue;
    }
    MinidumpModule module;
    module.base = entry.start;
    module.end = entry.end;
    module.path = entry.path;
    if (!BuildIdFromMemory(header, entry.start, memory, &module.buildId)) {
      module.buildId = IdentifierFromCode(maps, entry, memory);
    }
    modules.push_back(std::move(module));
    firsts.push_back(&entry);
  }
  return modules;
}

std::string BuildMinidump(const MinidumpInputs& inputs, MinidumpMemory& memory) {
  const std::vector<MapsEntry> maps = ParseMapsEntries(inputs.maps);
  Out out;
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
  std::vector<MemoryBlock> blocks;
  Location faultContext;
  directory.push_back(
      {kThreadListStream, PutThreadList(&out, inputs, maps, memory, &blocks, &faultContext)});
  // The code around the faulting instruction, within its mapping.
  for (const MinidumpThread& thread : inputs.threads) {
    if (thread.tid != inputs.fault.tid || !thread.haveRegisters) continue;
    const uint64_t ip = thread.regs.rip;
    const MapsEntry* mapping = MappingOf(maps, ip);
    if (mapping == nullptr || !mapping->readable) break;
    const uint64_t half = kMinidumpCodeAround / 2;
    const uint64_t start = std::max(mapping->start, ip - std::min(ip, half));
    const uint64_t end = std::min(mapping->end, start + kMinidumpCodeAround);
    const MemoryBlock code = PutMemory(&out, memory, start, end);
    if (code.where.size > 0) blocks.push_back(code);
    break;
  }
  directory.push_back(
      {kModuleListStream, PutModuleList(&out, MinidumpModules(inputs.maps, memory))});
  directory.push_back({kExceptionStream, PutException(&out, inputs.fault, faultContext)});
  directory.push_back({kMemoryListStream, PutMemoryList(&out, blocks)});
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
  for (size_t i = 0; i < directory.size(); ++i) {
    out.patch<uint32_t>(directoryAt + i * 12, directory[i].type);
    out.patch<uint32_t>(directoryAt + i * 12 + 4, directory[i].where.size);
    out.patch<uint32_t>(directoryAt + i * 12 + 8, directory[i].where.rva);
  }
  return out.take();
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
