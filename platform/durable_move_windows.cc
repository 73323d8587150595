#include <windows.h>

#include <cerrno>

#include "platform/durable_move.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"

namespace platform {
namespace {

bool flushFile(const std::wstring& path) {
  // Writing is what FlushFileBuffers demands of the handle; nothing is
  // written. Others may keep the file open for reading meanwhile.
  HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BOOL flushed = ::FlushFileBuffers(file);
  ::CloseHandle(file);
  return flushed != FALSE;
}

}  // namespace

bool durableReplace(const std::string& from, const std::string& to) {
  const std::wstring source = widen(from);
  const std::wstring target = widen(to);
  if (!flushFile(source)) {
    errno = errnoFromWindowsError(::GetLastError());
    return false;
  }
  // No MOVEFILE_COPY_ALLOWED: a move to another volume would be a copy and
  // a delete, not one atomic rename, so it fails as on the other systems.
  // MOVEFILE_WRITE_THROUGH returns once the rename is on the disk, which
  // is the folder flush of the other systems.
  if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  errno = errnoFromWindowsError(::GetLastError());
  return false;
}

}  // namespace platform
