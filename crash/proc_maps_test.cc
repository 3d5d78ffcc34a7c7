/*
 * Checks how the text of a process's memory map becomes code ranges and listed lines. One test
 * feeds single lines to ParseMapsLine(); the others pass whole texts through ProcMaps::FromText(),
 * which cuts them into pieces and hands each to addPiece(), then query the result. All input is
 * literal text, so no live process is read.
 */
#include "crash/proc_maps.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace {

TEST(ProcMaps, ParsesLinesAsScanfWould) {
  struct Case {
    const char* line;
    // When false, the row's remaining fields are placeholders that are not compared. "7f00-7f10
    // rw" fails because 'r' is skipped and 'w' fills write, leaving nothing for execute: three
    // fields of four.
    bool parses;
    uint64_t start, end;
    char write, execute;
  } cases[] = {
      {"55d0c8a00000-55d0c8a21000 r-xp 00000000 fe:00 1  /usr/bin/x\n", true, 0x55d0c8a00000,
       0x55d0c8a21000, '-', 'x'},
      {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]", true,
       0xffffffffff600000, 0xffffffffff601000, '-', 'x'},
      {"7f00-7f10 rw-p", true, 0x7f00, 0x7f10, 'w', '-'},
      {"7f00-7f10 rw", false, 0, 0, 0, 0},
      {"7f00 7f10 r-xp", false, 0, 0, 0, 0},
      {"zz-7f10 r-xp", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MapsLine line;
    ASSERT_EQ(ParseMapsLine(c.line, &line), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(line.start, c.start);
    EXPECT_EQ(line.end, c.end);
    EXPECT_EQ(line.write, c.write);
    EXPECT_EQ(line.execute, c.execute);
  }
  // Bytes after a NUL are not part of the line.
  MapsLine line;
  // The explicit length 14 carries the bytes behind the NUL into the view; cut there, "7f00-7f10
  // r" converts only the two addresses.
  EXPECT_FALSE(ParseMapsLine(std::string_view("7f00-7f10 r\0xp", 14), &line));
}

TEST(ProcMaps, KeepsCodeRangesAndFileLines) {
  const std::string file = "400000-401000 r-xp 00000000 fe:00 7  /usr/lib/libz.so\n";
  const std::string writableCode = "401000-402000 rwxp 00000000 00:00 0 \n";
  ProcMaps maps = ProcMaps::FromText(file + writableCode +
                                     "402000-403000 rw-p 00000000 00:00 0  [heap]\n"
                                     "7ff000-800000 rw-p 00000000 00:00 0  [stack]\n"
                                     "900000-901000 r-xp 00000000 00:00 0  [vdso]\n"
                                     "a00000-a01000 r--p 00000000 fe:00 8  /etc/data\n");
  // The libz and [vdso] lines: a code range needs no file name.
  ASSERT_EQ(maps.codeRanges().size(), 2u);
  EXPECT_TRUE(maps.isCode(0x400000));
  EXPECT_TRUE(maps.isCode(0x400FFF));
  EXPECT_FALSE(maps.isCode(0x401000));  // end is exclusive; rwx is not code
  EXPECT_TRUE(maps.isCode(0x900800));
  EXPECT_FALSE(maps.isCode(0xa00000));
  // A '/' alone decides, so the non-executable /etc/data is listed and [vdso] is not.
  ASSERT_EQ(maps.libraryLines().size(), 2u);
  EXPECT_EQ(maps.libraryLines()[0], file);
  EXPECT_EQ(maps.libraryLines()[1], "a00000-a01000 r--p 00000000 fe:00 8  /etc/data\n");
}

TEST(ProcMaps, LongLineIsListedWholeAndItsTailIsNoRange) {
  // A path longer than one read piece; its tail starts with text that parses as a code range.
  const std::string head = "400000-401000 r--p 00000000 fe:00 7  /";
  // The padding makes the first piece exactly 511 characters, so the second starts at "10-20".
  // That tail holds no '/' and is listed only because its line already was.
  const std::string line =
      head + std::string(ProcMaps::kPieceLength - head.size(), 'd') + "10-20 r-xp tail\n";
  const std::string next = "500000-501000 r-xp 00000000 fe:00 9  /usr/lib/libm.so\n";
  ProcMaps maps = ProcMaps::FromText(line + next);
  ASSERT_EQ(maps.libraryLines().size(), 3u);
  EXPECT_EQ(maps.libraryLines()[0].size(), ProcMaps::kPieceLength);
  EXPECT_EQ(maps.libraryLines()[0] + maps.libraryLines()[1], line);
  EXPECT_EQ(maps.libraryLines()[2], next);
  EXPECT_FALSE(maps.isCode(0x10));
  // The tail's newline ends the long line, so the next piece is parsed for a range again.
  EXPECT_TRUE(maps.isCode(0x500000));
}

}  // namespace
