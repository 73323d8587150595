#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

bool validName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Opens the folder itself and checks what was opened, so a folder swapped
// for a link between the check and the use cannot redirect us.
int openFolder(const std::string& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat info {};
  if (::fstat(dir, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 07777) != 0700) {
    ::close(dir);
    return -1;
  }
  return dir;
}

int openLockFile(const std::string& name, const std::string& folder, bool create) {
  if (!validName(name)) return -1;
  if (create && !prepareNamedMutexFolder(folder)) return -1;
  int dir = openFolder(folder);
  if (dir < 0) return -1;
  std::string file = name + ".lock";
  int flags = O_CLOEXEC | O_NOFOLLOW | (create ? O_RDWR | O_CREAT : O_RDONLY);
  int fd = ::openat(dir, file.c_str(), flags, 0600);
  ::close(dir);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct flock wholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however long it grows
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  return lock;
}

}  // namespace

std::string namedMutexFolder() { return "/tmp/.named-mutex-" + std::to_string(::geteuid()); }

bool prepareNamedMutexFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have taken bits away; 0700 is what the check demands.
    // /tmp is sticky, so nobody else can have replaced the new folder.
    if (::chmod(folder.c_str(), 0700) != 0) return false;
  } else if (errno != EEXIST) {
    return false;
  }
  int dir = openFolder(folder);
  if (dir < 0) return false;
  ::close(dir);
  return true;
}

NamedMutex::~NamedMutex() { close(); }

bool NamedMutex::held() const { return fd_ >= 0; }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void NamedMutex::close() {
  if (fd_ >= 0) ::close(fd_);  // the kernel drops the lock with its last descriptor
  fd_ = -1;
}

CreateOutcome createNamedMutex(const std::string& name, NamedMutex& out, const std::string& folder) {
  out.close();
  int fd = openLockFile(name, folder, true);
  if (fd < 0) return CreateOutcome::kFailed;
  struct flock lock = wholeFileWriteLock();
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    int error = errno;
    ::close(fd);
    return error == EAGAIN || error == EACCES ? CreateOutcome::kAlreadyExisted : CreateOutcome::kFailed;
  }
  out.fd_ = fd;
  return CreateOutcome::kCreated;
}

bool openNamedMutex(const std::string& name, const std::string& folder) {
  int fd = openLockFile(name, folder, false);
  if (fd < 0) return false;
  // F_OFD_GETLK asks whether a write lock could be taken, without taking it.
  struct flock lock = wholeFileWriteLock();
  bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace platform
