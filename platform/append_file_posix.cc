/*
 * Keeps one descriptor in handle_: open() replaces it, append() writes through it, and close()
 * resets it to kClosed, so the destructor closes nothing twice.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace platform {

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::filesystem::path& path, std::string* cause) {
  close();
  // O_APPEND: every write lands at the end, whoever else writes the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (cause != nullptr) *cause = path.native() + ": " + std::strerror(errno);
    return false;
  }
  handle_ = fd;
  return true;
}

bool AppendFile::append(std::string_view data) {
  if (!isOpen()) return false;
  int fd = static_cast<int>(handle_);
  // write may take only part of data, so the loop drops what was written and goes on with the
  // rest; empty data succeeds without a call.
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void AppendFile::close() {
  if (isOpen()) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

}  // namespace platform
