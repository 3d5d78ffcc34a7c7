/*
 * Checks the explanations given for a failed user namespace against a table of made-up settings,
 * and the silence about a /dev/shm that cannot be measured. Each row of the table gets its own
 * temporary directory in place of /proc/sys, so the outcome does not hang on the settings of the
 * machine that runs the test.
 */
#include "crash/start_checks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The setting that explains a failed user namespace, over a fake /proc/sys.
TEST(UserNamespaceFailureReason, NamesTheSettingThatExplainsItElseTheError) {
  struct Case {
    const char* name;
    // Path below the fake /proc/sys and the file's text, newline included as the kernel writes it.
    // A setting left out has no file.
    std::vector<std::pair<std::string, std::string>> settings;
    bool privileged;
    int error;
    std::string expected;
  };
  const Case cases[] = {
      {"no more user namespaces",
       {{"user/max_user_namespaces", "0\n"}},
       true,
       ENOSPC,
       "user.max_user_namespaces is 0"},
      {"Debian's switch, for a user",
       {{"user/max_user_namespaces", "1000\n"}, {"kernel/unprivileged_userns_clone", "0\n"}},
       false,
       EPERM,
       "kernel.unprivileged_userns_clone is 0"},
      {"Debian's switch does not hold root back",
       {{"kernel/unprivileged_userns_clone", "0\n"}},
       true,
       EPERM,
       "unshare: Operation not permitted"},
      {"AppArmor's restriction, for a user",
       {{"kernel/apparmor_restrict_unprivileged_userns", "1\n"}},
       false,
       EACCES,
       "kernel.apparmor_restrict_unprivileged_userns is 1"},
      {"settings that allow it: a seccomp profile",
       {{"user/max_user_namespaces", "1000\n"},
        {"kernel/unprivileged_userns_clone", "1\n"},
        {"kernel/apparmor_restrict_unprivileged_userns", "0\n"}},
       false,
       EPERM,
       "unshare: Operation not permitted"},
      {"no settings at all", {}, false, EINVAL, "unshare: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp() writes the chosen name over the X's, so each row needs a fresh, writable array.
    char pattern[] = "/tmp/start_checks_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ::mkdir((dir + "/user").c_str(), 0755);
    ::mkdir((dir + "/kernel").c_str(), 0755);
    for (const auto& setting : c.settings)
      std::ofstream(dir + "/" + setting.first) << setting.second;
    EXPECT_EQ(UserNamespaceFailureReason(c.error, 0, dir, c.privileged), c.expected);
    // With an error_code, remove_all() reports a failed clean-up here instead of throwing out of
    // the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

TEST(CheckDevShm, SaysNothingOfWhatCannotBeMeasured) {
  EXPECT_EQ(CheckDevShm("/nonexistent/dev/shm"), "");
}

}  // namespace
