#include "platform/file_attributes.h"

#include <sys/stat.h>

namespace platform {

bool isReadOnly(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IWUSR) == 0;
}

bool clearReadOnly(const std::string& path) {
  struct stat info {};
  // A symbolic link is left alone: chmod would change whatever it points
  // at, which may lie outside the installation.
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
  if ((info.st_mode & S_IWUSR) != 0) return true;
  return ::chmod(path.c_str(), (info.st_mode & 07777) | S_IWUSR) == 0;
}

}  // namespace platform
