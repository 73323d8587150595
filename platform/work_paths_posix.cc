#include "platform/work_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/current_directory.h"
#include "platform/text_encoding.h"

std::wstring currentDirectory() { return platform::currentDirectory(); }

std::wstring workPath(const std::wstring& relative) { return currentDirectory() + L"/" + relative; }

bool fileExists(const std::wstring& path) {
  std::string narrowPath = platform::narrow(path);
  // O_NONBLOCK: a named pipe answers at once instead of waiting for a writer.
  int fd = ::open(narrowPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // ENOENT: the file or a folder on its way is missing (a dangling link
  // too); ENOTDIR: a part of the way is a file, so the path cannot exist.
  // Anything else (EACCES, a lock, too many open files) says nothing about
  // absence, and a file that is there but unreadable must not look missing.
  int error = errno;
  return error != ENOENT && error != ENOTDIR;
}

void createDirectories(const std::wstring& path) {
  // Every prefix that ends before a "/" is created in turn, then the whole
  // path. "/" is the only separator here: a backslash is an ordinary file-name
  // character, and there are no drive letters whose root must be skipped.
  std::string narrowPath = platform::narrow(path);
  for (size_t i = 1; i < narrowPath.size(); ++i) {
    if (narrowPath[i] == '/' && narrowPath[i - 1] != '/') ::mkdir(narrowPath.substr(0, i).c_str(), 0777);
  }
  if (!narrowPath.empty()) ::mkdir(narrowPath.c_str(), 0777);
}
