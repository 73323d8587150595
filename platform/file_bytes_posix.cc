#include "platform/file_bytes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/regular_file.h"

namespace platform {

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
    ssize_t got = ::read(file.descriptor(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) return true;
    contents.append(buffer, static_cast<size_t>(got));
    // The file may have grown since it was opened.
    if (contents.size() > limit) return fail(tooLong);
  }
}

}  // namespace platform
