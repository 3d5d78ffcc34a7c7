/*
 * Builds the text of a crash log for a stopped x86-64 Linux process: registers, stack, libraries
 * and the memory that registers and stack words point to. WriteCrashlog gathers the inputs from
 * /proc and ptrace, then FormatCrashlog composes the whole text in a string before handing it to
 * the caller's buffer. The formatter carries state from step to step: the registers and the stack
 * dump offer values as addresses, the readable ones become merged windows, and the memory dumps
 * print those windows. The dumps therefore have to come last, after the stack has been walked.
 */
#include "crash/crashlog.h"

#include <sys/ptrace.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

CrashlogBuffer::CrashlogBuffer() : capacity_(1024), length_(0), data_(new uint8_t[1024]) {}

// The bytes must not lie inside this buffer, because growing releases the old array before they
// are copied. A count of 0 never grows the buffer and may come with a null pointer.
void CrashlogBuffer::append(const void* bytes, size_t count) {
  if (length_ + count > capacity_) {
    // Since length_ never exceeds capacity_, adding three times the count leaves room for these
    // bytes and at least twice as many after them.
    size_t capacity = capacity_ + 3 * count;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    std::memcpy(grown.get(), data_.get(), length_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  if (count > 0) std::memcpy(data_.get() + length_, bytes, count);
  length_ += count;
}

void CrashlogBuffer::append(const char* text) { append(text, std::strlen(text)); }

// With 1024 bytes free and 2000 to append, 1024 fill the array and 976 remain. A third rounded up
// is 326, so the capacity becomes 1024 + 978 = 2002; the last 650 bytes then fit in the 652 still
// free, and 2 stay unused.
void CrashlogBuffer::appendFitted(const void* bytes, size_t count) {
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  const size_t free = capacity_ - length_;
  if (count > free) {
    append(data, free);
    data += free;
    count -= free;
    // Rounding up matters: the growth leaves 2 * third bytes free, which must cover the count -
    // third bytes of the last append, or that one would grow the buffer again.
    const size_t third = (count + 2) / 3;
    append(data, third);
    data += third;
    count -= third;
  }
  append(data, count);
}

namespace crashlog {

// Here digits is a minimum, so larger values are not cut: 0x1F with 4 digits gives 001F, while
// 0x12345 gives 12345. It must not exceed 16, or the shift for the padding would reach the full 64
// bits, which is undefined. The test needed < 16 guards the counting loop in the same way.
void Line::hex(uint64_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  int needed = 1;
  while (needed < 16 && (value >> (4 * needed)) != 0) ++needed;
  if (needed < digits) needed = digits;
  for (int i = needed - 1; i >= 0; --i) put(kDigits[(value >> (4 * i)) & 0xF]);
}

// A count of 0 writes just the space and the newline, and bytes may then be null.
void Line::characters(const uint8_t* bytes, size_t count) {
  put(' ');
  for (size_t i = 0; i < count; ++i) {
    put(bytes[i] >= 32 && bytes[i] <= 126 ? static_cast<char>(bytes[i]) : '.');
  }
  put('\n');
}

}  // namespace crashlog

namespace {

constexpr uint64_t kStackDumpBytes = 8192;
// Rows of 16 bytes, so 512 of them cover kStackDumpBytes. Change the two together, because offer()
// relies on that span to skip addresses the stack dump covers.
constexpr int kStackDumpRows = 512;
constexpr uint64_t kCodeHalfWidth = 16;
constexpr uint64_t kDataHalfWidth = 1024;
constexpr uint64_t kPageMask = 0xFFF;
constexpr uint64_t kMaxAddress = ~uint64_t{0};

// RegisterText reads this struct at fixed byte offsets, the last load ending at byte 416, so a
// different layout must stop the build.
static_assert(sizeof(user_fpregs_struct) == 512, "FXSAVE area expected");

// asprintf allocates with malloc, so its text has to go back through free, not delete.
struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

// Little-endian load from the FXSAVE area, whose offsets the hardware fixes.
uint64_t FxsaveBytes(const user_fpregs_struct& fpregs, size_t offset, size_t count) {
  // Starting from zero makes loads shorter than 8 bytes zero-extended; count must not exceed 8.
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&fpregs) + offset, count);
  return value;
}

// The register text, or null when it cannot be allocated. Every placeholder takes one value.
std::unique_ptr<char, FreeDeleter> RegisterText(const CrashlogInputs& inputs, int signal) {
  using UL = unsigned long;
  const user_regs_struct& r = inputs.regs;
  const user_fpregs_struct& f = inputs.fpregs;
  const char* path = inputs.executablePath.empty() ? "ruvex" : inputs.executablePath.c_str();
  unsigned exponent[8];
  UL significand[8];
  // Each x87 register takes a 16-byte slot from offset 32: 8 bytes of significand, then 2 of sign
  // and exponent. For st(1) these are at offsets 48 and 56.
  for (int i = 0; i < 8; ++i) {
    significand[i] = FxsaveBytes(f, 32 + 16 * i, 8);
    exponent[i] = static_cast<unsigned>(FxsaveBytes(f, 32 + 16 * i + 8, 2));
  }
  UL xmmHigh[16];
  UL xmmLow[16];
  // The XMM registers follow from offset 160, 16 bytes each with the low half first. The text
  // prints the high half first, so that each reads as one 128-bit number.
  for (int n = 0; n < 16; ++n) {
    xmmLow[n] = FxsaveBytes(f, 160 + 16 * n, 8);
    xmmHigh[n] = FxsaveBytes(f, 160 + 16 * n + 8, 8);
  }
  const unsigned statusWord = static_cast<unsigned>(FxsaveBytes(f, 2, 2));
  const unsigned controlWord = static_cast<unsigned>(FxsaveBytes(f, 0, 2));
  char* text = nullptr;
  // The arguments must follow the placeholders in order and in type; the UL casts make the
  // register fields match %lX. RIP is passed twice, once for the header line and once for the
  // register table.
  int length =
      asprintf(&text,
               "linux x86_64\n"
               "%s got signal %d at address %012lX\n"
               "\n"
               "Registers:\n"
               "RAX=%016lX   RBX=%016lX   RCX=%016lX\n"
               "RDX=%016lX   RSI=%016lX   RDI=%016lX\n"
               " R8=%016lX    R9=%016lX   R10=%016lX\n"
               "R11=%016lX   R12=%016lX   R13=%016lX\n"
               "R14=%016lX   R15=%016lX   RBP=%016lX\n"
               "RSP=%016lX   RIP=%016lX FLAGS=%08X\n"
               "FPU stack:\n"
               "st(0)=%04X%016lX st(1)=%04X%016lX st(2)=%04X%016lX\n"
               "st(3)=%04X%016lX st(4)=%04X%016lX st(5)=%04X%016lX\n"
               "st(6)=%04X%016lX st(7)=%04X%016lX SW=%04X CW=%04X\n"
               " XMM0=%016lX%016lX  XMM1=%016lX%016lX\n"
               " XMM2=%016lX%016lX  XMM3=%016lX%016lX\n"
               " XMM4=%016lX%016lX  XMM5=%016lX%016lX\n"
               " XMM6=%016lX%016lX  XMM7=%016lX%016lX\n"
               " XMM8=%016lX%016lX  XMM9=%016lX%016lX\n"
               "XMM10=%016lX%016lX XMM11=%016lX%016lX\n"
               "XMM12=%016lX%016lX XMM13=%016lX%016lX\n"
               "XMM14=%016lX%016lX XMM15=%016lX%016lX\n"
               "\n"
               "Stack dump:\n",
               path, signal, UL(r.rip),                                                    //
               UL(r.rax), UL(r.rbx), UL(r.rcx), UL(r.rdx), UL(r.rsi), UL(r.rdi),           //
               UL(r.r8), UL(r.r9), UL(r.r10), UL(r.r11), UL(r.r12), UL(r.r13),             //
               UL(r.r14), UL(r.r15), UL(r.rbp), UL(r.rsp), UL(r.rip),                      //
               static_cast<unsigned>(r.eflags & 0xFFFFFFFFu),                              //
               exponent[0], significand[0], exponent[1], significand[1],                   //
               exponent[2], significand[2], exponent[3], significand[3],                   //
               exponent[4], significand[4], exponent[5], significand[5],                   //
               exponent[6], significand[6], exponent[7], significand[7],                   //
               statusWord, controlWord,                                                    //
               xmmHigh[0], xmmLow[0], xmmHigh[1], xmmLow[1], xmmHigh[2], xmmLow[2],        //
               xmmHigh[3], xmmLow[3], xmmHigh[4], xmmLow[4], xmmHigh[5], xmmLow[5],        //
               xmmHigh[6], xmmLow[6], xmmHigh[7], xmmLow[7], xmmHigh[8], xmmLow[8],        //
               xmmHigh[9], xmmLow[9], xmmHigh[10], xmmLow[10], xmmHigh[11], xmmLow[11],    //
               xmmHigh[12], xmmLow[12], xmmHigh[13], xmmLow[13], xmmHigh[14], xmmLow[14],  //
               xmmHigh[15], xmmLow[15]);
  // After a failure the contents of text are undefined, so the pointer must be neither used nor
  // freed.
  if (length < 0) return nullptr;
  return std::unique_ptr<char, FreeDeleter>(text);
}

// The dump windows, ascending by start, no two overlapping or touching.
class DumpWindows {
 public:
  // As the windows are disjoint and ascending, their ends ascend too, which the binary search by
  // end needs. With 100-200 and 300-400 stored, adding 150-300 takes in both and leaves the single
  // window 100-400.
  void add(uint64_t start, uint64_t end) {
    // The windows ending before |start| stay apart; the first one after them may join.
    auto first = std::lower_bound(
        windows_.begin(), windows_.end(), start,
        [](const AddressRange& window, uint64_t value) { return window.end < value; });
    auto last = first;
    while (last != windows_.end() && last->start <= end) {
      if (last->start < start) start = last->start;
      if (last->end > end) end = last->end;
      ++last;
    }
    // Erasing invalidates the iterators, so the insert uses the position erase returns. When
    // nothing joins, the range is empty and the new window simply goes in at its sorted place.
    first = windows_.erase(first, last);
    windows_.insert(first, AddressRange{start, end});
  }
  const std::vector<AddressRange>& list() const { return windows_; }

 private:
  std::vector<AddressRange> windows_;
};

class CrashlogFormatter {
 public:
  CrashlogFormatter(const CrashlogInputs& inputs, MemoryReader* memory)
      : inputs_(inputs), memory_(memory), rsp_(inputs.regs.rsp) {}

  // RSP's own value is in the list, but offer() drops it, as it lies at the start of the stack
  // dump.
  void offerRegisters() {
    const user_regs_struct& r = inputs_.regs;
    const uint64_t values[] = {r.rax, r.rbx, r.rcx, r.rdx, r.rsi, r.rdi, r.r8,  r.r9, r.r10,
                               r.r11, r.r12, r.r13, r.r14, r.r15, r.rbp, r.rsp, r.rip};
    for (uint64_t value : values) offer(value);
  }
  void writeStackDump(std::string* out);
  void writeLibraries(std::string* out) const;
  void writeMemoryDumps(std::string* out);

 private:
  void offer(uint64_t value);
  // A stack word counts only when the word 4 bytes on can be read too.
  bool readStackWord(uint64_t address, uint64_t* value);
  // The marker ('>' on the frame-pointer chain, which then moves on to |value|), the value and
  // its offer as a dump window.
  void writeStackWord(uint64_t address, uint64_t value, uint64_t* chain);
  // Writes the row of two stack words at |address|; true when both were readable, so that the
  // dump goes on.
  bool writeStackRow(uint64_t address, uint64_t* chain, std::string* out);
  void writeWindow(const AddressRange& window, std::string* out);
  // Writes the row of four 4-byte words at |address|; true when all four were readable, so
  // that the window's dump goes on.
  bool writeDumpRow(uint64_t address, std::string* out);

  // Held by reference, so the inputs must outlive the formatter.
  const CrashlogInputs& inputs_;
  MemoryReader* memory_;
  const uint64_t rsp_;
  DumpWindows windows_;
  // Shared by all rows; each row writer ends with appendTo, which empties it for the next.
  crashlog::Line line_;
};

// Testing value >= rsp_ first keeps the unsigned subtraction from wrapping. With RSP at 0x7000,
// the value 0x8FFF is dropped and 0x9000 is considered.
void CrashlogFormatter::offer(uint64_t value) {
  // The stack dump already shows these bytes.
  if (value >= rsp_ && value - rsp_ < kStackDumpBytes) return;
  uint64_t word;
  // A probe for readability whose word is discarded; values that are plain numbers rather than
  // addresses mostly end here.
  if (!memory_->readWord(value & ~uint64_t{3}, &word)) return;
  const uint64_t half = inputs_.maps.isCode(value) ? kCodeHalfWidth : kDataHalfWidth;
  // Clamped at both ends of the address space so that the window never wraps.
  const uint64_t start = value >= half ? value - half : 0;
  // For a data address of 0x100 the start is clamped to 0 and the end is 0x500.
  const uint64_t end = value <= kMaxAddress - half ? value + half : kMaxAddress;
  windows_.add(start, end);
}

// Walks upwards from RSP, rounded down to a multiple of 4, and stops after 512 rows or at the
// first incomplete one. The chain is matched by exact address, so a saved frame pointer that leads
// below the current word, or between two words, marks nothing further.
void CrashlogFormatter::writeStackDump(std::string* out) {
  uint64_t address = rsp_ & ~uint64_t{3};
  uint64_t chain = inputs_.regs.rbp;
  for (int row = 0; row < kStackDumpRows; ++row, address += 16) {
    if (!writeStackRow(address, &chain, out)) break;
  }
}

bool CrashlogFormatter::readStackWord(uint64_t address, uint64_t* value) {
  uint64_t unused;
  // On false, value may be unset, so callers must test the result before using it.
  return memory_->readWord(address + 4, &unused) && memory_->readWord(address, value);
}

void CrashlogFormatter::writeStackWord(uint64_t address, uint64_t value, uint64_t* chain) {
  if (address == *chain) {
    line_.put('>');
    *chain = value;  // the saved frame pointer of the next frame
  } else {
    line_.put(' ');
  }
  line_.hex(value, 16);
  line_.put(' ');
  // This is how stack contents reach the memory dumps: each printed word becomes a candidate
  // address.
  offer(value);
}

bool CrashlogFormatter::writeStackRow(uint64_t address, uint64_t* chain, std::string* out) {
  uint8_t bytes[16];
  size_t count = 0;
  uint64_t value;
  if (readStackWord(address, &value)) {
    line_.hex(address, 12);
    line_.put(' ');
    writeStackWord(address, value, chain);
    std::memcpy(bytes, &value, 8);
    count = 8;
    if (readStackWord(address + 8, &value)) {
      writeStackWord(address + 8, value, chain);
      std::memcpy(bytes + 8, &value, 8);
      count = 16;
    } else {
      line_.put("          \n");  // in place of the second word
    }
  }
  // Just the first count bytes are initialised: 0, 8 or 16. With 0 the row is an empty character
  // column that closes the dump.
  line_.characters(bytes, count);
  line_.appendTo(out);
  return count == 16;
}

void CrashlogFormatter::writeLibraries(std::string* out) const {
  out->append("\nUsed Libraries:\n\n");
  for (const std::string& line : inputs_.maps.libraryLines()) out->append(line);
}

void CrashlogFormatter::writeMemoryDumps(std::string* out) {
  // No newline here, because writeWindow starts each window with one; the first ends this heading,
  // the later ones separate the windows.
  out->append("\nMemory dumps:");
  for (const AddressRange& window : windows_.list()) writeWindow(window, out);
}

void CrashlogFormatter::writeWindow(const AddressRange& window, std::string* out) {
  out->push_back('\n');
  uint64_t address = window.start;
  uint64_t word;
  // A window reaches back from its address and may start in an unreadable page. The dump then
  // starts at the next page: from 0x1FF0, (0x1FF0 | 0xFFF) + 1 gives 0x2000. In the topmost page
  // that sum would wrap to 0, hence the return.
  if (!memory_->readWord(address, &word)) {
    if ((address | kPageMask) == kMaxAddress) return;
    address = (address | kPageMask) + 1;
  }
  while (address < window.end) {
    // The second test stops before address += 16 could wrap and start again at the bottom of
    // memory.
    if (!writeDumpRow(address, out) || address > kMaxAddress - 16) break;
    address += 16;
  }
}

bool CrashlogFormatter::writeDumpRow(uint64_t address, std::string* out) {
  // Each 4-byte word is read with an 8-byte read at its address; the row shows the first 4.
  uint64_t words[4];
  bool readable[4] = {};
  readable[0] = memory_->readWord(address, &words[0]);
  if (!readable[0]) {
    line_.characters(nullptr, 0);
    line_.appendTo(out);
    return false;
  }
  for (int i = 1; i < 4; ++i) {
    readable[i] = memory_->readWord(address + uint64_t{4} * i, &words[i]);
  }

  uint8_t bytes[16];
  size_t count = 0;
  line_.hex(address, 12);
  line_.put("  ");
  for (int i = 0; i < 4; ++i) {
    if (!readable[i]) {
      line_.put("             \n");  // in place of the word
      continue;
    }
    // Bytes are packed without gaps: if the second word is unreadable, the third word's bytes go
    // to positions 4 to 7, and the character column shows 12 characters.
    std::memcpy(bytes + count, &words[i], 4);
    for (size_t b = count; b < count + 4; ++b) {
      line_.hex(bytes[b], 2);
      line_.put(' ');
    }
    line_.put(' ');
    count += 4;
  }
  line_.characters(bytes, count);
  line_.appendTo(out);
  return count == 16;
}

}  // namespace

