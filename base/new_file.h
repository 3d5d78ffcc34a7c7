#ifndef BASE_NEW_FILE_H_
#define BASE_NEW_FILE_H_

#include <string>
#include <string_view>

// Writing a whole file under a name of its own in a directory that others may write too (a
// shared folder, /tmp): nothing that is already there, file or symlink or directory, anyone's,
// is ever replaced, followed, opened or written, and the file has no name at all until it is
// whole, so there is no temporary name for anybody to guess and plant.

// How the file is made before it gets its name.
enum class NewFileWay {
  // An unnamed file of the directory (O_TMPFILE), linked in under its name with linkat(2); where
  // the file system makes no unnamed files, the next way.
  kUnnamed,
  // A file under a random hidden name ("." + 16 hexadecimal digits from getrandom(2) + ".tmp",
  // made with O_EXCL and O_NOFOLLOW), renamed with renameat2(RENAME_NOREPLACE), or linked and
  // unlinked where the file system has no such rename.
  kRandomTemporary,
};

struct NewFile {
  std::string name;  // the name the file got; empty when it was not written
  int error = 0;     // errno when it was not written; EEXIST when every name was taken
};

// "<stem>-<n><ext>" for |name| = "<stem><ext>", where <ext> is from the last '.' that is not
// the first character; n = 0 gives |name| itself.
std::string SuffixedName(std::string_view name, int n);

// Writes |bytes| into a new file of mode 0600 in the directory open at |dirFd| and gives it the
// first free name of SuffixedName(|name|, 0), SuffixedName(|name|, 1), ...
// SuffixedName(|name|, |maxSuffix|). |name| is one path component.
NewFile WriteNewFile(int dirFd, std::string_view name, std::string_view bytes, int maxSuffix,
                     NewFileWay way = NewFileWay::kUnnamed);

#endif  // BASE_NEW_FILE_H_
