/*
 * Checks the text and buffer growth of the crash log writer, first on made-up memory and registers
 * and then on real child processes. The formatter tests fill a fake memory, a register set and a
 * parsed memory map, format them into a buffer, and cut the resulting text at its headers into
 * stack rows, libraries and windows. The traced tests run the whole path on a child and compare
 * its log with one built by reading word by word through ptrace. Fixture state is shared within a
 * test, so a test edits registers or memory before it formats.
 */
#include "crash/crashlog.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crash/memory_reader.h"
#include "crash/proc_maps.h"
#include "gtest/gtest.h"
#include "testing/traced_child.h"

namespace {

using testing_support::ChildMemory;
using testing_support::kPage;
using testing_support::StoppedChild;

// Readable memory for the formatter: byte ranges with known contents. A word reads only when
// all 8 of its bytes lie in mapped ranges, as PTRACE_PEEKDATA behaves.
class FakeMemory : public MemoryReader {
 public:
  // Bytes of a fresh range follow the address, so every row shows different text.
  void map(uint64_t start, uint64_t size) {
    // Mapping the same start again reuses the entry and refills it, which drops earlier stored
    // values. Ranges should not overlap, since a lookup considers just the one with the highest
    // start at or below the address.
    std::vector<uint8_t>& bytes = ranges_[start];
    bytes.resize(size);
    // Neighbouring bytes differ by 7, so a word made of fill bytes alone cannot have two zero
    // bytes at its top. It therefore never looks like an address below 2^48, and the fill in the
    // stack cannot cause windows that a test did not ask for.
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((start + i) * 7 + 1);
  }
  // Writes the value little-endian, lowest byte at the lowest address, as x86-64 keeps it. The
  // range must be mapped first. A failed ASSERT_NE returns from this helper alone; the calling
  // test goes on, marked as failed.
  void store(uint64_t address, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      uint8_t* byte = find(address + i);
      ASSERT_NE(byte, nullptr) << std::hex << address;
      *byte = static_cast<uint8_t>(value >> (8 * i));
    }
  }
  // Builds the word little-endian from single bytes, so a read may span two ranges that touch. On
  // failure *value is left untouched; the attempt is still counted.
  bool readWord(uint64_t address, uint64_t* value) override {
    ++reads_;
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) {
      const uint8_t* byte = find(address + i);
      if (byte == nullptr) return false;
      word |= uint64_t{*byte} << (8 * i);
    }
    *value = word;
    return true;
  }
  size_t reads() const { return reads_; }

 private:
  uint8_t* find(uint64_t address) {
    // upper_bound finds the first range that starts after the address, so the one before it is the
    // only candidate. If there is none before it, the address lies below every range.
    auto it = ranges_.upper_bound(address);
    if (it == ranges_.begin()) return nullptr;
    --it;
    // The subtraction cannot wrap, because the candidate starts at or below the address. The end
    // is exclusive: in a range of 0x1000 bytes offset 0xFFF is found and 0x1000 is not.
    if (address - it->first >= it->second.size()) return nullptr;
    return &it->second[address - it->first];
  }

  // Start address to contents; the vector's size is the length of the range.
  std::map<uint64_t, std::vector<uint8_t>> ranges_;
  size_t reads_ = 0;
};

// Copies by length, not up to a terminator, so zero bytes in the buffer survive into the
// comparison.
std::string Text(const CrashlogBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length());
}

// Formats into a fresh buffer. The formatter returns the buffer's total length, which here equals
// the length of the log because the buffer began empty.
std::string Format(const CrashlogInputs& inputs, MemoryReader* memory, int signal = 11) {
  CrashlogBuffer buffer;
  size_t length = FormatCrashlog(inputs, signal, memory, &buffer);
  EXPECT_EQ(length, buffer.length());
  return Text(buffer);
}

// Twelve digits are a minimum, not a limit: they cover 48 bits, and a larger value prints with all
// its digits.
std::string Hex12(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%012lX", static_cast<unsigned long>(value));
  return text;
}

