/*
 * Looks paths up with stat, lstat and realpath; the two status calls share one translation of
 * result and mode into a PathStatus.
 */
#include "platform/path_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

PathStatus statusOf(int result, const struct stat& info) {
  // Reads the errno left by the caller's stat or lstat, so no other call may come between the two.
  if (result != 0) return {PathKind::kNone, 0, errno};
  if (S_ISREG(info.st_mode)) return {PathKind::kRegular, static_cast<uint64_t>(info.st_size), 0};
  if (S_ISDIR(info.st_mode)) return {PathKind::kFolder, 0, 0};
  if (S_ISLNK(info.st_mode)) return {PathKind::kLink, 0, 0};
  return {PathKind::kOther, 0, 0};
}

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

}  // namespace

PathStatus pathStatus(const std::string& path) {
  struct stat info {};
  int result = ::stat(path.c_str(), &info);
  return statusOf(result, info);
}

PathStatus linkStatus(const std::string& path) {
  struct stat info {};
  int result = ::lstat(path.c_str(), &info);
  return statusOf(result, info);
}

std::optional<std::string> resolvedPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free, not delete.
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace platform
