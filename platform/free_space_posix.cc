/*
 * Asks statvfs how much room a path has left and picks out the errno values for a full disk.
 */
#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace platform {

std::optional<uint64_t> freeDiskBytes(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // Blocks times block size; both are widened first so the product is computed in 64 bits.
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

bool isOutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace platform
