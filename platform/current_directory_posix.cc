/*
 * Asks the kernel for the working directory with a buffer that grows until the path fits, and
 * offers the result in narrow and wide form.
 */
#include "platform/current_directory.h"

#include <unistd.h>

#include <cerrno>

#include <vector>

#include "platform/text_encoding.h"

namespace platform {

std::string currentDirectoryNarrow() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    // Only ERANGE, a buffer too small, is worth a retry; the doubling stops after a failed try
    // with 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring currentDirectory() { return widen(currentDirectoryNarrow()); }

}  // namespace platform
