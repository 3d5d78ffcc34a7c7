#ifndef CRASH_BUS_ERROR_H_
#define CRASH_BUS_ERROR_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

// Why a SIGBUS happened, when it is the one a full file system gives: a page of a mapped file
// that the file system has no room for (a full tmpfs, Chromium's shared memory in a small
// /dev/shm).

// The file of the mapping of /proc/<pid>/maps |maps| that holds |address|, with the device
// ("major:minor" in hex, as the map writes it) of its file system; " (deleted)" is cut off the
// path. False when no mapping of a file holds the address.
bool FindMappedFile(std::string_view maps, uint64_t address, std::string* path,
                    std::string* device);

// The mount point, in /proc/<pid>/mountinfo |mountinfo|, of the file system on |device| ("8:1",
// or the map's "08:01") that holds |path|: the longest mount point of that device that is |path|
// itself or one of its folders. False when none is.
bool FindMountPoint(std::string_view mountinfo, const std::string& device, const std::string& path,
                    std::string* mountPoint);

// Less than 1 % or less than 1 MiB of |totalBytes| is free.
bool IsFileSystemFull(uint64_t totalBytes, uint64_t freeBytes);

// "The crash of process <pid> was a SIGBUS in <file> on a full file system: <mount point> holds
// <N> MiB, <U> MiB used", with the advice about /dev/shm when the mount point is /dev/shm.
std::string FormatFullFileSystemBusError(pid_t pid, const std::string& file,
                                         const std::string& mountPoint, uint64_t totalBytes,
                                         uint64_t usedBytes);

// The WARNING line for a SIGBUS of process |pid| at |address|, when that address lies in a
// mapping of a file whose file system is full; empty otherwise. The file system is looked up in
// the mounts of |viewer| (the browser's own process, whose view of the mounts may differ from
// the launcher's) and then of |pid| itself, and measured through their /proc/<pid>/root. Both
// must still be alive (|pid| held in its crash stop).
std::string ExplainBusError(pid_t pid, uint64_t address, pid_t viewer);

#endif  // CRASH_BUS_ERROR_H_