std::string Hex16(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%016lX", static_cast<unsigned long>(value));
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The size test must come first; without it the subtraction would wrap for a text shorter than
  // the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The parts of a crash log, split at its three headers.
struct Sections {
  std::string head;       // up to and including "Stack dump:\n"
  std::string stack;      // the stack dump rows
  std::string libraries;  // after "Used Libraries:\n\n"
  std::string dumps;      // after "Memory dumps:"
};

// Cuts the log at the first occurrence of each header. The newline in front of the second and
// third header belongs to the header, so the part before it keeps just its own last newline. The
// checks are EXPECTs because ASSERT needs a function returning void; a missing header yields four
// empty parts.
Sections Split(const std::string& log) {
  Sections parts;
  size_t stack = log.find("Stack dump:\n");
  size_t libraries = log.find("\nUsed Libraries:\n\n");
  size_t dumps = log.find("\nMemory dumps:");
  EXPECT_NE(stack, std::string::npos);
  EXPECT_NE(libraries, std::string::npos);
  EXPECT_NE(dumps, std::string::npos);
  if (stack == std::string::npos || libraries == std::string::npos || dumps == std::string::npos) {
    return parts;
  }
  EXPECT_LT(stack, libraries);
  EXPECT_LT(libraries, dumps);
  stack += std::strlen("Stack dump:\n");
  parts.head = log.substr(0, stack);
  parts.stack = log.substr(stack, libraries - stack);
  libraries += std::strlen("\nUsed Libraries:\n\n");
  parts.libraries = log.substr(libraries, dumps - libraries);
  parts.dumps = log.substr(dumps + std::strlen("\nMemory dumps:"));
  return parts;
}

// One dumped window: its text and the rows that begin with an address.
struct Window {
  std::string text;
  std::vector<std::string> rows;  // each row's first line
};

// Every window's dump begins with a newline and ends with a row's newline, so windows are
// separated by an empty line.
std::vector<Window> Windows(const std::string& log) {
  std::string dumps = Split(log).dumps;
  std::vector<Window> windows;
  size_t at = 0;
  while (at < dumps.size()) {
    EXPECT_EQ(dumps[at], '\n');
    size_t end = dumps.find("\n\n", at + 1);
    end = end == std::string::npos ? dumps.size() : end + 1;
    Window window;
    window.text = dumps.substr(at + 1, end - at - 1);
    size_t line = 0;
    while (line < window.text.size()) {
      size_t next = window.text.find('\n', line);
      // A line that begins with a space is either the characters of a shortened row or a row with
      // no readable word. Neither starts with an address, so neither counts as a row.
      if (window.text[line] != ' ') window.rows.push_back(window.text.substr(line, next - line));
      line = next + 1;
    }
    windows.push_back(window);
    at = end;
  }
  return windows;
}

// A final newline does not add an empty last line, while an empty line in the middle is kept as an
// empty string. The row counts in the tests rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t next = text.find('\n', at);
    if (next == std::string::npos) next = text.size();
    lines.push_back(text.substr(at, next - at));
    at = next + 1;
  }
  return lines;
}

// A layout for formatter tests: a stack, a data area and a code area, each with unreadable
// memory around it, and all registers pointing nowhere.
class CrashlogFormatTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStack = 0x7FFD00000000;  // 3 pages
  static constexpr uint64_t kData = 0x560000010000;   // 4 pages, read-write
  static constexpr uint64_t kCode = 0x560000000000;   // 2 pages, r-xp

  // The map text repeats the three mapped ranges with their access rights. The two must agree,
  // because readability comes from the fake memory and the kind of memory from the map.
  void SetUp() override {
    memory_.map(kStack, 3 * kPage);
    memory_.map(kData, 4 * kPage);
    memory_.map(kCode, 2 * kPage);
    inputs_.executablePath = "/opt/ruvex/browser";
    inputs_.maps = ProcMaps::FromText(
        "560000000000-560000002000 r-xp 00000000 fe:00 42     /opt/ruvex/browser\n"
        "560000010000-560000014000 rw-p 00000000 00:00 0 \n"
        "7ffd00000000-7ffd00003000 rw-p 00000000 00:00 0      [stack]\n");
    // Leaves room for a full stack dump: 8192 bytes from offset 0x100 end at 0x2100, well inside
    // the 3 pages.
    inputs_.regs.rsp = kStack + 0x100;
  }

  // Formats the fixture as it stands at the moment of the call, so changes to registers, maps or
  // memory must come first.
  std::string format() { return Format(inputs_, &memory_); }

  FakeMemory memory_;
  CrashlogInputs inputs_;
};

TEST(CrashlogBuffer, StartsAt1024AndGrowsByThreeTimesTheAppend) {
  CrashlogBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 1024u);
  EXPECT_EQ(buffer.length(), 0u);

  std::string first(1000, 'a');
  buffer.append(first);
  EXPECT_EQ(buffer.capacity(), 1024u);
  buffer.append(std::string(24, 'b'));  // exactly full: no growth
  EXPECT_EQ(buffer.capacity(), 1024u);
  buffer.append('c');
  // A plain append that does not fit adds three times its own length, not just the missing bytes:
  // one character adds 3, and the ten that follow add 30.
  EXPECT_EQ(buffer.capacity(), 1024u + 3);
  buffer.append("0123456789");
  EXPECT_EQ(buffer.capacity(), 1027u + 30);
  // An empty append must accept a null pointer and leave the capacity alone, even when the length
  // is zero.
  buffer.append(nullptr, 0);
  EXPECT_EQ(buffer.capacity(), 1057u);
  EXPECT_EQ(Text(buffer), first + std::string(24, 'b') + "c0123456789");
}

