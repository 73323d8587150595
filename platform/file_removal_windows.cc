#include <windows.h>

#include <cerrno>

#include "platform/file_removal.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"

namespace platform {

bool deleteFile(const std::string& path) {
  const std::wstring name = widen(path);
  if (::DeleteFileW(name.c_str()) != FALSE) return true;
  DWORD error = ::GetLastError();
  DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      errno = EISDIR;
      return false;
    }
    // The read-only attribute guards the file's bytes, which unlink does
    // not touch elsewhere; a link's own attribute is cleared, not its
    // target's.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(name.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) !=
            FALSE) {
      if (::DeleteFileW(name.c_str()) != FALSE) return true;
      error = ::GetLastError();
      ::SetFileAttributesW(name.c_str(), attributes);
    }
  }
  errno = errnoFromWindowsError(error);
  return false;
}

}  // namespace platform
