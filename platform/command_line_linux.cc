#include "platform/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::vector<std::string> processArguments() {
  // /proc/self/cmdline reports size 0, so it is read to its end.
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string block;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      block.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return splitCommandLineBlock(block);
}

}  // namespace platform