// A fitted append grows by the missing bytes rounded up to a multiple of 3. With 1000 bytes held,
// 25 more lack 1 byte and add 3, giving 1027; 28 more lack 4 and add 6, giving 1030.
TEST(CrashlogBuffer, FittedAppendGrowsOnceByWhatIsMissing) {
  struct Case {
    const char* name;
    size_t before;    // bytes appended plainly first
    size_t count;     // bytes appended fitted
    size_t capacity;  // afterwards
  } cases[] = {
      {"nothing", 0, 0, 1024},
      {"fits exactly", 1000, 24, 1024},
      {"one byte missing", 1000, 25, 1027},
      {"two bytes missing", 1000, 26, 1027},
      {"three bytes missing", 1000, 27, 1027},
      {"four bytes missing", 1000, 28, 1030},
      {"full before", 1024, 5, 1030},
      {"long text into an empty buffer", 0, 10000, 10000},
      {"after a plain growth", 1030, 3085, 4117},  // 1024 + 3 * 1030 = 4114 before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashlogBuffer buffer;
    buffer.append(std::string(c.before, '-'));
    std::string text(c.count, '\0');
    // The pattern contains zero bytes once the text is long enough: at i = 73 the value is 512,
    // whose low byte is 0. A copy that stopped at a terminator would be noticed.
    for (size_t i = 0; i < c.count; ++i) text[i] = static_cast<char>(i * 7 + 1);
    buffer.appendFitted(text.data(), text.size());
    EXPECT_EQ(buffer.length(), c.before + c.count);
    EXPECT_EQ(buffer.capacity(), c.capacity);
    EXPECT_EQ(Text(buffer), std::string(c.before, '-') + text);
  }
}

TEST(CrashlogLine, DropsWhatPassesItsCapacityAndStartsEachRowEmpty) {
  crashlog::Line line;
  std::string expected;
  // Stops one short of the capacity, so that exactly one more character fits and the next call is
  // cut in its middle.
  for (size_t i = 0; i + 1 < crashlog::Line::kCapacity; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    line.put(c);
    expected += c;
  }
  line.hex(0xABCDEF, 8);  // only the first digit fits
  expected += '0';
  line.put("past the end");
  const uint8_t bytes[16] = {'x', 'y', 'z'};
  // With the line full, the separating space, the characters and the newline are all dropped, so
  // the flushed text ends without a newline.
  line.characters(bytes, sizeof(bytes));
  std::string out;
  line.appendTo(&out);
  ASSERT_EQ(out, expected);

  const uint8_t printable[] = {0x01, 'H', 'i', ' ', '~', 0x7F, 0x80};
  line.put("row ");
  line.hex(0x1F, 4);
  // The digit count is a minimum here too: a width of 2 still prints all 16 digits of this value.
  line.hex(0x123456789ABCDEF0, 2);
  // Writes a space, one character for each byte and a newline. Bytes outside 32 to 126 become
  // dots, so 0x01, 0x7F and 0x80 do while the space and '~' stay.
  line.characters(printable, sizeof(printable));
  line.appendTo(&out);
  EXPECT_EQ(out, expected + "row 001F123456789ABCDEF0 .Hi ~..\n");
}

TEST(CrashlogBuffer, CrashlogOfAnyLengthArrivesWhole) {
  // A long log is handed over in a few large appends; the bytes must be exactly the log.
  FakeMemory memory;
  CrashlogInputs inputs;
  inputs.regs.rsp = 0x10000;
  memory.map(0x10000, 0x2000);
  const std::string log = Format(inputs, &memory);
  CrashlogBuffer buffer;
  buffer.append(std::string(1000, 'x'));
  // The return value counts what the buffer already held, hence the 1000 added to the log's own
  // length.
  ASSERT_EQ(FormatCrashlog(inputs, 11, &memory, &buffer), 1000 + log.size());
  EXPECT_EQ(Text(buffer), std::string(1000, 'x') + log);
  // Handed over so that one growth makes room: no threefold slack is left behind.
  EXPECT_GE(buffer.capacity(), buffer.length());
  // Rounding the growth up to a multiple of 3 leaves at most 2 spare bytes. The bound can be
  // checked here because the stack rows alone push the log far past the initial 1024 bytes.
  EXPECT_LE(buffer.capacity(), buffer.length() + 2);
}

