#include <windows.h>

#include <io.h>

#include <cerrno>

#include "platform/file_descriptor.h"
#include "platform/windows_errors.h"

namespace platform {

bool isRegularFile(int fd, int& error) {
  error = 0;
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    error = EBADF;
    return false;
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) {
    error = errnoFromWindowsError(::GetLastError());
    return false;
  }
  return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void setBlocking(int) {}

void closeDescriptor(int fd) {
  int saved = errno;
  ::_close(fd);
  errno = saved;
}

}  // namespace platform
