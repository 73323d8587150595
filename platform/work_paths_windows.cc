#include <windows.h>

#include "platform/current_directory.h"
#include "platform/work_paths.h"

std::wstring currentDirectory() { return platform::currentDirectory(); }

// The system accepts "/" as well as "\" between folders, so work paths are
// written as on the other systems.
std::wstring workPath(const std::wstring& relative) { return currentDirectory() + L"/" + relative; }

bool fileExists(const std::wstring& path) {
  if (path.empty()) return false;
  // No access asked: only whether the name leads somewhere. Backup
  // semantics opens a folder too; a pipe or a device answers at once.
  HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
    return true;
  }
  // Missing, a missing or non-folder part on the way, or a name no file can
  // have; anything else (access denied, a sharing violation) says nothing
  // about absence.
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return false;
    default:
      return true;
  }
}

namespace {

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Where the folders of path begin: after "C:\", after "\\server\share\",
// after "\\?\C:\" or "\\?\UNC\server\share\"; 0 for a relative path.
size_t firstFolderAt(const std::wstring& path) {
  size_t at = 0;
  auto skipComponent = [&] {
    while (at < path.size() && !isSeparator(path[at])) ++at;
    while (at < path.size() && isSeparator(path[at])) ++at;
  };
  if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
      (path[2] == L'?' || path[2] == L'.') && isSeparator(path[3])) {
    at = 4;
    if (path.compare(at, 4, L"UNC\\") == 0) {
      at += 4;
      skipComponent();
      skipComponent();
    } else {
      skipComponent();
    }
    return at;
  }
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    at = 2;
    skipComponent();
    skipComponent();
    return at;
  }
  if (path.size() >= 2 && path[1] == L':') at = 2;
  while (at < path.size() && isSeparator(path[at])) ++at;
  return at;
}

}  // namespace

void createDirectories(const std::wstring& path) {
  // Each prefix that ends before a separator is created in turn, then the
  // whole path; the drive or share the path begins with is not a folder to
  // create.
  const size_t first = firstFolderAt(path);
  for (size_t i = first + 1; i < path.size(); ++i) {
    if (isSeparator(path[i]) && !isSeparator(path[i - 1]))
      ::CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
  }
  if (path.size() > first) ::CreateDirectoryW(path.c_str(), nullptr);
}
