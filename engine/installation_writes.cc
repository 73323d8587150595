/*
 * Sorts each path by whether it lies below the current directory and opens, replaces or creates
 * accordingly. A path below it is cut to its relative part and resolved from a descriptor of the
 * root folder, opened for that one operation; other paths take the ordinary platform calls.
 * Replacing only checks the parent folders this way, then moves by the full paths.
 */
#include "engine/installation_writes.h"

#include <cerrno>
#include <optional>

#include "platform/beneath.h"
#include "platform/durable_move.h"
#include "platform/file_io.h"
#include "platform/path_status.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace {

// The part of path below the installation folder; nullopt for a path that
// is not below it.
std::optional<std::string> belowInstallation(const std::string& path) {
  std::string root = platform::narrow(currentDirectory());
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The separator test keeps sibling names out: with root "/opt/game", "/opt/game/a.txt" yields
  // "a.txt", but "/opt/gamedata" has 'd' at index 9 and is refused. The root itself, with or
  // without a trailing slash, yields nullopt too.
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
    return std::nullopt;
  return path.substr(root.size() + 1);
}

class RootFolder {
 public:
  RootFolder() : fd_(platform::openBeneathRoot(platform::narrow(currentDirectory()))) {}
  ~RootFolder() {
    if (fd_ >= 0) {
      // Runs while a caller is returning its failure, so the close must not replace the errno that
      // explains it.
      int saved = errno;
      platform::closeFile(fd_);
      errno = saved;
    }
  }
  RootFolder(const RootFolder&) = delete;
  RootFolder& operator=(const RootFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// True when the folder holding relative's last component is reached
// through no symbolic link.
bool parentBeneath(int root, const std::string& relative) {
  std::string leaf;
  int parent = platform::openParentBeneath(root, relative, leaf);
  if (parent < 0) return false;
  // Only whether the parent could be opened matters here; the descriptor and leaf are dropped.
  platform::closeFile(parent);
  return true;
}

}  // namespace

platform::RegularFile openInstallationFile(const std::string& path, const platform::FileOpenMode& mode) {
  std::optional<std::string> relative = belowInstallation(path);
  if (!relative) return platform::openRegularFile(path, mode);
  RootFolder root;
  // A root folder that cannot be opened fails the open below it (EBADF).
  return platform::openRegularFileBeneath(root.fd(), *relative, mode);
}

bool replaceInstallationFile(const std::string& from, const std::string& to) {
  std::optional<std::string> fromRelative = belowInstallation(from);
  std::optional<std::string> toRelative = belowInstallation(to);
  // One path below the installation is enough to need the root; a path outside it skips the parent
  // check.
  if (fromRelative || toRelative) {
    RootFolder root;
    if (root.fd() < 0) return false;
    if ((fromRelative && !parentBeneath(root.fd(), *fromRelative)) ||
        (toRelative && !parentBeneath(root.fd(), *toRelative)))
      return false;
  }
  return platform::durableReplace(from, to);
}

bool makeInstallationFolders(const std::string& path) {
  std::optional<std::string> relative = belowInstallation(path);
  if (!relative) {
    createDirectories(platform::widen(path));
    // Success is judged by what stands at the path afterwards, so a folder that already existed
    // counts.
    return platform::pathStatus(path).kind == platform::PathKind::kFolder;
  }
  RootFolder root;
  return root.fd() >= 0 && platform::mkdirsBeneath(root.fd(), *relative, 0755);
}
