// Windows has no FIFOs or device nodes in a folder, but a path can still
// name something that is not a file on a disk: a device ("CON", "NUL",
// "COM1", "\\.\..."), a named pipe ("\\.\pipe\..."), a folder. CreateFile
// never waits for the other end of a pipe (a pipe without a free instance
// fails at once), so the open itself cannot block; what it opened is then
// judged by GetFileType (FILE_TYPE_DISK only) and its attributes (no
// folder; no reparse point when links are refused) before a byte is read
// or written, and a file to be truncated is cut only after that.
// Descriptors are the C run time's (_open_osfhandle), owning the handle.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "platform/beneath.h"
#include "platform/regular_file.h"
#include "platform/windows_errors.h"

namespace platform {
namespace {

struct Opened {
  int descriptor = -1;
  uint64_t size = 0;
  int error = 0;
  FoundKind kind = FoundKind::kNone;
};

Opened refused(FoundKind kind) { return {-1, 0, 0, kind}; }
Opened failedWith(int error) { return {-1, 0, error, FoundKind::kNone}; }

bool writes(const FileOpenMode& mode) { return mode.access != FileOpenMode::Access::kRead; }

// An appending file gets no FILE_WRITE_DATA: every write the system makes
// on the handle then goes to the end, whoever issues it.
DWORD accessFor(const FileOpenMode& mode) {
  const DWORD write = mode.append && !mode.truncate
                          ? (FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA))
                          : FILE_GENERIC_WRITE;
  switch (mode.access) {
    case FileOpenMode::Access::kRead:
      return FILE_GENERIC_READ;
    case FileOpenMode::Access::kWrite:
      return write;
    case FileOpenMode::Access::kReadWrite:
      return FILE_GENERIC_READ | write;
  }
  return FILE_GENERIC_READ;
}

DWORD dispositionFor(const FileOpenMode& mode) {
  switch (mode.existing) {
    case FileOpenMode::Existing::kMustExist:
      return OPEN_EXISTING;
    case FileOpenMode::Existing::kOpenOrCreate:
      return OPEN_ALWAYS;
    case FileOpenMode::Existing::kCreateNew:
      return CREATE_NEW;
  }
  return OPEN_EXISTING;
}

int crtFlagsFor(const FileOpenMode& mode) {
  int flags = _O_BINARY;
  switch (mode.access) {
    case FileOpenMode::Access::kRead:
      flags |= _O_RDONLY;
      break;
    case FileOpenMode::Access::kWrite:
      flags |= _O_WRONLY;
      break;
    case FileOpenMode::Access::kReadWrite:
      flags |= _O_RDWR;
      break;
  }
  if (mode.append) flags |= _O_APPEND;
  return flags;
}

FoundKind kindOfType(DWORD type) {
  if (type == FILE_TYPE_CHAR) return FoundKind::kDevice;
  if (type == FILE_TYPE_PIPE) return FoundKind::kFifo;
  return FoundKind::kOther;
}

// Judges the open handle and makes it a descriptor; the handle is closed
// on every failure.
Opened check(HANDLE handle, const FileOpenMode& mode) {
  const DWORD type = ::GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return refused(kindOfType(type));
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) {
    const int error = errnoFromWindowsError(::GetLastError());
    ::CloseHandle(handle);
    return failedWith(error);
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && mode.refuseLink) {
    ::CloseHandle(handle);
    return refused(FoundKind::kLink);
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(handle);
    return refused(FoundKind::kFolder);
  }
  LARGE_INTEGER size{};
  FILE_END_OF_FILE_INFO end{};
  if ((mode.truncate && writes(mode) &&
       !::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) ||
      !::GetFileSizeEx(handle, &size)) {
    const int error = errnoFromWindowsError(::GetLastError());
    ::CloseHandle(handle);
    return failedWith(error);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), crtFlagsFor(mode));
  if (fd < 0) {
    ::CloseHandle(handle);
    return failedWith(EMFILE);
  }
  return {fd, static_cast<uint64_t>(size.QuadPart), 0, FoundKind::kNone};
}

// After CreateFile failed: a folder in that place (which opens only with
// backup semantics) is reported as one, as the other systems report it.
template <typename Attributes>
Opened afterFailure(Attributes attributesOfPath) {
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = attributesOfPath();
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return refused(FoundKind::kFolder);
  }
  return failedWith(errnoFromWindowsError(error));
}

DWORD flagsFor(const FileOpenMode& mode) {
  DWORD flags = (mode.permissions & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  if (mode.refuseLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return flags;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

void RegularFile::close() {
  if (descriptor_ >= 0) {
    const int saved = errno;
    ::_close(descriptor_);
    errno = saved;
  }
  descriptor_ = -1;
}

RegularFile openRegularFile(const char* path, const FileOpenMode& mode) {
  // The narrow call: it converts with the ANSI code page, the launcher's
  // narrow encoding there, and allocates nothing (the crash handler).
  HANDLE handle =
      ::CreateFileA(path, accessFor(mode), kShareAll, nullptr, dispositionFor(mode), flagsFor(mode), nullptr);
  const Opened opened = handle != INVALID_HANDLE_VALUE
                            ? check(handle, mode)
                            : afterFailure([path] { return ::GetFileAttributesA(path); });
  return RegularFile(opened.descriptor, opened.size, opened.error, opened.kind);
}

// The narrow path is in the ANSI code page, which CreateFileA converts
// from as widen() does.
RegularFile openRegularFile(const std::string& path, const FileOpenMode& mode) {
  return openRegularFile(path.c_str(), mode);
}

RegularFile openRegularFileBeneath(int rootFolder, const std::string& relative, const FileOpenMode& mode) {
  int flags = 0;
  switch (mode.access) {
    case FileOpenMode::Access::kRead:
      flags = O_RDONLY;
      break;
    case FileOpenMode::Access::kWrite:
      flags = O_WRONLY;
      break;
    case FileOpenMode::Access::kReadWrite:
      flags = O_RDWR;
      break;
  }
  if (mode.existing == FileOpenMode::Existing::kOpenOrCreate) flags |= O_CREAT;
  if (mode.existing == FileOpenMode::Existing::kCreateNew) flags |= O_CREAT | O_EXCL;
  if (mode.append) flags |= O_APPEND;
  // beneath.h refuses every reparse point on the way and at the end
  // (ELOOP), and every name the system would read as a device (EINVAL):
  // what opens is a file or a folder below the root.
  const int fd = openBeneath(rootFolder, relative, flags, static_cast<mode_t>(mode.permissions));
  if (fd < 0) {
    const int error = errno;
    const Opened opened = error == EISDIR ? refused(FoundKind::kFolder) : failedWith(error);
    return RegularFile(opened.descriptor, opened.size, opened.error, opened.kind);
  }
  // The handle is the descriptor's; check closes it through the handle, so
  // the descriptor is given up first and a new one made.
  HANDLE duplicate = nullptr;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  const bool copied = ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &duplicate, 0,
                                        FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
  const int copyError = copied ? 0 : errnoFromWindowsError(::GetLastError());
  ::_close(fd);
  const Opened opened = copied ? check(duplicate, mode) : failedWith(copyError);
  return RegularFile(opened.descriptor, opened.size, opened.error, opened.kind);
}

}  // namespace platform