// Each register gets a value of its own, so a swapped pair or a wrong width shows up in the
// comparison with the complete text.
TEST_F(CrashlogFormatTest, RegisterTextIsTheTemplateWithEveryValueInOrder) {
  user_regs_struct& r = inputs_.regs;
  r.rax = 0xAAAA000000000001;
  r.rbx = 0xBBBB000000000002;
  r.rcx = 0xCCCC000000000003;
  r.rdx = 0xDDDD000000000004;
  r.rsi = 0x5151000000000005;
  r.rdi = 0xD1D1000000000006;
  r.r8 = 0x0808000000000007;
  r.r9 = 0x0909000000000008;
  r.r10 = 0x1010000000000009;
  r.r11 = 0x111100000000000A;
  r.r12 = 0x121200000000000B;
  r.r13 = 0x131300000000000C;
  r.r14 = 0x141400000000000D;
  r.r15 = 0x151500000000000E;
  r.rbp = 0xB0B000000000000F;
  r.rsp = 0x5B5B000000000010;
  r.rip = 0x00007F0012345678;
  r.eflags = 0xFFFFFFFF00000246;  // only the low 32 bits are shown
  // This field, the FPU's own instruction pointer and mxcsr have no place in the text. They hold
  // distinct values so that printing one by mistake would change the result.
  r.orig_rax = 0x0123456789ABCDEF;
  user_fpregs_struct& f = inputs_.fpregs;
  f.cwd = 0x037F;
  f.swd = 0x3800;
  f.ftw = 0xFFFF;
  f.rip = 0xDEADDEADDEADDEAD;
  f.mxcsr = 0x1F80;
  for (unsigned i = 0; i < 8; ++i) {
    f.st_space[size_t{4} * i] = i;                       // significand, low half
    f.st_space[4 * i + 1] = 0x80000000u;                 // significand, high half
    // Only the low 16 bits of the third word belong to the 80-bit register. For i = 1 the output
    // is 3FF1, then 80000000, then 00000001; the ABCD above the exponent must not appear.
    f.st_space[4 * i + 2] = 0xABCD0000u | (0x3FF0 + i);  // exponent; the rest is padding
    f.st_space[4 * i + 3] = 0xFFFFFFFFu;
  }
  // The four 32-bit words print from the highest to the lowest. For n = 10 that gives
  // 484800000000000A followed by 4C4C00000000000A.
  for (unsigned n = 0; n < 16; ++n) {
    f.xmm_space[size_t{4} * n] = n;  // low 64 bits
    f.xmm_space[4 * n + 1] = 0x4C4C0000u;
    f.xmm_space[4 * n + 2] = n;  // high 64 bits
    f.xmm_space[4 * n + 3] = 0x48480000u;
  }
  memory_ = FakeMemory();  // nothing readable: no stack rows, no windows

  EXPECT_EQ(Format(inputs_, &memory_, 7),
            "linux x86_64\n"
            "/opt/ruvex/browser got signal 7 at address 7F0012345678\n"
            "\n"
            "Registers:\n"
            "RAX=AAAA000000000001   RBX=BBBB000000000002   RCX=CCCC000000000003\n"
            "RDX=DDDD000000000004   RSI=5151000000000005   RDI=D1D1000000000006\n"
            " R8=0808000000000007    R9=0909000000000008   R10=1010000000000009\n"
            "R11=111100000000000A   R12=121200000000000B   R13=131300000000000C\n"
            "R14=141400000000000D   R15=151500000000000E   RBP=B0B000000000000F\n"
            "RSP=5B5B000000000010   RIP=00007F0012345678 FLAGS=00000246\n"
            "FPU stack:\n"
            "st(0)=3FF08000000000000000 st(1)=3FF18000000000000001 st(2)=3FF28000000000000002\n"
            "st(3)=3FF38000000000000003 st(4)=3FF48000000000000004 st(5)=3FF58000000000000005\n"
            "st(6)=3FF68000000000000006 st(7)=3FF78000000000000007 SW=3800 CW=037F\n"
            " XMM0=48480000000000004C4C000000000000  XMM1=48480000000000014C4C000000000001\n"
            " XMM2=48480000000000024C4C000000000002  XMM3=48480000000000034C4C000000000003\n"
            " XMM4=48480000000000044C4C000000000004  XMM5=48480000000000054C4C000000000005\n"
            " XMM6=48480000000000064C4C000000000006  XMM7=48480000000000074C4C000000000007\n"
            " XMM8=48480000000000084C4C000000000008  XMM9=48480000000000094C4C000000000009\n"
            "XMM10=484800000000000A4C4C00000000000A XMM11=484800000000000B4C4C00000000000B\n"
            "XMM12=484800000000000C4C4C00000000000C XMM13=484800000000000D4C4C00000000000D\n"
            "XMM14=484800000000000E4C4C00000000000E XMM15=484800000000000F4C4C00000000000F\n"
            "\n"
            "Stack dump:\n"
            " \n"
            "\nUsed Libraries:\n\n"
            "560000000000-560000002000 r-xp 00000000 fe:00 42     /opt/ruvex/browser\n"
            "\nMemory dumps:");
}

TEST_F(CrashlogFormatTest, HeaderNamesRuvexWithoutPathAndWidensLongAddresses) {
  inputs_.executablePath.clear();
  // This address needs 16 digits, so the header must widen instead of cutting it to 12.
  inputs_.regs.rip = 0xFFFFFFFFFF600000;
  std::vector<std::string> lines = Lines(Split(format()).head);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "linux x86_64");
  EXPECT_EQ(lines[1], "ruvex got signal 11 at address FFFFFFFFFF600000");
}

TEST_F(CrashlogFormatTest, StackRowsShowTwoWordsAndTheirCharacters) {
  inputs_.regs.rsp = kStack + 0x103;                  // the two low bits are cleared
  memory_.store(kStack + 0x100, 0x6F6C6C6548000A41);  // "A\n\0Hello"
  memory_.store(kStack + 0x108, 0x0000000000212121);  // "!!!"
  std::vector<std::string> rows = Lines(Split(format()).stack);
  ASSERT_EQ(rows.size(), 512u);  // the stack reaches on well past 8192 bytes
  EXPECT_EQ(rows[0],
            Hex12(kStack + 0x100) + "  6F6C6C6548000A41  0000000000212121  A..Hello!!!.....");
  // The last of the 512 rows starts 511 * 16 = 8176 bytes above the first, which makes the dump
  // exactly 8192 bytes long.
  EXPECT_EQ(rows[511].substr(0, 12), Hex12(kStack + 0x100 + uint64_t{511} * 16));
}

