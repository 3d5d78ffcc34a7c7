/*
 * Checks the text side of helper crash reports on fixed inputs, with no live process: a raw
 * command line is shortened to its telling words, an address is resolved against a maps text, and
 * a filled HelperCrash becomes one log line. The first two run tables of cases through non-fatal
 * checks, so one failing row does not hide the rest. The last compares whole strings, so any
 * change of wording or spacing in the line fails it.
 */
#include "crash/helper_crash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(DescribeHelperCommandLine, KeepsTheExecutableAndTheWordsThatTellTheKind) {
  struct Case {
    const char* name;
    std::string raw;  // as /proc/<pid>/cmdline holds it
    std::string expected;
  };
  // Far over the length limit for a word: the expected cut is "/" plus 76 letters plus "...", 80
  // characters in all.
  const std::string longWord(200, 'x');
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. Where a
  // digit follows a NUL, the escape is written with three octal digits: "\0003" is a NUL and then
  // "3", while "\03" would be a single character.
  const Case cases[] = {
      {"renderer, NUL-separated",
       "/usr/lib/chromium/chromium\0--type=renderer\0--crashpad-handler-pid=12\0--lang=en-US\0"s,
       "/usr/lib/chromium/chromium --type=renderer"},
      {"rewritten into one string with blanks",
       "/usr/lib/chromium/chromium --type=zygote --no-zygote-sandbox"s,
       "/usr/lib/chromium/chromium --type=zygote"},
      {"utility with its sub-type",
       "/usr/lib/chromium/chromium\0--type=utility\0--utility-sub-type=network.mojom."
       "NetworkService\0--lang=en\0"s,
       "/usr/lib/chromium/chromium --type=utility "
       "--utility-sub-type=network.mojom.NetworkService"},
      {"firefox content process names its kind last",
       "/usr/lib/firefox-esr/firefox-esr\0-contentproc\0-childID\0003\0-isForBrowser\0"
       "-prefsLen\00030000\0{1234-abcd}\0004711\0true\0tab\0"s,
       "/usr/lib/firefox-esr/firefox-esr -contentproc -isForBrowser tab"},
      {"no words of a kind", "/usr/bin/helper\0--verbose\0"s, "/usr/bin/helper"},
      {"overlong executable is cut", "/"s + longWord + "\0--type=gpu-process\0"s,
       "/"s + longWord.substr(0, 76) + "... --type=gpu-process"},
      {"empty", ""s, "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeHelperCommandLine(c.raw), c.expected) << c.name;
  }
}

TEST(LocateInMaps, GivesTheFileAndTheOffsetIntoIt) {
  // Offsets add the mapping's own file offset: 0x7F12A3B4C5D6 - 0x7F12A3B30000 = 0x1C5D6, plus
  // 0x10000 gives 0x2C5D6. A mapping's end is exclusive, and " (deleted)" is not part of the
  // module name.
  const std::string maps =
      "55d0c0000000-55d0c0001000 r--p 00000000 08:01 1234      /usr/bin/tool\n"
      "55d0c0001000-55d0c0005000 r-xp 00001000 08:01 1234      /usr/bin/tool\n"
      "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0         [heap]\n"
      "7f12a3b30000-7f12a3b50000 r-xp 00010000 08:01 99        /usr/lib/libfoo.so\n"
      "7f12a3c00000-7f12a3c01000 r-xp 00000000 08:01 98        /tmp/gone.so (deleted)\n"
      "7f12a3d00000-7f12a3d10000 rw-p 00000000 00:00 0 \n";
  struct Case {
    uint64_t address;
    bool found;
    const char* module;
    uint64_t offset;
  };
  const Case cases[] = {
      {0x7F12A3B4C5D6, true, "libfoo.so", 0x2C5D6},
      {0x55D0C0001000, true, "tool", 0x1000},
      {0x55D0C0004FFF, true, "tool", 0x4FFF},
      {0x7F12A3C00010, true, "gone.so", 0x10},
      {0x55D0C1000010, false, "", 0},  // heap
      {0x7F12A3D00000, false, "", 0},  // anonymous
      {0x7F12A3B50000, false, "", 0},  // just past the end
      {0x10, false, "", 0},
  };
  for (const Case& c : cases) {
    std::string module;
    uint64_t offset = 0;
    EXPECT_EQ(LocateInMaps(maps, c.address, &module, &offset), c.found) << std::hex << c.address;
    // On a miss only the return value is checked; the module and offset in those rows are not
    // compared.
    if (c.found) {
      EXPECT_EQ(module, c.module) << std::hex << c.address;
      EXPECT_EQ(offset, c.offset) << std::hex << c.address;
    }
  }
}

TEST(FormatHelperCrash, NamesPidKindSignalAddressAndModule) {
  HelperCrash crash;
  crash.pid = 1234;
  crash.signal = 11;
  crash.rip = 0x00007F12A3B4C5D6;
  crash.description = "/usr/lib/chromium/chromium --type=renderer";
  crash.module = "libfoo.so";
  crash.offset = 0x1C5D6;
  EXPECT_EQ(FormatHelperCrash(crash),
            "Browser helper process 1234 (/usr/lib/chromium/chromium --type=renderer) crashed: "
            "signal 11 at 00007F12A3B4C5D6 in libfoo.so+0x1C5D6");
  // The same object is changed step by step. With the module empty, "?" replaces both name and
  // offset, although offset still holds 0x1C5D6.
  crash.module.clear();
  crash.signal = 6;
  EXPECT_EQ(FormatHelperCrash(crash),
            "Browser helper process 1234 (/usr/lib/chromium/chromium --type=renderer) crashed: "
            "signal 6 at 00007F12A3B4C5D6 in ?");
  crash.frames = "libc.so.6+0xFC26F [anon]+0x7F0012345678 chromium+0x123";
  EXPECT_EQ(FormatHelperCrash(crash),
            "Browser helper process 1234 (/usr/lib/chromium/chromium --type=renderer) crashed: "
            "signal 6 at 00007F12A3B4C5D6 in ?; frames: libc.so.6+0xFC26F [anon]+0x7F0012345678 "
            "chromium+0x123");
}

}  // namespace
