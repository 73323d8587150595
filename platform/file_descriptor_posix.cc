#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool isRegularFile(int fd, int& error) {
  error = 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = errno;
    return false;
  }
  return S_ISREG(info.st_mode);
}

void setBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void closeDescriptor(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace platform
