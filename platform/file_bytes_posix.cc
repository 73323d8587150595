#include "platform/file_bytes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/regular_file.h"

namespace platform {
namespace {

// Every loop below reads or writes through a descriptor that
// platform/regular_file.h has found to be a regular file, so none of them
// can wait on a FIFO or read a device for ever.
ssize_t readSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// 0 when all of bytes went to fd, else the errno of the failure.
int writeBytes(int fd, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    written += static_cast<size_t>(n);
  }
  return 0;
}

// The errno a refused open stands for: the system's, or for something that
// is no regular file, the one a plain open of it would give at best.
int openError(const RegularFile& file) {
  if (file.systemError() != 0) return file.systemError();
  return file.found() == FoundKind::kFolder ? EISDIR : EINVAL;
}

}  // namespace

bool readFileBytes(const std::string& path, std::string& contents, size_t limit, std::string* cause) {
  contents.clear();
  auto fail = [&](std::string why) {
    contents.clear();
    if (cause != nullptr) *cause = std::move(why);
    return false;
  };
  RegularFile file = openRegularFile(path);
  if (!file) return fail(file.cause());
  const std::string tooLong = "longer than " + std::to_string(limit) + " bytes";
  if (file.sizeAtOpen() > limit) return fail(tooLong);
  char buffer[16 * 1024];
  for (;;) {
    ssize_t got = readSome(file.descriptor(), buffer, sizeof buffer);
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) return true;
    contents.append(buffer, static_cast<size_t>(got));
    // The file may have grown since it was opened.
    if (contents.size() > limit) return fail(tooLong);
  }
}

FileRead readRegularFile(const std::string& path, std::string& contents, size_t limit) {
  contents.clear();
  RegularFile file = openRegularFile(path);
  if (file.notRegular()) return FileRead::kNotAFile;
  if (!file) return FileRead::kUnreadable;
  FileRead result = file.sizeAtOpen() > limit ? FileRead::kTooLarge : FileRead::kRead;
  char buffer[16 * 1024];
  while (result == FileRead::kRead) {
    ssize_t got = readSome(file.descriptor(), buffer, sizeof buffer);
    if (got < 0) result = FileRead::kUnreadable;
    if (got <= 0) break;
    contents.append(buffer, static_cast<size_t>(got));
    // The file may have grown since it was opened.
    if (contents.size() > limit) result = FileRead::kTooLarge;
  }
  if (result != FileRead::kRead) contents.clear();
  return result;
}

bool readFileHead(const std::string& path, size_t count, std::string& head) {
  head.assign(count, '\0');
  RegularFile file = openRegularFile(path);
  size_t held = 0;
  while (file && held < count) {
    ssize_t got = ::pread(file.descriptor(), head.data() + held, count - held, static_cast<off_t>(held));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    held += static_cast<size_t>(got);
  }
  if (held < count) head.clear();
  return held == count;
}

int writeFileBytes(const std::string& path, std::string_view bytes, bool* opened) {
  if (opened != nullptr) *opened = false;
  // A link planted under the name is not written through, and a FIFO there
  // is refused at once.
  FileOpenMode mode = kWriteReplacing;
  mode.refuseLink = true;
  RegularFile file = openRegularFile(path, mode);
  if (!file) return openError(file);
  if (opened != nullptr) *opened = true;
  int fd = file.release();
  int cause = writeBytes(fd, bytes);
  // A delayed write error (a full disk on a network file system) shows here.
  if (::close(fd) != 0 && cause == 0) cause = errno;
  return cause;
}

int appendFileBytes(const std::string& path, std::string_view bytes) {
  RegularFile file = openRegularFile(path, {.access = FileOpenMode::Access::kWrite,
                                            .existing = FileOpenMode::Existing::kOpenOrCreate,
                                            .append = true});
  if (!file) return openError(file);
  return writeBytes(file.descriptor(), bytes);
}

std::string readStandardInput() {
  std::string input;
  char buffer[8192];
  for (;;) {
    ssize_t got = readSome(STDIN_FILENO, buffer, sizeof buffer);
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
