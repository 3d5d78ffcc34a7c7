// The minidump store: where dumps land in a directory that others may write, and the bound on
// how many dumps and bytes one launcher writes.

#include "crash/crash_dump.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crash/minidump_writer.h"
#include "gtest/gtest.h"
#include "logging/logger.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

constexpr pid_t kPid = 4242;
const char kComm[] = "Web Content";

// |name| in |dir|.
std::string In(const std::string& dir, const std::string& name) {
  std::string path = dir;
  path.append("/").append(name);
  return path;
}

// A hidden name beside |name| made of it, this process's pid and |serial|: a temporary that a
// writer could have given the file before it is renamed to |name|.
std::string HiddenBeside(const std::string& dir, const std::string& name, int serial) {
  std::string path = dir;
  path.append("/.").append(name).append(".").append(std::to_string(getpid()));
  path.append(".").append(std::to_string(serial)).append(".tmp");
  return path;
}

// A dump's file name for each of the few seconds from |now|: one of them is the name the store
// gives, whenever in them the dump is saved.
std::vector<std::string> NamesOfTheNextSeconds(time_t now, int suffix) {
  std::vector<std::string> names;
  for (time_t t = now; t < now + 5; ++t) {
    std::string name = MinidumpFileName(t, kPid, kComm);
    if (suffix > 0) name.insert(name.size() - 4, "-" + std::to_string(suffix));
    names.push_back(name);
  }
  return names;
}

// What is planted under a name, and how to see afterwards that it was left as it was.
struct Planted {
  std::string path;
  bool symlink = false;
  std::string text;  // a file's content or a symlink's target
};

enum class Kind { kFile, kSymlinkToAFile, kDanglingSymlink, kDirectory };

// Plants |kind| at |path|; the targets of symlinks go to |outside|.
bool Plant(Kind kind, const std::string& path, const std::string& outside, Planted* planted) {
  planted->path = path;
  switch (kind) {
    case Kind::kFile:
      planted->text = "planted at " + path;
      return WriteFileText(path, planted->text);
    case Kind::kSymlinkToAFile:
      planted->symlink = true;
      planted->text = outside + "/target";
      return WriteFileText(planted->text, "target") &&
             symlink(planted->text.c_str(), path.c_str()) == 0;
    case Kind::kDanglingSymlink:
      planted->symlink = true;
      planted->text = outside + "/absent";
      return symlink(planted->text.c_str(), path.c_str()) == 0;
    case Kind::kDirectory:
      return mkdir(path.c_str(), 0755) == 0;
  }
  return false;
}

void ExpectUntouched(Kind kind, const Planted& planted, const std::string& outside) {
  struct stat info {};
  ASSERT_EQ(lstat(planted.path.c_str(), &info), 0) << planted.path;
  switch (kind) {
    case Kind::kFile:
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(ReadFileText(planted.path), planted.text);
      break;
    case Kind::kSymlinkToAFile:
    case Kind::kDanglingSymlink: {
      ASSERT_TRUE(S_ISLNK(info.st_mode)) << planted.path;
      char target[4096];
      const ssize_t n = readlink(planted.path.c_str(), target, sizeof target);
      EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), planted.text);
      if (kind == Kind::kSymlinkToAFile) {
        EXPECT_EQ(ReadFileText(planted.text), "target");
      } else {
        EXPECT_NE(access((outside + "/absent").c_str(), F_OK), 0) << "the symlink was followed";
      }
      break;
    }
    case Kind::kDirectory:
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_TRUE(DirectoryEntries(planted.path).empty());
      break;
  }
}

// The dump at |path|: a regular file of mode 0600 of this user, holding |bytes|.
void ExpectDumpAt(const std::string& path, const std::string& bytes, uid_t owner) {
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(ReadFileText(path), bytes);
}

// A directory like /tmp that every user may write, each only its own files, with a folder
// beside it for the targets of symlinks.
struct StickyDir {
  StickyDir() {
    dir = top.path() + "/crash";
    outside = top.path() + "/outside";
    ok = top.ok() && mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 01777) == 0 &&
         mkdir(outside.c_str(), 0755) == 0;
  }
  TempDir top;
  std::string dir;
  std::string outside;
  bool ok = false;
};

class MinidumpStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sticky_.ok); }
  void TearDown() override { MinidumpStore::instance().configure(""); }

  StickyDir sticky_;
  const std::string& dir_ = sticky_.dir;
  const std::string& outside_ = sticky_.outside;
};

// Whatever is planted under the dump's name and its first suffixed name (and under the hidden
// names that the launcher's pid would give a temporary beside them) is left as it was: not
// replaced, not followed, not written. The dump lands whole under the next free name, the one
// the store reports, and nothing else is left in the directory.
TEST_F(MinidumpStoreTest, PlantedNamesAreNeverReplacedFollowedOrWritten) {
  struct Case {
    const char* name;
    Kind kind;
    int taken;  // the dump's name and this many suffixed names after it
  };
  const Case cases[] = {
      {"a file", Kind::kFile, 1},
      {"a file and a file", Kind::kFile, 2},
      {"a symlink to a file outside", Kind::kSymlinkToAFile, 1},
      {"a dangling symlink", Kind::kDanglingSymlink, 2},
      {"a directory", Kind::kDirectory, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StickyDir sticky;
    ASSERT_TRUE(sticky.ok);
    const std::string& dir = sticky.dir;
    const std::string& outside = sticky.outside;
    const time_t start = time(nullptr);
    std::vector<Planted> planted;
    for (int suffix = 0; suffix < c.taken; ++suffix) {
      for (const std::string& name : NamesOfTheNextSeconds(start, suffix)) {
        planted.emplace_back();
        ASSERT_TRUE(Plant(c.kind, In(dir, name), outside, &planted.back())) << name;
        for (int serial = 0; serial < 16; ++serial) {
          const std::string hidden = HiddenBeside(dir, name, serial);
          ASSERT_TRUE(WriteFileText(hidden, "planted at " + hidden));
          planted.push_back({hidden, false, "planted at " + hidden});
        }
      }
    }
    const std::set<std::string> before = DirectoryEntries(dir);
    MinidumpStore::instance().configure(dir);
    const std::string bytes = std::string("MDMP") + c.name;
    const std::string path = MinidumpStore::instance().save(kPid, kComm, bytes);

    std::set<std::string> expected;
    for (const std::string& name : NamesOfTheNextSeconds(start, c.taken))
      expected.insert(In(dir, name));
    EXPECT_EQ(expected.count(path), 1u) << "the dump was saved as \"" << path << "\"";
    ExpectDumpAt(path, bytes, geteuid());
    for (const Planted& p : planted) {
      const bool hidden = p.path.find("/.") != std::string::npos;
      ExpectUntouched(hidden ? Kind::kFile : c.kind, p, outside);
    }
    std::set<std::string> after = DirectoryEntries(dir);
    after.erase(path.substr(dir.size() + 1));
    EXPECT_EQ(after, before) << "a file was left beside the dump";
  }
}

// In a sticky directory a launcher that is not root may neither replace nor remove another
// user's file: the dump lands beside it under the next name.
TEST_F(MinidumpStoreTest, AnotherUsersFileInAStickyDirectoryIsLeftAndTheDumpLandsBeside) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher's side as another user";
  const char* user = getenv("RUVEX_SANDBOX_USER");
  const passwd* account = getpwnam(user != nullptr && *user != '\0' ? user : "ruvexsandbox");
  if (account == nullptr || account->pw_uid == 0) GTEST_SKIP() << "no ordinary user to run as";
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  ASSERT_EQ(chmod(sticky_.top.path().c_str(), 0711), 0);

  // root's files under the dump's name in each of the next seconds.
  const time_t start = time(nullptr);
  std::vector<Planted> planted;
  for (const std::string& name : NamesOfTheNextSeconds(start, 0)) {
    planted.emplace_back();
    ASSERT_TRUE(Plant(Kind::kFile, In(dir_, name), outside_, &planted.back()));
    ASSERT_EQ(chmod(planted.back().path.c_str(), 0666), 0);
  }
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    Logger logger(INFO, false);
    MinidumpStore::instance().configure(dir_);
    std::string report = MinidumpStore::instance().save(kPid, kComm, "MDMP as the user");
    for (const std::string& line : logger.takeMessages()) report += "\n" + line;
    const bool sent =
        write(channel[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(sent ? 0 : 3);
  }
  close(channel[1]);
  std::string report;
  char chunk[512];
  for (ssize_t n; (n = read(channel[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::set<std::string> expected;
  for (const std::string& name : NamesOfTheNextSeconds(start, 1)) expected.insert(In(dir_, name));
  EXPECT_EQ(expected.count(report), 1u) << "the store reported \"" << report << "\"";
  ExpectDumpAt(report, "MDMP as the user", uid);
  for (const Planted& p : planted) ExpectUntouched(Kind::kFile, p, outside_);
}

// Two browsers in pid namespaces of their own are each pid 1 with the same comm: their dumps of
// one second share a name, and every one of them is kept under a name of its own.
TEST_F(MinidumpStoreTest, DumpsOfOneProcessInOneSecondAreAllKept) {
  MinidumpStore::instance().configure(dir_);
  std::vector<std::string> paths;
  // Saved again should a second begin between the first and the last dump.
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (const std::string& name : DirectoryEntries(dir_)) unlink((In(dir_, name)).c_str());
    paths.clear();
    const time_t started = time(nullptr);
    for (int i = 0; i < 3; ++i) {
      paths.push_back(MinidumpStore::instance().save(1, "chromium", "MDMP " + std::to_string(i)));
    }
    if (time(nullptr) == started) break;
  }
  ASSERT_EQ(paths.size(), 3u);
  ASSERT_FALSE(paths[0].empty());
  const std::string first = paths[0].substr(0, paths[0].size() - 4);
  EXPECT_EQ(paths[1], first + "-1.dmp");
  EXPECT_EQ(paths[2], first + "-2.dmp");
  for (int i = 0; i < 3; ++i) ExpectDumpAt(paths[i], "MDMP " + std::to_string(i), geteuid());
  EXPECT_EQ(DirectoryEntries(dir_).size(), 3u);
}

// When the name and every suffixed name up to the bound are taken, a WARNING line says so and
// nothing is written or replaced.
TEST_F(MinidumpStoreTest, EveryNameTakenCostsAWarningAndReplacesNothing) {
  const time_t start = time(nullptr);
  for (int suffix = 0; suffix <= MinidumpStore::kMaxNameSuffix; ++suffix) {
    for (const std::string& name : NamesOfTheNextSeconds(start, suffix)) {
      ASSERT_TRUE(WriteFileText(In(dir_, name), name));
    }
  }
  const std::set<std::string> before = DirectoryEntries(dir_);
  MinidumpStore::instance().configure(dir_);
  Logger logger(INFO, false);
  EXPECT_EQ(MinidumpStore::instance().save(kPid, kComm, "MDMP"), "");
  const std::vector<std::string> lines = logger.takeMessages();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "[WARNING] Unable to write the minidump of process " +
                             std::to_string(kPid) + " to " + dir_ + ": ";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("-WebContent.dmp and its suffixed names up to "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("-WebContent-99.dmp are all taken"), std::string::npos) << lines[0];
  EXPECT_EQ(DirectoryEntries(dir_), before);
  for (const std::string& name : before) EXPECT_EQ(ReadFileText(In(dir_, name)), name);
}

// A directory removed and made anew under its name (a collector that empties it that way) still
// gets the dumps.
TEST_F(MinidumpStoreTest, DirectoryMadeAnewStillGetsTheDumps) {
  MinidumpStore::instance().configure(dir_);
  const std::string moved = sticky_.top.path() + "/moved";
  ASSERT_EQ(rename(dir_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(rmdir(moved.c_str()), 0);
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  const std::string path = MinidumpStore::instance().save(kPid, kComm, "MDMP anew");
  EXPECT_EQ(path.rfind(dir_ + "/", 0), 0u) << path;
  ExpectDumpAt(path, "MDMP anew", geteuid());
  EXPECT_EQ(DirectoryEntries(dir_).size(), 1u);
}

// Other users who may write the directory may remove or rename the dumps in it, unless it is
// sticky: a WARNING line at the start says so.
TEST(MinidumpStore, WarnsOfADirectoryThatOtherUsersMayWrite) {
  struct Case {
    mode_t mode;
    bool warned;
  };
  const Case cases[] = {{0700, false}, {0755, false},  {0777, true},  {0757, true},
                        {0775, true},  {01777, false}, {01770, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    Logger logger(INFO, false);
    MinidumpStore::instance().configure(dir.path());
    const std::vector<std::string> lines = logger.takeMessages();
    const std::vector<std::string> warning = {"[WARNING] The crash directory " + dir.path() +
                                              " can be written by other users"};
    EXPECT_EQ(lines, c.warned ? warning : std::vector<std::string>());
    MinidumpStore::instance().configure("");
  }
}

// Once a dump is refused for the bound, every later one is too, smaller ones included, after
// one WARNING line that says how many dumps and bytes were written.
TEST_F(MinidumpStoreTest, TheBoundRefusesEveryLaterDumpAfterOneWarning) {
  struct Case {
    const char* name;
    size_t maxDumps;
    uint64_t maxBytes;
    std::vector<size_t> sizes;
    size_t written;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"count", 2, MinidumpStore::kMaxBytes, {100, 100, 100, 1}, 2, 200},
      {"bytes, a smaller dump after the refusal", 100, 1000, {600, 600, 100, 1}, 1, 600},
      {"bytes spent to the last", 100, 1000, {400, 600, 1, 1}, 2, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MinidumpStore::instance().configure(dir.path(), c.maxDumps, c.maxBytes);
    Logger logger(INFO, false);
    size_t written = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string path = MinidumpStore::instance().save(kPid + static_cast<pid_t>(i), kComm,
                                                              std::string(c.sizes[i], 'x'));
      if (path.empty()) continue;
      ++written;
      EXPECT_LT(i, c.written) << "written after a refusal: " << path;
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(DirectoryEntries(dir.path()).size(), c.written);
    const std::vector<std::string> warning = {"[WARNING] No more minidumps are written to " +
                                              dir.path() + ": this launcher has written " +
                                              std::to_string(c.written) + " of them (" +
                                              std::to_string(c.bytes) + " bytes), the most it may"};
    EXPECT_EQ(logger.takeMessages(), warning);
  }
}

// What is left of the bound is known before a dump is made, and once the count or the bytes
// are spent nothing is left for good: the dumper then stops and reads nothing.
TEST_F(MinidumpStoreTest, WhatIsLeftOfTheBoundIsKnownBeforeTheDump) {
  struct Case {
    const char* name;
    size_t maxDumps;
    uint64_t maxBytes;
    std::vector<size_t> sizes;
    std::vector<int64_t> left;  // before each dump; -1: none
  };
  const Case cases[] = {
      {"bytes", 100, 1000, {600, 400, 1}, {1000, 400, -1, -1}},
      {"count", 2, 1000, {10, 10, 10}, {1000, 990, -1, -1}},
      {"a dump too big for what is left", 100, 1000, {600, 600, 1}, {1000, 400, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MinidumpStore::instance().configure(dir.path(), c.maxDumps, c.maxBytes);
    Logger logger(INFO, false);
    std::vector<int64_t> left;
    for (size_t i = 0;; ++i) {
      const std::optional<uint64_t> now = MinidumpStore::instance().bytesLeft();
      left.push_back(now ? static_cast<int64_t>(*now) : -1);
      if (i == c.sizes.size()) break;
      MinidumpStore::instance().save(kPid, kComm, std::string(c.sizes[i], 'x'));
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(logger.takeMessages().size(), 1u);
  }
  MinidumpStore::instance().configure("");
  EXPECT_FALSE(MinidumpStore::instance().bytesLeft().has_value());
}

}  // namespace