TEST_F(CrashlogFormatTest, StackEndingInsideTheDumpShowsOnlyTheFirstWordOfItsLastRow) {
  memory_ = FakeMemory();
  memory_.map(kStack, kPage);
  inputs_.regs.rsp = kStack + 0x800;
  memory_.store(kStack + 0xFF0, 0x4847464544434241);
  std::vector<std::string> rows = Lines(Split(format()).stack);
  // 128 rows; the second word of the last one would reach 4 bytes past the stack.
  ASSERT_EQ(rows.size(), 129u);
  EXPECT_EQ(rows[127], Hex12(kStack + 0xFF0) + "  4847464544434241           ");
  EXPECT_EQ(rows[128], " ABCDEFGH");
}

// Follows the saved frame pointers from RBP: offset 0x20 is the first word of row 2, 0x68 the
// second word of row 6 and 0x90 the first word of row 9, where the zero ends the chain. The word
// at 0x40 holds the same value as the first link but must stay unmarked, since the mark depends on
// the address and not on the contents.
TEST_F(CrashlogFormatTest, FramePointerChainIsMarked) {
  const uint64_t rsp = inputs_.regs.rsp;
  inputs_.regs.rbp = rsp + 0x20;
  memory_.store(rsp + 0x20, rsp + 0x68);  // the second word of its row
  memory_.store(rsp + 0x68, rsp + 0x90);
  memory_.store(rsp + 0x90, 0);           // outermost frame
  memory_.store(rsp + 0x40, rsp + 0x68);  // same value, but not on the chain
  std::vector<std::string> rows = Lines(Split(format()).stack);
  ASSERT_GT(rows.size(), 10u);
  std::vector<size_t> marked;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The characters of a full row begin at column 50, so a '>' found after column 48 is dumped
    // text and not a mark.
    if (rows[i].find('>') == std::string::npos || rows[i].find('>') > 48) continue;
    marked.push_back(i);
    const size_t column = rows[i].find('>');
    // A mark replaces the second of the two spaces in front of a word: column 13 for the first
    // word, 31 for the second.
    EXPECT_TRUE(column == 13 || column == 31) << rows[i];
  }
  EXPECT_EQ(marked, (std::vector<size_t>{2, 6, 9}));
  EXPECT_EQ(rows[2].substr(13, 18), ">" + Hex16(rsp + 0x68) + " ");
  EXPECT_EQ(rows[6].substr(31, 17), ">" + Hex16(rsp + 0x90));
  EXPECT_EQ(rows[4].substr(13, 1), " ");
}

// A pointer to data gets 1024 bytes on either side, or 128 rows; one to code gets 16 on either
// side, or 2 rows. Windows that overlap or touch merge into one. For pointers 100 bytes apart that
// is 2048 + 100 = 2148 bytes, which need 135 rows. Pointers into the dumped stack bytes get no
// window.
TEST_F(CrashlogFormatTest, PointersGetWindowsByTheKindOfMemory) {
  struct Case {
    const char* name;
    uint64_t rax;
    uint64_t rbx;
    uint64_t firstRow;  // 0: no window
    size_t rows;
  } cases[] = {
      {"data pointer", kData + 0x2000, 0, kData + 0x2000 - 1024, 128},
      {"code pointer", kCode + 0x800, 0, kCode + 0x800 - 16, 2},
      {"two data pointers 100 bytes apart", kData + 0x2000, kData + 0x2064, kData + 0x2000 - 1024,
       135},  // 2148 bytes
      {"touching windows", kData + 0x1000, kData + 0x1800, kData + 0x1000 - 1024, 256},
      {"touching windows, higher one first", kData + 0x1800, kData + 0x1000, kData + 0x1000 - 1024,
       256},
      {"low bits cleared before the check", kData + 4 * kPage - 5, 0, kData + 4 * kPage - 5 - 1024,
       64},
      {"into the stack dump", kStack + 0x100, kStack + 0x100 + 8191, 0, 0},
      {"just above the stack dump", kStack + 0x100 + 8192, kStack + 0x100,
       kStack + 0x100 + 8192 - 1024, 128},
      {"null and unmapped", 0, 0x1234000, 0, 0},
      {"last byte of a page before a hole", kData + 4 * kPage - 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both registers are set in every case, so nothing carries over from the case before.
    inputs_.regs.rax = c.rax;
    inputs_.regs.rbx = c.rbx;
    std::vector<Window> windows = Windows(format());
    // The expected row count means nothing without a window, so such a case ends here.
    if (c.firstRow == 0) {
      EXPECT_TRUE(windows.empty());
      continue;
    }
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_EQ(windows[0].rows.size(), c.rows) << windows[0].text;
    // The two spaces after the address show that it has exactly 12 digits and that a row of bytes
    // follows.
    EXPECT_EQ(windows[0].rows[0].substr(0, 14), Hex12(c.firstRow) + "  ");
  }
}

TEST_F(CrashlogFormatTest, WindowsAreAscendingAndSeparateWhenApart) {
  inputs_.regs.rsp = kStack + 0x100;
  inputs_.regs.rax = kData + 0x2801;  // 2049 bytes above rcx: one byte short of touching
  inputs_.regs.rcx = kData + 0x2000;
  inputs_.regs.rip = kCode + 0x40;
  memory_.store(kStack + 0x108, kData + 0x0400);  // offered from the stack
  // The window of rcx ends at offset 0x2400 and that of rax starts at 0x2401, so they stay apart.
  // Address order also puts the code window before the data windows, whichever register or stack
  // word supplied it.
  std::vector<Window> windows = Windows(format());
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[0].rows[0].substr(0, 12), Hex12(kCode + 0x30));
  EXPECT_EQ(windows[1].rows[0].substr(0, 12), Hex12(kData));
  EXPECT_EQ(windows[2].rows[0].substr(0, 12), Hex12(kData + 0x2000 - 1024));
  EXPECT_EQ(windows[3].rows[0].substr(0, 12), Hex12(kData + 0x2801 - 1024));
}

