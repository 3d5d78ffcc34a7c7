/*
 * Copies the threads, modules, memory blocks and thread names out of a minidump's bytes.
 * ParseMinidump stores the bytes in the result, reads the stream directory from there, then hands
 * each stream of a known type to the function for its list. These read through Reader, which
 * refuses to go past the end, so a bad count or offset ends the parse with false.
 */
#include "testing/minidump_file.h"

#include <cstring>

namespace {

class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  // Subtracting from the size, rather than adding to |at|, keeps huge values from wrapping round:
  // of 100 bytes, 8 at offset 96 do not fit, since only 4 are left.
  bool fits(uint64_t at, uint64_t size) const {
    return at <= bytes_.size() && size <= bytes_.size() - at;
  }
  template <typename T>
  bool get(uint64_t at, T* value) const {
    if (!fits(at, sizeof(T))) return false;
    // Copied bytewise because a value in the file need not be aligned for T.
    std::memcpy(value, bytes_.data() + at, sizeof(T));
    return true;
  }
  bool range(uint64_t at, uint64_t size, std::string* out) const {
    if (!fits(at, size)) return false;
    out->assign(bytes_, at, size);
    return true;
  }
  // A length-prefixed UTF-16 string.
  bool string(uint64_t at, std::u16string* out) const {
    uint32_t length = 0;
    // The prefix counts bytes, not UTF-16 units, so it must be even: 6 gives three units.
    if (!get(at, &length) || length % 2 != 0 || !fits(at + 4, length)) return false;
    out->resize(length / 2);
    std::memcpy(&(*out)[0], bytes_.data() + at + 4, length);
    return true;
  }

 private:
  // Not a copy: the string must outlive the Reader.
  const std::string& bytes_;
};

constexpr uint32_t kThreadList = 3;
constexpr uint32_t kModuleList = 4;
constexpr uint32_t kMemoryList = 5;
constexpr uint32_t kThreadNames = 24;

bool Threads(const Reader& in, const ParsedMinidump::Stream& stream, ParsedMinidump* dump) {
  uint32_t count = 0;
  if (!in.get(stream.rva, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries of 48 bytes follow the 4-byte count, so with rva 100 entry 1 starts at 152. The
    // index is widened first so that the product cannot wrap.
    const uint64_t at = stream.rva + 4 + uint64_t{i} * 48;
    ParsedMinidump::Thread thread;
    uint32_t stackSize = 0, stackRva = 0, contextRva = 0;
    // The entry only locates the stack and the register context, which lie elsewhere in the file;
    // flags, rsp and rip sit at fixed offsets in an x86-64 context.
    if (!in.get(at, &thread.tid) || !in.get(at + 24, &thread.stackStart) ||
        !in.get(at + 32, &stackSize) || !in.get(at + 36, &stackRva) ||
        !in.get(at + 44, &contextRva) || !in.range(stackRva, stackSize, &thread.stack) ||
        !in.get(contextRva + 0x30, &thread.contextFlags) ||
        !in.get(contextRva + 0x98, &thread.rsp) || !in.get(contextRva + 0xf8, &thread.rip)) {
      return false;
    }
    dump->threads.push_back(thread);
  }
  return true;
}

bool Modules(const Reader& in, const ParsedMinidump::Stream& stream, ParsedMinidump* dump) {
  uint32_t count = 0;
  if (!in.get(stream.rva, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = stream.rva + 4 + uint64_t{i} * 108;
    ParsedMinidump::Module module;
    uint32_t nameRva = 0, cvSize = 0, cvRva = 0;
    if (!in.get(at, &module.base) || !in.get(at + 8, &module.size) || !in.get(at + 20, &nameRva) ||
        !in.get(at + 76, &cvSize) || !in.get(at + 80, &cvRva) ||
        !in.string(nameRva, &module.name) || !in.range(cvRva, cvSize, &module.cvRecord)) {
      return false;
    }
    dump->modules.push_back(module);
  }
  return true;
}

bool Memory(const Reader& in, const ParsedMinidump::Stream& stream, ParsedMinidump* dump) {
  uint32_t count = 0;
  if (!in.get(stream.rva, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = stream.rva + 4 + uint64_t{i} * 16;
    ParsedMinidump::Block block;
    uint32_t size = 0, rva = 0;
    if (!in.get(at, &block.start) || !in.get(at + 8, &size) || !in.get(at + 12, &rva) ||
        !in.range(rva, size, &block.bytes)) {
      return false;
    }
    dump->memory.push_back(block);
  }
  return true;
}

bool Names(const Reader& in, const ParsedMinidump::Stream& stream, ParsedMinidump* dump) {
  uint32_t count = 0;
  if (!in.get(stream.rva, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = stream.rva + 4 + uint64_t{i} * 12;
    uint32_t tid = 0;
    uint64_t rva = 0;
    std::u16string name;
    // The name's offset is 8 bytes wide here, not 4 as in the other lists.
    if (!in.get(at, &tid) || !in.get(at + 4, &rva) || !in.string(rva, &name)) return false;
    // A thread id listed twice keeps the later name.
    dump->threadNames[tid] = name;
  }
  return true;
}

}  // namespace

bool ParseMinidump(const std::string& bytes, ParsedMinidump* dump, std::string* why) {
  *dump = ParsedMinidump();
  dump->raw = bytes;
  const Reader in(dump->raw);
  uint32_t signature = 0, count = 0, directory = 0;
  if (!in.get(0, &signature) || signature != 0x504d444d || !in.get(8, &count) ||
      !in.get(12, &directory)) {
    *why = "no minidump header";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    ParsedMinidump::Stream stream;
    const uint64_t at = directory + uint64_t{i} * 12;
    if (!in.get(at, &stream.type) || !in.get(at + 4, &stream.size) ||
        !in.get(at + 8, &stream.rva) || !in.fits(stream.rva, stream.size)) {
      *why = "stream " + std::to_string(i) + " lies outside the file";
      return false;
    }
    dump->streams.push_back(stream);
  }
  // Starts once the whole directory has been checked. A stream of another type is no error and
  // stays in |streams| alone; on failure |dump| keeps what was read so far.
  for (const ParsedMinidump::Stream& stream : dump->streams) {
    bool ok = true;
    if (stream.type == kThreadList) ok = Threads(in, stream, dump);
    if (stream.type == kModuleList) ok = Modules(in, stream, dump);
    if (stream.type == kMemoryList) ok = Memory(in, stream, dump);
    if (stream.type == kThreadNames) ok = Names(in, stream, dump);
    if (!ok) {
      *why = "stream of type " + std::to_string(stream.type) + " points outside the file";
      return false;
    }
  }
  return true;
}

std::string ModuleIdentifier(const ParsedMinidump::Module& module) {
  // The signature is stored as a little-endian number, hence the reversed letters.
  if (module.cvRecord.size() < 4 || module.cvRecord.compare(0, 4, "LEpB") != 0) return "";
  return module.cvRecord.substr(4);
}
