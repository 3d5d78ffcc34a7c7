#include "crash/memory_reader.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/traced_child.h"

namespace {

using testing_support::ChildMemory;
using testing_support::kPage;
using testing_support::StoppedChild;

std::string Hex12(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%012lX", static_cast<unsigned long>(value));
  return text;
}

TEST(MemoryReaderTraced, PageCacheReaderAnswersEveryWordAsPtraceDoes) {
  ChildMemory memory;
  ASSERT_TRUE(memory.ok());
  StoppedChild child;
  ASSERT_TRUE(child.stopped());
  PtraceMemoryReader slow(child.pid());
  PageCacheMemoryReader fast(child.pid());
  std::vector<uint64_t> addresses = {
      0, 16, 0xFFFFFFFFFF600000, 0xFFFFFFFFFFFFFFFC, 0x8000000000000000, 0x7FFFFFFFFFFFFFF8};
  // Every byte offset across each page edge of the layout.
  for (int edge = 0; edge <= ChildMemory::kPages; ++edge) {
    for (uint64_t a = memory.page(edge) - 12; a < memory.page(edge) + 12; ++a) {
      addresses.push_back(a);
    }
  }
  size_t readable = 0;
  for (uint64_t address : addresses) {
    SCOPED_TRACE(Hex12(address));
    uint64_t slowValue = 0;
    uint64_t fastValue = 0;
    const bool slowRead = slow.readWord(address, &slowValue);
    ASSERT_EQ(fast.readWord(address, &fastValue), slowRead);
    if (slowRead) {
      EXPECT_EQ(fastValue, slowValue);
      ++readable;
    }
  }
  // Both kinds of answer occurred, and most words came from cached pages.
  EXPECT_GT(readable, 100u);
  EXPECT_LT(readable, addresses.size());
  EXPECT_GT(fast.cachedPages(), 5u);
  EXPECT_LT(fast.fallbackReads(), addresses.size() / 2);
}

// A bulk read copies the pages from its start up to the first one that cannot be read (a hole;
// PROT_NONE pages read, as through ptrace), and nothing without the file.
TEST(MemoryReaderTraced, BulkReadStopsAtTheFirstPageThatCannotBeRead) {
  ChildMemory memory;
  ASSERT_TRUE(memory.ok());
  StoppedChild child;
  ASSERT_TRUE(child.stopped());
  PageCacheMemoryReader reader(child.pid());
  struct Case {
    int page;
    int asked;
    int got;
  };
  const Case cases[] = {{8, 4, 3}, {1, 6, 6}, {6, 2, 1}, {7, 1, 0}, {12, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::vector<uint8_t> bytes(c.asked * kPage);
    ASSERT_EQ(reader.read(memory.page(c.page), bytes.data(), bytes.size()),
              static_cast<size_t>(c.got) * kPage);
    for (size_t i = 0; i < static_cast<size_t>(c.got) * kPage; i += 61) {
      ASSERT_EQ(bytes[i], static_cast<uint8_t>((c.page * kPage + i) * 13 + 5)) << i;
    }
  }
  // Not traced by this thread: the file is not used at all.
  PageCacheMemoryReader untraced(getppid());
  uint8_t byte = 0;
  EXPECT_EQ(untraced.read(memory.page(1), &byte, 1), 0u);
}

}  // namespace
