/*
 * Checks what a logger keeps in memory, appends to its file and prints to the console, by feeding
 * it short sequences of lines and comparing the exact text. Most tests build their own logger on
 * the stack, which also registers it as the process-wide instance until the test's scope ends.
 * Captured lines are read back through a helper that asks for the count first, so reading is
 * itself an event that ends a run of repeats. Console output is observed by capturing the standard
 * descriptors around the log calls, and file output by reading the file back from a temporary
 * directory.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fd_capture.h"
#include "testing/temp_dir.h"

namespace {

// The count must be asked for before the reads: getMessageCount() appends a pending repeat line,
// and getMessage() does not. Count and reads take the lock separately, so this suits only a logger
// that no other thread is using.
std::vector<std::string> Captured(Logger& logger) {
  std::vector<std::string> lines;
  uint32_t count = logger.getMessageCount();
  for (uint32_t i = 0; i < count; ++i) lines.push_back(logger.getMessage(i));
  return lines;
}

// A file that cannot be opened gives "<missing>" rather than an empty string, so tests can tell
// "never created" from "created but empty".
std::string ReadFile(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return "<missing>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Replaces existing content. The return type has to be void because ASSERT_NE returns from the
// function on failure; that leaves only this helper, and the calling test goes on.
void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "we");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// A fresh directory per test for log files, removed with its files afterwards.
class LoggerFileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a directory.
  void SetUp() override { ASSERT_TRUE(work_.ok()); }
  TempDir work_;
  // Must stay below work_: members are initialised in declaration order, and this reference is
  // bound through work_.
  const std::string& dir_ = work_.path();
};

using Lines = std::vector<std::string>;

TEST_F(LoggerFileTest, CapturesRunsOnceButWritesEveryLine) {
  Logger logger(INFO, true);
  std::string path = dir_ + "/launcher.log";
  logger.setLogFile(path);
  FdCapture out(STDOUT_FILENO);
  for (const char* m : {"A", "A", "A", "B", "B"}) logger.log(INFO, m);
  std::string console = out.finish();

  // The first B ends the run of A and puts its repeat line before B. The run of B is still pending
  // after the loop, and the count inside Captured() adds its line.
  EXPECT_EQ(Captured(logger), (Lines{"[INFO]    A", "Last message repeated 2 times", "[INFO]    B",
                                     "Last message repeated 1 time"}));
  const std::string all = "[INFO]    A\n[INFO]    A\n[INFO]    A\n[INFO]    B\n[INFO]    B\n";
  EXPECT_EQ(ReadFile(path), all);
  EXPECT_EQ(console, all);
}

TEST(Logger, RepeatLineIsComparedWithTheNextLine) {
  Logger logger(INFO, false);
  // A run ends at the next different line or when the count is asked for; the repeat line is
  // then the last entry, so the following A starts a new run instead of extending the old one.
  logger.log(INFO, "A");
  logger.log(INFO, "A");
  logger.log(INFO, "A");
  EXPECT_EQ(Captured(logger), (Lines{"[INFO]    A", "Last message repeated 2 times"}));
  logger.log(INFO, "A");
  logger.log(INFO, "A");
  EXPECT_EQ(Captured(logger), (Lines{"[INFO]    A", "Last message repeated 2 times", "[INFO]    A",
                                     "Last message repeated 1 time"}));
}

TEST(Logger, DroppedLineKeepsTheRun) {
  Logger logger(INFO, false);
  logger.log(INFO, "A");
  // FINE (1) is below INFO (2), so log() returns before it compares texts and B cannot end the
  // run. The FINEST line is dropped the same way and not counted, which leaves one repeat instead
  // of two.
  logger.log(FINE, "B");
  logger.log(FINEST, "A");
  logger.log(INFO, "A");
  EXPECT_EQ(Captured(logger), (Lines{"[INFO]    A", "Last message repeated 1 time"}));
}

// Lines are compared with their tag included, so equal text at another level ends the run.
TEST(Logger, SameTextAtTwoLevelsIsTwoLines) {
  Logger logger(FINEST, false);
  logger.log(INFO, "x");
  logger.log(WARNING, "x");
  logger.log(INFO, "x");
  EXPECT_EQ(Captured(logger), (Lines{"[INFO]    x", "[WARNING] x", "[INFO]    x"}));
}

TEST(Logger, ClearingDropsLinesAndPendingRepeats) {
  Logger logger(INFO, false);
  logger.log(INFO, "A");
  logger.log(INFO, "A");
  logger.clearMessages();
  EXPECT_EQ(logger.getMessageCount(), 0u);  // no repeat line survives the clearing
  logger.log(INFO, "A");                    // captured again, not counted
  EXPECT_EQ(Captured(logger), (Lines{"[INFO]    A"}));
}

TEST(Logger, TakeMessagesFlushesRepeatsAndEmptiesTheList) {
  Logger logger(INFO, false);
  logger.log(INFO, "A");
  logger.log(INFO, "A");
  // Logging B adds the repeat line for A; the one for B is still pending when takeMessages() is
  // called.
  logger.log(WARNING, "B");
  logger.log(WARNING, "B");
  EXPECT_EQ(logger.takeMessages(), (Lines{"[INFO]    A", "Last message repeated 1 time",
                                          "[WARNING] B", "Last message repeated 1 time"}));
  EXPECT_EQ(logger.getMessageCount(), 0u);
  logger.log(WARNING, "B");  // the list was emptied: captured again, not counted
  EXPECT_EQ(logger.takeMessages(), (Lines{"[WARNING] B"}));
}

// Lines logged on several threads while another one keeps taking them: each line is handed
// out exactly once, none is lost or torn.
TEST(Logger, LinesFromManyThreadsAreEachTakenOnce) {
  Logger logger(INFO, false);
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 2000;
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&logger, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        // Thread number and index make each text unique. Two equal neighbours would be folded into
        // a repeat line and upset the total of 4 * 2000 = 8000.
        logger.log(INFO, std::to_string(t) + ":" + std::to_string(i));
      }
    });
  }
  std::vector<std::string> taken;
  auto takeAll = [&] {
    for (std::string& line : logger.takeMessages()) taken.push_back(std::move(line));
  };
  for (int round = 0; round < 200; ++round) takeAll();
  for (std::thread& writer : writers) writer.join();
  // The rounds above may finish before the writers do. Taking once more after the joins collects
  // what is left, with nobody logging any longer.
  takeAll();
  ASSERT_EQ(taken.size(), static_cast<size_t>(kThreads * kLinesEach));
  const std::set<std::string> distinct(taken.begin(), taken.end());
  // 8000 lines taken and 8000 distinct ones means none was handed out twice.
  EXPECT_EQ(distinct.size(), taken.size());
  EXPECT_EQ(distinct.count("[INFO]    3:1999"), 1u);
  EXPECT_EQ(distinct.count("[INFO]    0:0"), 1u);
}

TEST(Logger, ThresholdFiltersByNumber) {
  struct Case {
    int32_t threshold;
    Lines expected;
  };
  const Case cases[] = {
      {FINEST,
       {"[FINEST]  m0", "[FINE]    m1", "[INFO]    m2", "[WARNING] m3", "[SEVERE]  m4", "m7"}},
      {INFO, {"[INFO]    m2", "[WARNING] m3", "[SEVERE]  m4", "m7"}},
      {WARNING, {"[WARNING] m3", "[SEVERE]  m4", "m7"}},
      {SEVERE, {"[SEVERE]  m4", "m7"}},
      {-3,
       {"m-2", "[FINEST]  m0", "[FINE]    m1", "[INFO]    m2", "[WARNING] m3", "[SEVERE]  m4",
        "m7"}},
  };
  for (const Case& c : cases) {
    // A new logger per case, so that captured lines do not carry over.
    Logger logger(c.threshold, false);
    // Level -2 passes only the threshold -3, and 7 passes them all; neither has a tag.
    for (int32_t level : {-2, 0, 1, 2, 3, 4, 7}) logger.log(level, "m" + IntToString(level));
    EXPECT_EQ(Captured(logger), c.expected) << "threshold " << c.threshold;
  }
}

TEST(Logger, ConsoleStreamByLevel) {
  // The threshold of -10 lets level -1 through. Only WARNING and SEVERE go to stderr, so 5 goes to
  // stdout although it is above SEVERE.
  Logger logger(-10, true);
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  for (int32_t level : {-1, 0, 1, 2, 3, 4, 5}) logger.log(level, "l" + IntToString(level));
  std::string errText = err.finish();
  std::string outText = out.finish();
  EXPECT_EQ(outText, "l-1\n[FINEST]  l0\n[FINE]    l1\n[INFO]    l2\nl5\n");
  EXPECT_EQ(errText, "[WARNING] l3\n[SEVERE]  l4\n");
}

TEST(Logger, ConsoleOffWritesNothingButStillCaptures) {
  Logger logger(INFO, true);
  logger.setConsole(false);
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  logger.log(INFO, "quiet");
  logger.log(SEVERE, "quiet too");
  std::string errText = err.finish();
  std::string outText = out.finish();
  EXPECT_EQ(outText, "");
  EXPECT_EQ(errText, "");
  EXPECT_EQ(Captured(logger), (Lines{"[INFO]    quiet", "[SEVERE]  quiet too"}));
}

TEST_F(LoggerFileTest, NewlinesInsideAMessage) {
  Logger logger(INFO, false);
  std::string path = dir_ + "/nl.log";
  logger.setLogFile(path);
  logger.log(WARNING, "first\nsecond\n");
  logger.log(INFO, "next");
  EXPECT_EQ(Captured(logger), (Lines{"[WARNING] first\nsecond\n", "[INFO]    next"}));
  // The message's own final newline is kept and log() adds another, hence the empty line in the
  // file. The captured entry has no added newline.
  EXPECT_EQ(ReadFile(path), "[WARNING] first\nsecond\n\n[INFO]    next\n");
}

TEST_F(LoggerFileTest, FileKeepsContentAndIsRecreatedWhenRemoved) {
  std::string path = dir_ + "/kept.log";
  WriteFile(path, "earlier run\n");
  Logger logger(INFO, false);
  logger.setLogFile(path);
  logger.log(INFO, "one");
  EXPECT_EQ(ReadFile(path), "earlier run\n[INFO]    one\n");

  // No descriptor stays open between lines, so the next log() creates the path anew instead of
  // writing to the unlinked file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  logger.log(INFO, "two");
  EXPECT_EQ(ReadFile(path), "[INFO]    two\n");
}

TEST_F(LoggerFileTest, UnopenableFileIsSkippedAndTriedAgain) {
  std::string sub = dir_ + "/later";
  std::string path = sub + "/x.log";
  Logger logger(INFO, false);
  logger.setLogFile(path);
  // Opening can create the file but not its missing directory, so the file write is skipped. The
  // line was captured before that and stays in memory; it is not written later, once the directory
  // exists.
  logger.log(INFO, "lost");
  EXPECT_EQ(ReadFile(path), "<missing>");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  logger.log(INFO, "kept");
  EXPECT_EQ(ReadFile(path), "[INFO]    kept\n");
  EXPECT_EQ(Captured(logger), (Lines{"[INFO]    lost", "[INFO]    kept"}));
}

TEST_F(LoggerFileTest, FilteredLinesAreNotWritten) {
  Logger logger(INFO, true);
  std::string path = dir_ + "/filtered.log";
  logger.setLogFile(path);
  FdCapture out(STDOUT_FILENO);
  logger.log(FINE, "hidden");
  std::string outText = out.finish();
  EXPECT_EQ(outText, "");
  // The threshold check comes before the open, so a filtered line does not even create the file.
  EXPECT_EQ(ReadFile(path), "<missing>");
  EXPECT_EQ(logger.getMessageCount(), 0u);
}

TEST(Logger, ConstructedLoggerIsTheInstanceUntilDestroyed) {
  {
    Logger logger(FINE, false);
    EXPECT_EQ(Logger::instance(), &logger);
    Logger::instance()->log(FINE, "via instance");
    EXPECT_EQ(Captured(logger), (Lines{"[FINE]    via instance"}));
  }
  // A new instance with the initial settings: threshold INFO, console on, nothing captured.
  Logger* fresh = Logger::instance();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Logger::instance(), fresh);
  EXPECT_EQ(fresh->getMessageCount(), 0u);
  FdCapture out(STDOUT_FILENO);
  fresh->log(FINE, "below INFO");
  fresh->log(INFO, "shown");
  std::string outText = out.finish();
  EXPECT_EQ(outText, "[INFO]    shown\n");
  EXPECT_EQ(Captured(*fresh), (Lines{"[INFO]    shown"}));
  // This instance lives until the process ends, so its lines would otherwise still be there for
  // later users of instance().
  fresh->clearMessages();
}

TEST(IntToString, DecimalText) {
  struct Case {
    int32_t value;
    const char* text;
  };
  // INT_MIN gives the longest text: 11 characters and the terminator take 12 of the 16 bytes in
  // the buffer.
  const Case cases[] = {{0, "0"},
                        {-5, "-5"},
                        {7, "7"},
                        {1000000, "1000000"},
                        {INT_MIN, "-2147483648"},
                        {INT_MAX, "2147483647"}};
  for (const Case& c : cases) EXPECT_EQ(IntToString(c.value), c.text);
}

}  // namespace
