/*
 * Wraps the POSIX descriptor calls, repeating a read or write that a signal interrupted before any
 * byte moved. A read returns what one successful call gives, possibly less than asked, while
 * writeAll loops until the whole buffer is out.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int64_t readSome(int fd, void* buffer, size_t count) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, count);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

int64_t readAt(int fd, void* buffer, size_t count, uint64_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool writeAll(int fd, const void* bytes, size_t count) {
  const auto* next = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t put = ::write(fd, next, count);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    // A write of nothing with no error: the file system takes no more.
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    // A short write is normal: if 4 of 10 bytes went out, the next round sends the remaining 6.
    next += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

bool seekTo(int fd, uint64_t offset) { return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0; }

std::optional<uint64_t> currentFileSize(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

bool resizeFile(int fd, uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool resizeFile(const std::string& path, uint64_t size) {
  return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

void adviseSequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

// EINTR is not retried here: on Linux the descriptor is already released, and its number may
// belong to another thread's file.
bool closeFile(int fd) { return ::close(fd) == 0; }

// On success the stream owns fd and fclose closes it; on null fd stays open.
std::FILE* openStream(int fd, const char* mode) { return ::fdopen(fd, mode); }

}  // namespace platform
