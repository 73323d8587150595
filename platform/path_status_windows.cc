#include <windows.h>

#include <cerrno>
#include <vector>

#include "platform/path_status.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"

namespace platform {
namespace {

PathStatus failed(DWORD error) {
  errno = errnoFromWindowsError(error);
  return {PathKind::kNone, 0, errno};
}

// The reparse points that redirect a path elsewhere; the tag is only in
// the find data.
bool isLinkTag(const std::wstring& path) {
  // A wildcard would make the search match other names; no file name can
  // hold one.
  if (path.find_first_of(L"*?") != std::wstring::npos) return false;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

// A handle to what path names, through links, that reads nothing: enough
// for its kind, size and final name. A folder needs backup semantics.
HANDLE openForLooking(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

PathStatus pathStatus(const std::string& path) {
  HANDLE handle = openForLooking(widen(path));
  if (handle == INVALID_HANDLE_VALUE) return failed(::GetLastError());
  PathStatus status{PathKind::kOther, 0, 0};
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) == FILE_TYPE_DISK) {
    if (::GetFileInformationByHandle(handle, &info) == FALSE) {
      DWORD error = ::GetLastError();
      ::CloseHandle(handle);
      return failed(error);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      status.kind = PathKind::kFolder;
    } else {
      status.kind = PathKind::kRegular;
      status.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    }
  }
  ::CloseHandle(handle);
  return status;
}

PathStatus linkStatus(const std::string& path) {
  const std::wstring name = widen(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) == FALSE)
    return failed(::GetLastError());
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(name))
    return {PathKind::kLink, 0, 0};
  // A device name (NUL, CON) answers with attributes too: its kind is the
  // one its handle says.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {PathKind::kFolder, 0, 0};
  PathStatus followed = pathStatus(path);
  if (followed.kind != PathKind::kRegular) return followed;
  return {PathKind::kRegular, (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow, 0};
}

std::optional<std::string> resolvedPath(const std::string& path) {
  HANDLE handle = openForLooking(widen(path));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errnoFromWindowsError(::GetLastError());
    return std::nullopt;
  }
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  DWORD length = 0;
  for (;;) {
    length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length < buffer.size()) break;
    buffer.resize(length + 1);
  }
  DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (length == 0) {
    errno = errnoFromWindowsError(error);
    return std::nullopt;
  }
  std::wstring resolved(buffer.data(), length);
  // "\\?\C:\x" is "C:\x"; "\\?\UNC\server\share" is "\\server\share".
  if (resolved.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    resolved = L"\\\\" + resolved.substr(8);
  } else if (resolved.rfind(L"\\\\?\\", 0) == 0) {
    resolved = resolved.substr(4);
  }
  for (wchar_t& c : resolved) {
    if (c == L'\\') c = L'/';
  }
  return narrow(resolved);
}

}  // namespace platform
