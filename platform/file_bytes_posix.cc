#include "platform/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer.
int openForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

FileRead readRegularFile(const std::string& path, std::string& contents, size_t limit) {
  contents.clear();
  int fd = openForReading(path);
  if (fd < 0) return FileRead::kUnreadable;
  struct stat info {};
  FileRead result = FileRead::kRead;
  if (::fstat(fd, &info) != 0) {
    result = FileRead::kUnreadable;
  } else if (!S_ISREG(info.st_mode)) {
    result = FileRead::kNotAFile;
  } else if (static_cast<uint64_t>(info.st_size) > limit) {
    result = FileRead::kTooLarge;
  }
  char buffer[16 * 1024];
  while (result == FileRead::kRead) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) result = FileRead::kUnreadable;
    if (got <= 0) break;
    contents.append(buffer, static_cast<size_t>(got));
    // The file may have grown since fstat.
    if (contents.size() > limit) result = FileRead::kTooLarge;
  }
  ::close(fd);
  if (result != FileRead::kRead) contents.clear();
  return result;
}

bool readFileHead(const std::string& path, size_t count, std::string& head) {
  head.assign(count, '\0');
  int fd = openForReading(path);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  size_t held = 0;
  while (ok && held < count) {
    ssize_t got = ::pread(fd, head.data() + held, count - held, static_cast<off_t>(held));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    held += static_cast<size_t>(got);
  }
  ::close(fd);
  if (!ok || held < count) head.clear();
  return ok && held == count;
}

int writeFileBytes(const std::string& path, std::string_view bytes, bool* opened) {
  if (opened != nullptr) *opened = false;
  // O_NOFOLLOW: a link planted under the name is not written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return errno;
  if (opened != nullptr) *opened = true;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int cause = n < 0 ? errno : EIO;
      ::close(fd);
      return cause;
    }
    written += static_cast<size_t>(n);
  }
  // A delayed write error (a full disk on a network file system) shows here.
  if (::close(fd) != 0) return errno;
  return 0;
}

int appendFileBytes(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return errno;
  int error = 0;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = wrote < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(wrote);
  }
  ::close(fd);
  return error;
}

std::string readStandardInput() {
  std::string input;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    input.append(buffer, static_cast<size_t>(got));
  }
  return input;
}

int removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace platform