TEST_F(CrashlogFormatTest, DumpRowsShowFourWordsOfFourBytes) {
  // Stored little-endian, so the row shows the value's lowest byte first: 00 0A FF 41, then 42 43
  // 44 00.
  memory_.store(kData + 0x2000 - 1024, 0x0044434241FF0A00);
  memory_.store(kData + 0x2000 - 1016, 0x7E7E7E7E20202020);
  inputs_.regs.rax = kData + 0x2000;
  std::vector<Window> windows = Windows(format());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].rows[0], Hex12(kData + 0x1C00) +
                                    "  00 0A FF 41  42 43 44 00  20 20 20 20  7E 7E 7E 7E   " +
                                    "...ABCD.    ~~~~");
}

TEST_F(CrashlogFormatTest, WindowOnAnUnreadablePageStartsAtTheNextPage) {
  inputs_.regs.rax = kData + 0x100;  // window from 0x300 below the data area
  std::vector<Window> windows = Windows(format());
  ASSERT_EQ(windows.size(), 1u);
  // The window would span offsets -0x300 to 0x500. The unreadable start is skipped up to the page
  // boundary, which leaves 0x500 bytes or 80 rows.
  ASSERT_EQ(windows[0].rows.size(), 0x500u / 16);
  EXPECT_EQ(windows[0].rows[0].substr(0, 12), Hex12(kData));
}

TEST_F(CrashlogFormatTest, WindowIntoAnUnreadablePageEndsWithAShortRow) {
  inputs_.regs.rax = kData + 4 * kPage - 0x100;
  std::vector<Window> windows = Windows(format());
  ASSERT_EQ(windows.size(), 1u);
  const uint64_t lastRow = kData + 4 * kPage - 16;
  ASSERT_EQ(windows[0].rows.size(), (1024u + 0x100) / 16);
  // The fourth word (4 bytes) would be read with 8 bytes reaching past the area.
  std::string expected = Hex12(lastRow) + "  ";
  // Rebuilds the 12 readable bytes from the formula that filled the memory. Each byte takes three
  // columns and each group of four ends with one more space.
  for (uint64_t a = lastRow; a < lastRow + 12; ++a) {
    char byte[8];
    std::snprintf(byte, sizeof(byte), "%02X ", static_cast<uint8_t>(a * 7 + 1));
    expected += byte;
    if ((a - lastRow) % 4 == 3) expected += ' ';
  }
  // The missing word keeps its 13 columns as blanks, and the characters move to a line of their
  // own that begins with a space.
  expected += "             \n ";
  for (uint64_t a = lastRow; a < lastRow + 12; ++a) {
    uint8_t c = static_cast<uint8_t>(a * 7 + 1);
    expected += c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
  }
  expected += "\n";
  EXPECT_EQ(windows[0].text.substr(windows[0].text.size() - expected.size()), expected);
  EXPECT_EQ(windows[0].text.find(Hex12(lastRow + 16)), std::string::npos);
}

TEST_F(CrashlogFormatTest, RowStartingOnAnUnreadableWordIsEmptyAndEndsTheWindow) {
  const uint64_t end = kData + 4 * kPage;
  // 64 rows of 16 bytes cover the 1024 bytes up to end - 5, where an 8-byte read would pass the
  // end. The pointer itself is accepted because clearing its two low bits gives end - 8, which can
  // be read.
  inputs_.regs.rax = end - 5;  // rows run from end - 1029; the 65th starts at end - 5
  std::vector<Window> windows = Windows(format());
  ASSERT_EQ(windows.size(), 1u);
  std::vector<std::string> lines = Lines(windows[0].text);
  ASSERT_EQ(lines.size(), 65u);
  EXPECT_EQ(lines[63].substr(0, 12), Hex12(end - 1029 + uint64_t{63} * 16));
  // Looked up among the plain lines, because a row without an address is not collected in the
  // window's rows.
  EXPECT_EQ(lines[64], " ");
}

