#include "engine/work_paths.h"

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
  int fd = ::open(narrowPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // ENOENT: the file or a folder on its way is missing; ENOTDIR: a part of
  // the way is a file, which the platform the format comes from also reports
  // as a missing path.
  return errno != ENOENT && errno != ENOTDIR;
}

void createDirectories(const std::wstring& path) {
  std::string narrowPath = platform::narrow(path);
  for (size_t i = 1; i < narrowPath.size(); ++i) {
    if ((narrowPath[i] == '/' || narrowPath[i] == '\\') && narrowPath[i - 1] != ':') {
      ::mkdir(narrowPath.substr(0, i).c_str(), 0777);
    }
  }
  if (!narrowPath.empty()) ::mkdir(narrowPath.c_str(), 0777);
}
