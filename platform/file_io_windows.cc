#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>

#include "platform/file_io.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"

namespace platform {
namespace {

// ReadFile and WriteFile count in 32 bits: larger requests go in slices.
constexpr DWORD kMaxSlice = DWORD{1} << 30;

HANDLE handleOf(int fd) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) errno = EBADF;
  return handle;
}

void setErrnoFromLastError() { errno = errnoFromWindowsError(::GetLastError()); }

DWORD sliceOf(size_t count) { return count > kMaxSlice ? kMaxSlice : static_cast<DWORD>(count); }

// One ReadFile, at the handle's position or at *offset. The end of a pipe
// (ERROR_BROKEN_PIPE) and a read past the end are the end of the file.
int64_t readOnce(HANDLE handle, void* buffer, size_t count, const uint64_t* offset) {
  OVERLAPPED at{};
  if (offset != nullptr) {
    at.Offset = static_cast<DWORD>(*offset);
    at.OffsetHigh = static_cast<DWORD>(*offset >> 32);
  }
  DWORD got = 0;
  if (::ReadFile(handle, buffer, sliceOf(count), &got, offset != nullptr ? &at : nullptr) != FALSE)
    return got;
  DWORD error = ::GetLastError();
  if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
  errno = errnoFromWindowsError(error);
  return -1;
}

bool filePointer(HANDLE handle, LARGE_INTEGER& position) {
  LARGE_INTEGER zero{};
  if (::SetFilePointerEx(handle, zero, &position, FILE_CURRENT) != FALSE) return true;
  setErrnoFromLastError();
  return false;
}

bool moveFilePointer(HANDLE handle, uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (::SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) != FALSE) return true;
  setErrnoFromLastError();
  return false;
}

// SetEndOfFile cuts or extends at the handle's position, so the position
// is moved there and back.
bool resizeHandle(HANDLE handle, uint64_t size) {
  LARGE_INTEGER position{};
  if (!filePointer(handle, position) || !moveFilePointer(handle, size)) return false;
  bool resized = ::SetEndOfFile(handle) != FALSE;
  if (!resized) setErrnoFromLastError();
  int saved = errno;
  moveFilePointer(handle, static_cast<uint64_t>(position.QuadPart));
  errno = saved;
  return resized;
}

}  // namespace

int64_t readSome(int fd, void* buffer, size_t count) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return readOnce(handle, buffer, count, nullptr);
}

int64_t readAt(int fd, void* buffer, size_t count, uint64_t offset) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // A ReadFile at an offset moves the position of a synchronous handle
  // too; pread's contract is that it does not.
  LARGE_INTEGER position{};
  if (!filePointer(handle, position)) return -1;
  int64_t got = readOnce(handle, buffer, count, &offset);
  int saved = errno;
  if (!moveFilePointer(handle, static_cast<uint64_t>(position.QuadPart)) && got >= 0) return -1;
  errno = saved;
  return got;
}

bool writeAll(int fd, const void* bytes, size_t count) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const auto* next = static_cast<const char*>(bytes);
  while (count > 0) {
    DWORD put = 0;
    if (::WriteFile(handle, next, sliceOf(count), &put, nullptr) == FALSE) {
      setErrnoFromLastError();
      return false;
    }
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    next += put;
    count -= put;
  }
  return true;
}

bool seekTo(int fd, uint64_t offset) {
  HANDLE handle = handleOf(fd);
  return handle != INVALID_HANDLE_VALUE && moveFilePointer(handle, offset);
}

std::optional<uint64_t> currentFileSize(int fd) {
  HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle, &size) == FALSE) {
    setErrnoFromLastError();
    return std::nullopt;
  }
  return static_cast<uint64_t>(size.QuadPart);
}

bool resizeFile(int fd, uint64_t size) {
  HANDLE handle = handleOf(fd);
  return handle != INVALID_HANDLE_VALUE && resizeHandle(handle, size);
}

bool resizeFile(const std::string& path, uint64_t size) {
  HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    setErrnoFromLastError();
    return false;
  }
  bool resized = resizeHandle(handle, size);
  int saved = errno;
  ::CloseHandle(handle);
  errno = saved;
  return resized;
}

// Windows reads ahead on its own for a file read in order; the flag that
// asks for more (FILE_FLAG_SEQUENTIAL_SCAN) exists only at the open.
void adviseSequential(int) {}

bool closeFile(int fd) { return ::_close(fd) == 0; }

std::FILE* openStream(int fd, const char* mode) {
  // The run time's descriptor may be in text mode; the stream's bytes are
  // the file's.
  if (::_setmode(fd, _O_BINARY) == -1) return nullptr;
  return ::_fdopen(fd, mode);
}

}  // namespace platform
