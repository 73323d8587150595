/*
 * Runs a check in a forked child that is subject to file permissions, and turns the child's exit
 * status into a result. The parent looks up the user before forking; the child drops root, tests
 * the probe file and only then calls check(). Two reserved statuses report a failed preparation,
 * which becomes a reason to skip.
 */
#include "support/unprivileged_child.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace {

// Exit statuses the child uses before check() runs.
constexpr int kCannotDrop = 200;
constexpr int kNotEnforced = 201;

}  // namespace

// check() must not return 200 or 201, which would be read as a skip, and only the low eight bits
// survive: 256 arrives as 0.
UnprivilegedResult runUnprivileged(const std::string& probePath, const std::function<int()>& check) {
  UnprivilegedResult result;
  uid_t nobodyUser = 0;
  gid_t nobodyGroup = 0;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
      result.skipWhy = "running as root and there is no user nobody to drop to";
      return result;
    }
    nobodyUser = nobody->pw_uid;
    nobodyGroup = nobody->pw_gid;
  }
  pid_t child = ::fork();
  if (child < 0) {
    result.skipWhy = "fork failed";
    return result;
  }
  if (child == 0) {
    if (::geteuid() == 0) {
      // Groups go first: after setuid the process no longer has the privilege to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGroup) != 0 || ::setuid(nobodyUser) != 0) {
        ::_exit(kCannotDrop);
      }
    }
    // Only EACCES proves enforcement; a missing probe file also ends in kNotEnforced.
    int fd = ::open(probePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) ::_exit(kNotEnforced);
    ::_exit(check());
  }
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so it is retried.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    result.skipWhy = "the child did not exit normally";
    result.ran = true;  // a crash is a failure, not a reason to skip
    result.status = -1;
    return result;
  }
  int code = WEXITSTATUS(status);
  if (code == kCannotDrop) {
    result.skipWhy = "cannot drop privileges to nobody (setuid refused)";
  } else if (code == kNotEnforced) {
    result.skipWhy = "file permissions are not enforced for this user (mode 000 file opened)";
  } else {
    result.ran = true;
    result.status = code;
  }
  return result;
}

// Changes folders only; files keep their modes, so a probe file with mode 000 stays unreadable.
// Folders above root are not touched.
void openToOthers(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::permissions(root, fs::perms(0755), ignored);
  // Each folder is opened up before the increment descends into it.
  for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms(0755), ignored);
  }
}
