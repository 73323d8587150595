#include "platform/durable_move.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace platform {
namespace {

// O_NONBLOCK: a FIFO put in the place of the file to move fails the
// flush (EINVAL) instead of holding the open for ever; a flush does not
// care for the flag.
bool syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Gives "." for "a.txt", "/" for "/a.txt" and "data" for "data/a.txt".
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool durableReplace(const std::string& from, const std::string& to) {
  // If the rename reached the disk before the data, a crash could leave the target's name on an
  // incomplete file.
  if (!syncPath(from, O_RDONLY)) return false;
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  syncPath(folderOf(to), O_RDONLY | O_DIRECTORY);
  return true;
}

}  // namespace platform
