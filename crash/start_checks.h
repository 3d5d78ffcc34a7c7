#ifndef CRASH_START_CHECKS_H_
#define CRASH_START_CHECKS_H_

#include <string>
#include <vector>

// What the machine holds in store for a browser about to start, found out before it fails: a
// /dev/shm too small for a browser's shared memory, and user namespaces that its sandbox cannot
// make. Each check gives the WARNING text, or nothing where all is well.

// The /dev/shm warning when the file system at |path| holds less than 512 MiB; empty when it
// holds more, or cannot be measured.
std::string CheckDevShm(const std::string& path = "/dev/shm");

// Makes a short-lived child in a user namespace and a pid namespace of its own, as the calling
// process's own user. Empty when that works; otherwise the warning with the reason: the setting
// below |procSys| that explains the failure when one does, else the error, named as unshare()'s
// (the kernel's checks for a new user namespace are the same for clone() and unshare()).
std::string CheckUserNamespaces(const std::string& procSys = "/proc/sys");

// Why unshare() of a user namespace failed with |error| (or its child died of |signal|, when not
// 0): the setting below |procSys| that explains it, when one does ("user.max_user_namespaces is
// 0"; for a user without privileges "kernel.unprivileged_userns_clone is 0" or
// "kernel.apparmor_restrict_unprivileged_userns is 1"), else "unshare: " and the error's text.
std::string UserNamespaceFailureReason(int error, int signal, const std::string& procSys,
                                       bool privileged);

// Both checks, in that order, for a browser started with |arguments|; the namespace check is
// left out when they hold "--no-sandbox".
std::vector<std::string> RunStartChecks(const std::vector<std::string>& arguments);

#endif  // CRASH_START_CHECKS_H_
