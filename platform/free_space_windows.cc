#include <windows.h>

#include <cerrno>

#include "platform/free_space.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"

namespace platform {

std::optional<uint64_t> freeDiskBytes(const std::string& path) {
  std::wstring place = widen(path);
  // The call wants a folder; a file's room is its folder's.
  DWORD attributes = ::GetFileAttributesW(place.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    size_t separator = place.find_last_of(L"/\\");
    place = separator == std::wstring::npos ? std::wstring(L".") : place.substr(0, separator + 1);
  }
  // The first figure is what this user may still write (quotas applied),
  // as f_bavail is on the other systems.
  ULARGE_INTEGER available{};
  if (::GetDiskFreeSpaceExW(place.c_str(), &available, nullptr, nullptr) == FALSE) {
    errno = errnoFromWindowsError(::GetLastError());
    return std::nullopt;
  }
  return static_cast<uint64_t>(available.QuadPart);
}

// A used-up quota is ERROR_DISK_FULL too, which becomes ENOSPC.
bool isOutOfSpace(int error) { return error == ENOSPC; }

}  // namespace platform
