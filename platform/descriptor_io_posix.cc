#include "platform/descriptor_io.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace platform {
namespace {

timespec toTimespec(const FileTime& time) {
  if (!time.set) return {0, UTIME_OMIT};
  return {static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)};
}

}  // namespace

bool syncData(int fd) { return ::fsync(fd) == 0; }

bool closeDescriptor(int fd) {
  const int saved = errno;
  if (::close(fd) != 0) return false;
  errno = saved;
  return true;
}

bool setPermissions(int fd, unsigned permissions) {
  return ::fchmod(fd, static_cast<mode_t>(permissions)) == 0;
}

bool setTimes(int fd, const FileTimes& times) {
  const timespec both[2] = {toTimespec(times.access), toTimespec(times.modification)};
  return ::futimens(fd, both) == 0;
}

}  // namespace platform
