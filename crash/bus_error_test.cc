/*
 * Feeds the lookups fixed maps and mountinfo texts and compares their answers case by case, then
 * checks the limits of the fullness rule and the exact wording of the message. The two texts agree
 * on their devices: 00:1a and 00:2b in the maps are 0:26 and 0:43 in mountinfo.
 */
#include "crash/bus_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The fourth line has only padding after its inode and the fifth a bracketed name, two ways for a
// mapping to have no file; the third has a path with a space in it.
const char kMaps[] =
    "55d0c0a00000-55d0c0a21000 r-xp 00000000 08:01 1835012    /usr/lib/chromium/chromium\n"
    "7f1200000000-7f1200400000 rw-s 00000000 00:1a 77         "
    "/dev/shm/.org.chromium.Chromium.Xy12 (deleted)\n"
    "7f1300000000-7f1300100000 rw-s 00001000 00:2b 12         /tmp/my dir/file\n"
    "7f1400000000-7f1400021000 rw-p 00000000 00:00 0          \n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0          [stack]\n";

TEST(FindMappedFile, NamesTheFileAndDeviceOfTheMappingThatHoldsTheAddress) {
  struct Case {
    uint64_t address;
    bool found;
    std::string path;
    std::string device;
  };
  const Case cases[] = {
      {0x55d0c0a00010, true, "/usr/lib/chromium/chromium", "08:01"},
      {0x7f1200001000, true, "/dev/shm/.org.chromium.Chromium.Xy12", "00:1a"},
      {0x7f13000fffff, true, "/tmp/my dir/file", "00:2b"},
      {0x7f1300100000, false, "", ""},  // the end is not in it
      {0x7f1400000100, false, "", ""},  // anonymous
      {0x7ffd00000100, false, "", ""},  // stack
      {0x1000, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string path;
    std::string device;
    EXPECT_EQ(FindMappedFile(kMaps, c.address, &path, &device), c.found);
    // A miss must leave both strings as they were, which is empty here.
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(device, c.device);
  }
}

// Device 0:26 is mounted at /dev and again at /dev/shm, so both match a path in /dev/shm and only
// the length decides. The doubled backslash puts \040 into the text.
const char kMountinfo[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "25 22 0:26 / /dev rw,nosuid shared:2 - tmpfs tmpfs rw\n"
    "27 25 0:26 / /dev/shm rw,nosuid,nodev shared:3 - tmpfs tmpfs rw,size=65536k\n"
    "40 22 0:43 / /tmp/my\\040dir rw - tmpfs tmpfs rw\n"
    "41 22 0:43 / /tmp/my\\040dir/deeper rw - tmpfs tmpfs rw\n";

TEST(FindMountPoint, TakesTheLongestMountPointOfTheSameDevice) {
  struct Case {
    const char* device;
    const char* path;
    bool found;
    std::string mountPoint;
  };
  const Case cases[] = {
      {"00:1a", "/dev/shm/x", true, "/dev/shm"},  // 0x1a is 26: /dev and /dev/shm; the longer
      {"08:01", "/usr/lib/chromium/chromium", true, "/"},
      {"00:2b", "/tmp/my dir/deeper/f", true, "/tmp/my dir/deeper"},
      {"00:2b", "/tmp/my dir/f", true, "/tmp/my dir"},
      {"00:2b", "/tmp/my dirt/f", false, ""},  // a prefix, but no folder of it
      {"00:1b", "/dev/shm/x", false, ""},      // no mount of that device: another namespace's
      {"nonsense", "/dev/shm/x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.path);
    std::string mountPoint;
    EXPECT_EQ(FindMountPoint(kMountinfo, c.device, c.path, &mountPoint), c.found);
    EXPECT_EQ(mountPoint, c.mountPoint);
  }
}

TEST(IsFileSystemFull, BelowOnePercentOrOneMebibyteFree) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    uint64_t total;
    uint64_t free;
    bool full;
  };
  // Of 64 MiB, 1 MiB is more than 1 %, so there the 1 MiB rule draws the line; of 1000 MiB, 9 MiB
  // is well above 1 MiB and the 1 % rule draws it.
  const Case cases[] = {
      {64 * kMiB, 0, true},          {64 * kMiB, kMiB - 1, true},     {64 * kMiB, kMiB, false},
      {1000 * kMiB, 9 * kMiB, true}, {1000 * kMiB, 10 * kMiB, false}, {2 * kMiB, 2 * kMiB, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsFileSystemFull(c.total, c.free), c.full) << c.total << " " << c.free;
  }
}

TEST(FormatFullFileSystemBusError, AdvisesALargerDevShmOnlyForDevShm) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  EXPECT_EQ(FormatFullFileSystemBusError(42, "/dev/shm/.org.chromium.Chromium.Xy12", "/dev/shm",
                                         64 * kMiB, 64 * kMiB),
            "The crash of process 42 was a SIGBUS in /dev/shm/.org.chromium.Chromium.Xy12 on a "
            "full file system: /dev/shm holds 64 MiB, 64 MiB used; give the browser a larger "
            "/dev/shm (docker run --shm-size=2g) or start Chromium with --disable-dev-shm-usage");
  // 4096 bytes short of 2 MiB still rounds to 2 MiB used, and a mount point other than /dev/shm
  // ends the line without advice.
  EXPECT_EQ(FormatFullFileSystemBusError(7, "/tmp/fs/file", "/tmp/fs", 2 * kMiB, 2 * kMiB - 4096),
            "The crash of process 7 was a SIGBUS in /tmp/fs/file on a full file system: /tmp/fs "
            "holds 2 MiB, 2 MiB used");
}

}  // namespace
