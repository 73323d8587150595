/*
 * Passes a folder descriptor and an entry name straight to the *at system calls, so the kernel
 * resolves the name from that folder and no path is built here. Two small helpers convert between
 * the system's structures and the platform's types. Failures keep the errno of the failing call,
 * except in syncFolder, which restores the earlier value.
 */
#include "platform/folder_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/beneath.h"

namespace platform {
namespace {

timespec toTimespec(const FileTime& time) {
  // UTIME_OMIT leaves this timestamp as it is, so access and modification times can be set
  // independently.
  if (!time.set) return {0, UTIME_OMIT};
  return {static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)};
}

EntryKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISDIR(mode)) return EntryKind::kFolder;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

}  // namespace

bool lookAt(int folderFd, const std::string& name, EntryFacts& facts) {
  struct stat st {};
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  facts.kind = kindOf(st.st_mode);
  // Drops the file type bits and keeps set-id, sticky and access bits: 0100644 becomes 0644.
  facts.permissions = st.st_mode & 07777;
  return true;
}

bool setPermissionsAt(int folderFd, const std::string& name, unsigned permissions) {
  return ::fchmodat(folderFd, name.c_str(), static_cast<mode_t>(permissions), AT_SYMLINK_NOFOLLOW) == 0;
}

bool makeFolderAt(int folderFd, const std::string& name) {
  return ::mkdirat(folderFd, name.c_str(), 0755) == 0;
}

int createFileAt(int folderFd, const std::string& name, unsigned permissions) {
  // O_CREAT with O_EXCL makes the check and the creation one atomic step.
  return ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(permissions));
}

bool removeAt(int folderFd, const std::string& name, bool folder) {
  return ::unlinkat(folderFd, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0;
}

bool renameAt(int folderFd, const std::string& from, const std::string& to) {
  return ::renameat(folderFd, from.c_str(), folderFd, to.c_str()) == 0;
}

bool makeSymlinkAt(int folderFd, const std::string& name, const std::string& target) {
  return ::symlinkat(target.c_str(), folderFd, name.c_str()) == 0;
}

bool setLinkTimesAt(int folderFd, const std::string& name, const FileTimes& times) {
  const timespec both[2] = {toTimespec(times.access), toTimespec(times.modification)};
  return ::utimensat(folderFd, name.c_str(), both, AT_SYMLINK_NOFOLLOW) == 0;
}

bool makeHardlinkAt(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName) {
  // With flags 0, Linux links a symbolic link itself; AT_SYMLINK_FOLLOW would link its target.
  return ::linkat(fromFolder, fromName.c_str(), toFolder, toName.c_str(), 0) == 0;
}

void syncFolder(int folderFd) {
  // The descriptors of beneath.h are O_PATH, which cannot be flushed
  // themselves.
  const int saved = errno;
  // Opening "." reaches the same folder even if it has been renamed meanwhile.
  const int folder = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  errno = saved;
}

int openFolderForMetadata(int rootFd, const std::string& relative) {
  // POSIX refuses to open a folder for writing; read access is enough, since fchmod checks
  // ownership.
  return openBeneath(rootFd, relative, O_RDONLY | O_DIRECTORY);
}

}  // namespace platform
