// The descriptor is the C run time's; every call here goes to the system
// handle behind it (_get_osfhandle), and only the close to the run time,
// which owns the handle.
#include <windows.h>

#include <io.h>

#include <cerrno>

#include "platform/descriptor_io.h"
#include "platform/windows_errors.h"

namespace platform {
namespace {

// Seconds between 1601-01-01 (the system's epoch) and 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600;

HANDLE handleOf(int fd) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) errno = EBADF;
  return handle;
}

bool failed() {
  errno = errnoFromWindowsError(::GetLastError());
  return false;
}

FILETIME toFileTime(const FileTime& time) {
  const int64_t ticks = (time.seconds + kEpochDifference) * 10000000 + time.nanoseconds / 100;
  FILETIME result{};
  // A time before 1601 cannot be written: the earliest one is.
  const uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
  result.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  result.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return result;
}

}  // namespace

bool syncData(int fd) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return false;
  return ::FlushFileBuffers(handle) != FALSE || failed();
}

bool closeDescriptor(int fd) {
  const int saved = errno;
  if (::_close(fd) != 0) return false;
  errno = saved;
  return true;
}

bool setPermissions(int fd, unsigned permissions) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return failed();
  // A folder's read-only attribute means something else to the shell (a
  // customised folder), and no folder bit has a meaning here.
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  DWORD attributes = basic.FileAttributes;
  if ((permissions & 0200) != 0) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (attributes == basic.FileAttributes) return true;
  FILE_BASIC_INFO change{};  // zero times: left as they are
  change.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(handle, FileBasicInfo, &change, sizeof change) != FALSE || failed();
}

bool setTimes(int fd, const FileTimes& times) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const FILETIME access = toFileTime(times.access);
  const FILETIME modification = toFileTime(times.modification);
  return ::SetFileTime(handle, nullptr, times.access.set ? &access : nullptr,
                       times.modification.set ? &modification : nullptr) != FALSE ||
         failed();
}

}  // namespace platform