TEST_F(CrashlogFormatTest, WindowsNearAddressZeroDoNotWrap) {
  memory_.map(0, kPage);
  // 0x100 - 1024 would wrap to a huge unsigned address. The window must start at 0 instead and run
  // to 0x500, which makes 80 rows.
  inputs_.regs.rax = 0x100;
  std::vector<Window> windows = Windows(format());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].rows.size(), (0x100u + 1024) / 16);
  EXPECT_EQ(windows[0].rows[0].substr(0, 12), "000000000000");
}

TEST_F(CrashlogFormatTest, WithoutMapsEveryWindowIsWideAndNoLibraryIsListed) {
  inputs_.maps = ProcMaps();
  // The same pointer would get 2 rows with the map present. Without it the memory cannot be
  // recognised as code, so the wide 128 rows apply.
  inputs_.regs.rip = kCode + 0x800;
  std::string log = format();
  Sections parts = Split(log);
  EXPECT_EQ(parts.libraries, "");
  std::vector<Window> windows = Windows(log);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].rows.size(), 128u);
}

TEST_F(CrashlogFormatTest, ListsOnlyMappingsThatNameAFile) {
  // The anonymous data area and [stack] are in the map too, but neither names a file.
  Sections parts = Split(format());
  EXPECT_EQ(parts.libraries,
            "560000000000-560000002000 r-xp 00000000 fe:00 42     /opt/ruvex/browser\n");
}

TEST(CrashlogTraced, FastAndWordByWordReadingWriteTheSameLog) {
  ChildMemory memory;
  ASSERT_TRUE(memory.ok());
  // The stack area ends 0x600 bytes above RSP, at the hole at page 11.
  const uint64_t rsp = memory.page(11) - 0x600;
  const uint64_t edges[] = {
      memory.page(1),      memory.page(1) + 2, memory.page(3) - 4,     memory.page(3) - 8,
      memory.page(3) + 8,  memory.page(4) - 1, memory.page(5),         memory.page(5) - 6,
      memory.page(6) - 3,  memory.page(7) - 8, memory.page(7) - 4,     memory.page(7),
      memory.page(8),      memory.page(8) + 1, memory.page(0) + 4,     0,
      memory.page(11) - 8, rsp + 8192,         memory.page(13) + 0x10,
  };
  for (size_t i = 0; i < sizeof(edges) / sizeof(edges[0]); ++i) {
    // The 19 pointers take 152 bytes from RSP, which keeps them clear of the frame chain stored
    // from 0x200 on.
    memory.store(rsp + 8 * i, edges[i]);
  }
  memory.store(rsp + 0x200, rsp + 0x300);  // a frame chain
  memory.store(rsp + 0x300, rsp + 0x400);
  StoppedChild child;
  ASSERT_TRUE(child.stopped());

  user_regs_struct regs;
  ASSERT_EQ(ptrace(PTRACE_GETREGS, child.pid(), nullptr, &regs), 0);
  regs.rax = memory.page(2) - 8;
  regs.rbx = memory.page(3);
  regs.rcx = memory.page(4) + 0x7FC;
  regs.rdx = memory.page(5) + 1;
  regs.rsi = memory.page(7) - 1;
  regs.rdi = memory.page(7) + 12;
  regs.r8 = memory.page(8) + 0x400;
  regs.r9 = memory.page(10) + 0x10;
  regs.r10 = 0;
  regs.rbp = rsp + 0x200;
  regs.rsp = rsp;
  // The changed registers go back into the child, so both logs read the same ones from it.
  ASSERT_EQ(ptrace(PTRACE_SETREGS, child.pid(), nullptr, &regs), 0);
  PtraceMemoryReader slow(child.pid());
  uint64_t word;
  // If a hole were readable, both readers would succeed everywhere and equal logs would prove
  // little.
  ASSERT_FALSE(slow.readWord(memory.page(7), &word)) << "the holes must stay unmapped";
  ASSERT_FALSE(slow.readWord(memory.page(11), &word));

  CrashlogBuffer fastBuffer;
  const size_t length = WriteCrashlog(child.pid(), &fastBuffer, SIGSEGV);
  ASSERT_GT(length, 0u);
  CrashlogInputs inputs;
  // The child is still stopped, so its registers, map and memory are the same as for the first
  // log. Any difference between the texts must then come from how the memory was read.
  ReadCrashlogInputs(child.pid(), &inputs);
  const std::string slowLog = Format(inputs, &slow, SIGSEGV);
  const std::string fastLog = Text(fastBuffer);
  EXPECT_EQ(fastLog, slowLog);

  // The layout did what it was meant to: the stack ends early, windows were dumped, the chain
  // was marked.
  std::vector<std::string> stack = Lines(Split(fastLog).stack);
  // 0x600 bytes make 96 rows, plus the line that holds the characters of the shortened last row.
  EXPECT_EQ(stack.size(), 0x600u / 16 + 1);
  EXPECT_GE(Windows(fastLog).size(), 5u);
  EXPECT_NE(Split(fastLog).stack.find(">" + Hex16(rsp + 0x300)), std::string::npos);
  EXPECT_NE(Split(fastLog).stack.find(">" + Hex16(rsp + 0x400)), std::string::npos);
}

