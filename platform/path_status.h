// What stands at a path: its kind and size, looked at through links or
// not, and the path with every link resolved. Nothing is opened for
// reading; a FIFO or device is looked at without a wait.
//
// On Windows a junction, symbolic link or mount point counts as a link
// (any other reparse point, such as a deduplicated or cloud file, counts
// as what it stands for), and resolvedPath answers with "/" between
// components and without the "\\?\" prefix, so it compares with the
// engine's paths as on the other systems.
//
// Callers: the engine (whether a folder exists, a file's size before it is
// read, the links of the installation bounds). Stateless; any thread.
#ifndef LAUNCHER_PLATFORM_PATH_STATUS_H
#define LAUNCHER_PLATFORM_PATH_STATUS_H

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class PathKind {
  kNone,     // nothing could be looked at: error says why (ENOENT: nothing there)
  kRegular,  // a regular file
  kFolder,
  kLink,   // only from linkStatus: a symbolic link (or Windows reparse link)
  kOther,  // a FIFO, device, socket
};

struct PathStatus {
  PathKind kind = PathKind::kNone;
  uint64_t size = 0;  // bytes, for a regular file
  int error = 0;      // errno when kind is kNone, else 0
};

// stat(2): links are followed. errno is set as error when kind is kNone.
PathStatus pathStatus(const std::string& path);
// lstat(2): a link as the last component is itself the answer.
PathStatus linkStatus(const std::string& path);

// realpath(3): the absolute path of what path names, through every link,
// with no "." or ".." left. nullopt with errno (ENOENT when it, or a
// folder on its way, is missing).
std::optional<std::string> resolvedPath(const std::string& path);

}  // namespace platform

#endif  // LAUNCHER_PLATFORM_PATH_STATUS_H
