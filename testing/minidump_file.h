#ifndef TESTING_MINIDUMP_FILE_H_
#define TESTING_MINIDUMP_FILE_H_

// A minidump read back field by field, for tests that look at what the stock readers do not
// print: the bytes of every stack and memory block, context flags, module names as UTF-16 and
// their CodeView records, thread names.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ParsedMinidump {
  struct Stream {
    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t rva = 0;
  };
  struct Thread {
    uint32_t tid = 0;
    uint64_t stackStart = 0;
    std::string stack;  // the bytes of its stack block
    uint32_t contextFlags = 0;
    uint64_t rsp = 0;
    uint64_t rip = 0;
  };
  struct Module {
    uint64_t base = 0;
    uint32_t size = 0;
    std::u16string name;
    std::string cvRecord;  // signature and identifier
  };
  struct Block {
    uint64_t start = 0;
    std::string bytes;
  };
  std::vector<Stream> streams;
  std::vector<Thread> threads;
  std::vector<Module> modules;
  std::vector<Block> memory;  // the memory list
  std::map<uint32_t, std::u16string> threadNames;
  std::string raw;  // the whole file
};

// Reads |bytes| as a minidump; false with why when a stream or a location lies outside it.
bool ParseMinidump(const std::string& bytes, ParsedMinidump* dump, std::string* why);

// The identifier bytes of a module's "BpEL" CodeView record (empty for another record).
std::string ModuleIdentifier(const ParsedMinidump::Module& module);

#endif  // TESTING_MINIDUMP_FILE_H_