TEST(CrashlogTraced, RealCrashNamesTheExecutableAndDumpsAroundTheFaultingCode) {
  StoppedChild child;
  ASSERT_TRUE(child.stopped());
  // Lets the child run on into its fault. Being traced, it stops at the signal before dying from
  // it, so its registers and memory can still be read.
  ASSERT_EQ(ptrace(PTRACE_CONT, child.pid(), nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid(), &status, 0), child.pid());
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(WSTOPSIG(status), SIGSEGV);

  user_regs_struct regs;
  ASSERT_EQ(ptrace(PTRACE_GETREGS, child.pid(), nullptr, &regs), 0);
  char exe[4096] = {};
  // readlink adds no terminator. The zeroed array and the one byte held back provide it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);

  CrashlogBuffer buffer;
  ASSERT_GT(WriteCrashlog(child.pid(), &buffer, SIGSEGV), 0u);
  const std::string log = Text(buffer);
  std::vector<std::string> lines = Lines(log);
  ASSERT_GT(lines.size(), 30u);
  EXPECT_EQ(lines[0], "linux x86_64");
  EXPECT_EQ(lines[1], std::string(exe) + " got signal 11 at address " + Hex12(regs.rip));
  Sections parts = Split(log);
  EXPECT_NE(parts.libraries.find(std::string(exe) + "\n"), std::string::npos);
  EXPECT_GT(Lines(parts.stack).size(), 4u);
  bool codeWindow = false;
  for (const Window& window : Windows(log)) {
    // Two rows starting 16 bytes below RIP are the narrow window, which shows that the real map
    // identified the address as code.
    if (window.rows.size() == 2 && window.rows[0].substr(0, 12) == Hex12(regs.rip - 16)) {
      codeWindow = true;
    }
  }
  EXPECT_TRUE(codeWindow) << "a 32-byte window around RIP";

  PtraceMemoryReader slow(child.pid());
  CrashlogInputs inputs;
  ReadCrashlogInputs(child.pid(), &inputs);
  EXPECT_EQ(Format(inputs, &slow), log);
}

TEST(CrashlogTraced, UnreadableRegistersPrintZerosAndAGoneProcessNamesRuvex) {
  // A child that is not traced: its map and executable can be read, its registers cannot.
  pid_t untraced = fork();
  ASSERT_GE(untraced, 0);
  if (untraced == 0) {
    pause();
    // The child must leave here; returning would run the remaining tests a second time in the
    // forked process.
    _exit(0);
  }
  CrashlogBuffer buffer;
  ASSERT_GT(WriteCrashlog(untraced, &buffer, SIGSEGV), 0u);
  // Its memory is readable through /proc but not through ptrace: the fast reader must refuse.
  static const uint64_t kShared = 0x1122334455667788;
  // The child inherits this static at the same address, so a failed read means that access was
  // refused and not that the address is unmapped there.
  uint64_t word = 0;
  EXPECT_FALSE(PtraceMemoryReader(untraced).readWord(reinterpret_cast<uint64_t>(&kShared), &word));
  EXPECT_FALSE(
      PageCacheMemoryReader(untraced).readWord(reinterpret_cast<uint64_t>(&kShared), &word));
  kill(untraced, SIGKILL);
  int status = 0;
  // Reaping matters: until it is waited for, a killed child stays as a zombie and keeps its /proc
  // entry.
  ASSERT_EQ(waitpid(untraced, &status, 0), untraced);
  std::string log = Text(buffer);
  std::vector<std::string> lines = Lines(log);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_TRUE(EndsWith(lines[1], " got signal 11 at address 000000000000")) << lines[1];
  // Any other name than the fallback shows that the executable's path was found although the
  // registers were not readable.
  EXPECT_NE(lines[1].substr(0, 6), "ruvex ");
  EXPECT_EQ(lines[4], "RAX=0000000000000000   RBX=0000000000000000   RCX=0000000000000000");
  EXPECT_EQ(lines[9], "RSP=0000000000000000   RIP=0000000000000000 FLAGS=00000000");
  EXPECT_EQ(lines[13], "st(6)=00000000000000000000 st(7)=00000000000000000000 SW=0000 CW=0000");
  EXPECT_NE(Split(log).libraries, "");

  // The reaped child is gone: no map, no executable link, no registers.
  CrashlogBuffer gone;
  // Even with nothing to read, a log is written: the fallback name, zeros, one empty stack row and
  // no libraries or windows.
  ASSERT_GT(WriteCrashlog(untraced, &gone, SIGABRT), 0u);
  Sections parts = Split(Text(gone));
  EXPECT_EQ(Lines(parts.head)[1], "ruvex got signal 6 at address 000000000000");
  EXPECT_EQ(parts.stack, " \n");
  EXPECT_EQ(parts.libraries, "");
  EXPECT_EQ(parts.dumps, "");
}

}  // namespace
