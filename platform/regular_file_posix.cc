#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/beneath.h"

namespace platform {
namespace {

// What stands at a path that is not a regular file, for the cause.
FoundKind kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return FoundKind::kFolder;
  if (S_ISFIFO(mode)) return FoundKind::kFifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FoundKind::kDevice;
  if (S_ISSOCK(mode)) return FoundKind::kSocket;
  if (S_ISLNK(mode)) return FoundKind::kLink;
  return FoundKind::kOther;
}

// O_NONBLOCK: opening a FIFO for reading returns at once (and for writing
// fails with ENXIO when no one reads), and no device waits for a carrier.
// O_NOCTTY: a terminal found there never becomes ours. The truncation is
// left to the caller of this, after the check.
int openFlags(const FileOpenMode& mode) {
  int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  switch (mode.access) {
    case FileOpenMode::Access::kRead:
      flags |= O_RDONLY;
      break;
    case FileOpenMode::Access::kWrite:
      flags |= O_WRONLY;
      break;
    case FileOpenMode::Access::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  switch (mode.existing) {
    case FileOpenMode::Existing::kMustExist:
      break;
    case FileOpenMode::Existing::kOpenOrCreate:
      flags |= O_CREAT;
      break;
    case FileOpenMode::Existing::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  if (mode.append) flags |= O_APPEND;
  if (mode.refuseLink) flags |= O_NOFOLLOW;
  return flags;
}

// Errors an open gives for what is not a regular file: a folder opened for
// writing, a FIFO without a reader, a socket, a device without its driver
// or one that would have to wait.
bool mayBeAnotherKind(int error) {
  return error == EISDIR || error == ENXIO || error == ENODEV || error == EAGAIN || error == EWOULDBLOCK;
}

void closeKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

void RegularFile::close() {
  if (descriptor_ >= 0) closeKeepingErrno(descriptor_);
  descriptor_ = -1;
}

namespace {

// What one open came to, before it becomes a RegularFile.
struct Opened {
  int descriptor = -1;
  uint64_t size = 0;
  int error = 0;
  FoundKind kind = FoundKind::kNone;
};

Opened refused(FoundKind kind) { return {-1, 0, 0, kind}; }

Opened failedWith(int error) { return {-1, 0, error, FoundKind::kNone}; }

// The checks shared by both opens, on fd as the open returned it (-1 with
// errno). statPath looks at what stands at the path without following a
// link, for an open that failed the way a FIFO, folder or socket makes it
// fail.
template <typename StatPath>
Opened check(int fd, const FileOpenMode& mode, StatPath statPath) {
  if (fd < 0) {
    const int error = errno;
    struct stat info {};
    if (mayBeAnotherKind(error) && statPath(info) && !S_ISREG(info.st_mode))
      return refused(kindOf(info.st_mode));
    return failedWith(error);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return failedWith(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return refused(kindOf(info.st_mode));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (mode.truncate && mode.access != FileOpenMode::Access::kRead && ::ftruncate(fd, 0) != 0)) {
    const int error = errno;
    ::close(fd);
    return failedWith(error);
  }
  return {fd, mode.truncate ? 0 : static_cast<uint64_t>(info.st_size), 0, FoundKind::kNone};
}

}  // namespace

RegularFile openRegularFile(const char* path, const FileOpenMode& mode) {
  const int fd = ::open(path, openFlags(mode), static_cast<mode_t>(mode.permissions));
  const Opened opened = check(fd, mode, [&](struct stat& info) { return ::lstat(path, &info) == 0; });
  return RegularFile(opened.descriptor, opened.size, opened.error, opened.kind);
}

RegularFile openRegularFile(const std::string& path, const FileOpenMode& mode) {
  return openRegularFile(path.c_str(), mode);
}

RegularFile openRegularFileBeneath(int rootFolder, const std::string& relative, const FileOpenMode& mode) {
  // openBeneath adds O_NOFOLLOW itself: no link is followed below the root.
  const int fd = openBeneath(rootFolder, relative, openFlags(mode), static_cast<mode_t>(mode.permissions));
  const Opened opened = check(fd, mode, [&](struct stat& info) {
    return ::fstatat(rootFolder, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  });
  return RegularFile(opened.descriptor, opened.size, opened.error, opened.kind);
}

}  // namespace platform