void ReadCrashlogInputs(pid_t pid, CrashlogInputs* inputs) {
  ReadProcMaps(pid, &inputs->maps);

  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/exe", static_cast<int>(pid));
  std::vector<char> target(4096);
  ssize_t length = readlink(path, target.data(), target.size() - 1);
  // readlink adds no terminating NUL and returns -1 on failure, so the length decides what is
  // copied, and a failure gives an empty path.
  inputs->executablePath.assign(target.data(), length > 0 ? static_cast<size_t>(length) : 0);

  // Zeroed first, so that a block the kernel does not give shows zeros.
  inputs->regs = user_regs_struct{};
  inputs->fpregs = user_fpregs_struct{};
  ptrace(PTRACE_GETREGS, pid, nullptr, &inputs->regs);
  ptrace(PTRACE_GETFPREGS, pid, nullptr, &inputs->fpregs);
}

size_t FormatCrashlog(const CrashlogInputs& inputs, int signal, MemoryReader* memory,
                      CrashlogBuffer* buffer) {
  CrashlogFormatter formatter(inputs, memory);
  formatter.offerRegisters();
  // Made before anything reaches the buffer, so a failure can return with the buffer untouched.
  std::unique_ptr<char, FreeDeleter> registers = RegisterText(inputs, signal);
  if (!registers) return 0;
  std::string text(registers.get());
  registers.reset();
  // This must run before writeMemoryDumps, since it adds the windows for the stack's values.
  formatter.writeStackDump(&text);
  formatter.writeLibraries(&text);
  formatter.writeMemoryDumps(&text);
  // Handed over whole, the log would leave the buffer with twice its size unused.
  buffer->appendFitted(text.data(), text.size());
  return buffer->length();
}

size_t WriteCrashlog(pid_t pid, CrashlogBuffer* buffer, int signal,
                     const user_regs_struct* firstFault) {
  CrashlogInputs inputs;
  ReadCrashlogInputs(pid, &inputs);
  // Replaces the general registers before formatting, so the stack dump, frame chain and windows
  // follow the first fault too. The FPU and XMM values remain those just read from the thread.
  if (firstFault != nullptr) inputs.regs = *firstFault;
  PageCacheMemoryReader memory(pid);
  const size_t length = FormatCrashlog(inputs, signal, &memory, buffer);
  // A length of 0 can mean nothing else, as a completed log has at least its headings.
  if (length == 0) std::fputs("WriteCrashlog: No register text\n", stderr);
  return length;
}
