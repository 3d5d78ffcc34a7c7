#include "crash/proc_maps.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The text up to the first NUL: what the C string functions see of a piece.
std::string_view UpToNul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace

bool ParseMapsLine(std::string_view line, MapsLine* out) {
  // sscanf needs a terminated string; the kernel's lines are short, so the copy is cheap.
  std::string text(UpToNul(line));
  unsigned long start = 0;
  unsigned long end = 0;
  char write = 0;
  char execute = 0;
  if (std::sscanf(text.c_str(), "%lX-%lX %*c%c%c", &start, &end, &write, &execute) != 4) {
    return false;
  }
  out->start = start;
  out->end = end;
  out->write = write;
  out->execute = execute;
  return true;
}

void ProcMaps::addPiece(std::string_view piece) {
  piece = UpToNul(piece);
  if (piece.empty()) return;
  // The rest of a long line is no line of its own: it is never parsed (a path may hold text
  // that looks like a range) and is listed with the line, so a listed line is never cut short.
  if (!midLine_) {
    lineListed_ = false;
    MapsLine line;
    if (ParseMapsLine(piece, &line) && line.execute == 'x' && line.write != 'w') {
      codeRanges_.push_back(AddressRange{line.start, line.end});
    }
  }
  if (piece.find('/') != std::string_view::npos) lineListed_ = true;
  if (lineListed_) libraryLines_.emplace_back(piece);
  midLine_ = piece.back() != '\n';
}

ProcMaps ProcMaps::FromText(std::string_view text) {
  ProcMaps maps;
  while (!text.empty()) {
    size_t length = text.find('\n');
    length = length == std::string_view::npos ? text.size() : length + 1;
    if (length > kPieceLength) length = kPieceLength;
    maps.addPiece(text.substr(0, length));
    text.remove_prefix(length);
  }
  return maps;
}

bool ProcMaps::isCode(uint64_t address) const {
  for (const AddressRange& range : codeRanges_) {
    if (range.start <= address && address < range.end) return true;
  }
  return false;
}

bool ReadProcMaps(pid_t pid, ProcMaps* maps) {
  *maps = ProcMaps();
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/maps", static_cast<int>(pid));
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "re"));
  if (!file) return false;
  char piece[ProcMaps::kPieceLength + 1];
  while (std::fgets(piece, sizeof(piece), file.get()) != nullptr) {
    maps->addPiece(std::string_view(piece, std::strlen(piece)));
  }
  return true;
}

std::vector<MapsEntry> ParseMapsEntries(std::string_view maps) {
  std::vector<MapsEntry> entries;
  size_t at = 0;
  while (at < maps.size()) {
    size_t end = maps.find('\n', at);
    if (end == std::string_view::npos) end = maps.size();
    const std::string line(maps.substr(at, end - at));
    at = end + 1;
    unsigned long start = 0, stop = 0, offset = 0;
    char perms[8] = {};
    char inode[32] = {};
    int pathAt = -1;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %31s %n", &start, &stop, perms, &offset,
                    inode, &pathAt) < 5) {
      continue;
    }
    MapsEntry entry;
    entry.start = start;
    entry.end = stop;
    entry.readable = perms[0] == 'r';
    entry.writable = perms[1] == 'w';
    entry.executable = perms[2] == 'x';
    entry.priv = perms[3] == 'p';
    entry.offset = offset;
    entry.inode = inode;
    if (pathAt >= 0 && static_cast<size_t>(pathAt) < line.size()) {
      entry.path = line.substr(static_cast<size_t>(pathAt));
    }
    entries.push_back(entry);
  }
  return entries;
}
