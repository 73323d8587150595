#include "platform/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <vector>

#if defined(SYS_openat2)
#include <linux/openat2.h>
#endif

namespace platform {
namespace {

// Closes on scope exit without disturbing errno, which the caller reports.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(-1); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  void reset(int fd) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

using Names = std::vector<std::string>;

// The named components of relative; false with EXDEV for an absolute path
// or a ".." component.
bool splitBeneath(const std::string& relative, Names& names) {
  if (!relative.empty() && relative.front() == '/') {
    errno = EXDEV;
    return false;
  }
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string_view name(relative.data() + start, end - start);
    if (name == "..") {
      errno = EXDEV;
      return false;
    }
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return true;
}

std::string joined(const Names& names, size_t count) {
  if (count == 0) return ".";
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += names[i];
  }
  return path;
}

// Set once openat2 has answered ENOSYS: the kernel predates it (or a
// sandbox hides it), and asking again would only cost a system call.
std::atomic<bool> kernelLacksOpenat2{false};

constexpr int kNoResult = -2;

// openat2 of the first count names with every rule enforced by the kernel.
// kNoResult when the kernel cannot be asked; else the descriptor or -1
// with errno.
int openInKernel(int rootFd, const Names& names, size_t count, int flags, mode_t mode) {
#if defined(SYS_openat2)
  if (kernelLacksOpenat2.load(std::memory_order_relaxed)) return kNoResult;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path = joined(names, count);
  const long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ENOSYS) {
    kernelLacksOpenat2.store(true, std::memory_order_relaxed);
    return kNoResult;
  }
  // Some container filters refuse system calls they do not know with
  // EPERM; the walk is as strict, so it answers instead.
  if (errno == EPERM) return kNoResult;
  return -1;
#else
  (void)rootFd, (void)names, (void)count, (void)flags, (void)mode;
  return kNoResult;
#endif
}

// After an open with O_NOFOLLOW failed with ENOTDIR: a symbolic link in
// that place is reported as ELOOP, as openat2 reports it.
void refineNotAFolder(int atFd, const std::string& name) {
  struct stat st {};
  errno =
      ::fstatat(atFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
}

// One component that must be a folder, not followed if it is a link.
int openFolderStep(int atFd, const std::string& name) {
  const int fd = ::openat(atFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) refineNotAFolder(atFd, name);
  return fd;
}

int openByWalk(int rootFd, const Names& names, size_t count, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (count == 0) return ::openat(rootFd, ".", flags, mode);
  OwnedFd folder;
  int at = rootFd;
  for (size_t i = 0; i + 1 < count; ++i) {
    const int next = openFolderStep(at, names[i]);
    if (next < 0) return -1;
    folder.reset(next);
    at = next;
  }
  const int fd = ::openat(at, names[count - 1].c_str(), flags, mode);
  if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY) != 0) refineNotAFolder(at, names[count - 1]);
  return fd;
}

int openNames(int rootFd, const Names& names, size_t count, int flags, mode_t mode,
              BeneathResolver resolver) {
  if (resolver == BeneathResolver::Automatic) {
    const int fd = openInKernel(rootFd, names, count, flags, mode);
    if (fd != kNoResult) return fd;
  }
  return openByWalk(rootFd, names, count, flags, mode);
}

// The folder holding the last name (the names are not empty).
int openParentNames(int rootFd, const Names& names, BeneathResolver resolver) {
  return openNames(rootFd, names, names.size() - 1, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, resolver);
}

}  // namespace

int openBeneathRoot(const std::string& folder) {
  return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int openBeneath(int rootFd, const std::string& relative, int flags, mode_t mode, BeneathResolver resolver) {
  Names names;
  if (!splitBeneath(relative, names)) return -1;
  return openNames(rootFd, names, names.size(), flags | O_NOFOLLOW | O_CLOEXEC, mode, resolver);
}

int openParentBeneath(int rootFd, const std::string& relative, std::string& leaf, BeneathResolver resolver) {
  Names names;
  if (!splitBeneath(relative, names)) return -1;
  if (names.empty()) {
    errno = EINVAL;
    return -1;
  }
  const int fd = openParentNames(rootFd, names, resolver);
  if (fd >= 0) leaf = names.back();
  return fd;
}

bool mkdirsBeneath(int rootFd, const std::string& relative, mode_t mode, BeneathResolver resolver) {
  Names names;
  if (!splitBeneath(relative, names)) return false;
  if (names.empty()) return true;
  // The usual case, a folder that is there already, in one call.
  if (resolver == BeneathResolver::Automatic) {
    const int fd = openInKernel(rootFd, names, names.size(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (fd == -1 && errno != ENOENT) return false;
  }
  OwnedFd folder;
  int at = rootFd;
  for (const std::string& name : names) {
    // mkdirat never follows a link in the name; an existing link is then
    // refused by the step below.
    if (::mkdirat(at, name.c_str(), mode) != 0 && errno != EEXIST) return false;
    const int next = openFolderStep(at, name);
    if (next < 0) return false;
    folder.reset(next);
    at = next;
  }
  return true;
}

bool renameBeneath(int rootFd, const std::string& from, const std::string& to, BeneathResolver resolver) {
  std::string fromLeaf;
  std::string toLeaf;
  OwnedFd fromFolder(openParentBeneath(rootFd, from, fromLeaf, resolver));
  if (fromFolder.get() < 0) return false;
  OwnedFd toFolder(openParentBeneath(rootFd, to, toLeaf, resolver));
  if (toFolder.get() < 0) return false;
  return ::renameat(fromFolder.get(), fromLeaf.c_str(), toFolder.get(), toLeaf.c_str()) == 0;
}

}  // namespace platform
