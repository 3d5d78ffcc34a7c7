#include "testing/minidump_tools.h"

#include <string>

#include "gtest/gtest.h"

namespace {

// The crashed thread as minidump_stackwalk prints it (registers shortened), and the module that
// the checks of a real crash look for in the dump's list.
TEST(CrashedFrameModuleTest, IsTheInnermostFrameOfTheCrashedThreadInAModule) {
  const struct {
    const char* what;
    const char* out;
    const char* module;
  } cases[] = {
      {"frame 0 in a module",
       "Thread 0 (crashed)\n"
       " 0  libc.so.6 + 0x8e9fc\n"
       "    rax = 0x0000000000000000   rdx = 0x0000000000000006\n"
       "    Found by: given as instruction pointer in context\n"
       " 1  libc.so.6 + 0x3ff12\n"
       "    Found by: stack scanning\n"
       "\n"
       "Thread 1\n"
       " 0  libpthread.so.0 + 0x1234\n",
       "libc.so.6"},
      {"frame 0 with its function's name",
       "Thread 3 (crashed)\n"
       " 0  ruvex_crash_helper!Crash() [crash_helper.cc : 12 + 0x4]\n",
       "ruvex_crash_helper"},
      // A Firefox main thread that SIGSEGV from outside met in code of its JavaScript compiler.
      {"frames in code outside every module first",
       "Thread 0 (crashed)\n"
       " 0  0x33b6ae89e08b\n"
       "    rip = 0x000033b6ae89e08b\n"
       "    Found by: given as instruction pointer in context\n"
       " 1  0x33b6ae89898b\n"
       "    rbp = 0x00007ffc911048f8   rsp = 0x00007ffc911048d0\n"
       "    Found by: previous frame's frame pointer\n"
       " 6  libxul.so + 0x80df448\n"
       "    Found by: previous frame's frame pointer\n"
       "10  libxul.so + 0x6d5947c\n",
       "libxul.so"},
      {"no frame in a module, and the next thread's not taken",
       "Thread 0 (crashed)\n"
       " 0  0x33b6ae89e08b\n"
       "    rip = 0x000033b6ae89e08b\n"
       "\n"
       "Thread 1\n"
       " 0  libc.so.6 + 0x8e9fc\n",
       ""},
      {"no crashed thread", "Thread 0\n 0  libc.so.6 + 0x8e9fc\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CrashedFrameModule(c.out), c.module) << c.what;
  }
}

}  // namespace
