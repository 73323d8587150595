// Windows has no openat: each component is opened relative to the handle
// of the folder above it (NtCreateFile with the folder as RootDirectory,
// the same call the system's own CreateFileW ends in), so a folder renamed
// or swapped during the walk cannot redirect it. FILE_OPEN_REPARSE_POINT
// opens a junction, symbolic link or other reparse point itself instead of
// what it points at, and its FILE_ATTRIBUTE_REPARSE_POINT then refuses it.
// Each handle must also resolve (GetFinalPathNameByHandleW) to exactly the
// path of its folder and its name, which refuses what the attribute does
// not show; and an open that may create or truncate looks first, so that
// nothing is changed through a link before it is refused.
#include <windows.h>

#include <io.h>
#include <winternl.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/beneath.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"
#include "platform/windows_paths.h"

namespace platform {
namespace {

constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);

// Closes on scope exit without disturbing errno, which the caller reports.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { reset(nullptr); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  void reset(HANDLE handle) {
    if (handle_ != nullptr) {
      const int saved = errno;
      ::CloseHandle(handle_);
      errno = saved;
    }
    handle_ = handle;
  }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

using Names = std::vector<std::wstring>;

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

wchar_t lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A device every folder seems to hold for the system's path rules: CON,
// PRN, AUX, NUL, COM1-9 and LPT1-9 (also with the superscript digits the
// system counts), CONIN$ and CONOUT$, with or without an extension and
// blanks before it ("nul.txt", "CON .log").
bool isDeviceName(std::wstring_view name) {
  std::wstring_view base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  for (const wchar_t* device : {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"})
    if (equalsIgnoringCase(base, device)) return true;
  if (base.size() == 4 &&
      (equalsIgnoringCase(base.substr(0, 3), L"com") || equalsIgnoringCase(base.substr(0, 3), L"lpt"))) {
    const wchar_t digit = base[3];
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
  }
  return false;
}

// EINVAL for a name the system's own path rules would read as something
// else than this file: an alternate data stream ("name:stream"), a device,
// a name ending in a dot or a blank (which those rules strip), or one with
// a character no file name may hold.
bool isPlainName(std::wstring_view name) {
  if (name.back() == L'.' || name.back() == L' ') return false;
  for (wchar_t c : name)
    if (c < 32 || c == L':' || c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?' || c == L'*')
      return false;
  return !isDeviceName(name);
}

// The named components of relative, separated by "/" or "\"; false with
// EXDEV for a path that is absolute ("\x", "\\server\share", "\\?\C:\",
// "C:\x" or the drive-relative "C:x") or has a ".." component, EINVAL for a
// component that is not a plain name. The whole path is widened before it
// is split: in a double-byte code page (932, 936, 950) the second byte of
// a character may be the byte of "\", which is no separator.
bool splitBeneath(const std::string& relative, Names& names) {
  const std::wstring wide = widen(relative);
  if (!wide.empty() && isSeparator(wide.front())) {
    errno = EXDEV;
    return false;
  }
  if (wide.size() >= 2 && wide[1] == L':' &&
      ((wide[0] >= L'A' && wide[0] <= L'Z') || (wide[0] >= L'a' && wide[0] <= L'z'))) {
    errno = EXDEV;
    return false;
  }
  size_t start = 0;
  while (start <= wide.size()) {
    size_t end = start;
    while (end < wide.size() && !isSeparator(wide[end])) ++end;
    std::wstring_view name(wide.data() + start, end - start);
    start = end + 1;
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      errno = EXDEV;
      return false;
    }
    if (!isPlainName(name)) {
      errno = EINVAL;
      return false;
    }
    names.emplace_back(name);
  }
  return true;
}

int errnoFromStatus(NTSTATUS status) {
  if (status == kNotADirectory) return ENOTDIR;
  if (status == kFileIsADirectory) return EISDIR;
  return errnoFromWindowsError(::RtlNtStatusToDosError(status));
}

struct Request {
  ACCESS_MASK access;
  ULONG disposition;
  ULONG options;
};

// One component below folder, never followed if it is a reparse point.
// Null with errno on failure.
HANDLE openRelative(HANDLE folder, const std::wstring& name, const Request& request) {
  UNICODE_STRING text{};
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = folder;
  attributes.ObjectName = &text;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK status{};
  HANDLE handle = nullptr;
  NTSTATUS result = ::NtCreateFile(
      &handle, request.access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status, nullptr,
      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, request.disposition,
      request.options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (result < 0) {
    errno = errnoFromStatus(result);
    return nullptr;
  }
  return handle;
}

std::wstring joinedPath(const std::wstring& folder, const std::wstring& name) {
  return !folder.empty() && folder.back() == L'\\' ? folder + name : folder + L'\\' + name;
}

// A folder on the way: its handle and the path the system resolves it to.
struct Folder {
  OwnedHandle handle;
  std::wstring path;
};

// True when handle is what folderPath\name names: no reparse point, and
// the system resolves it to exactly that path (without regard to case).
// The second test catches what the attribute does not show: a short 8.3
// alias of another entry, and under Wine a symbolic link of the host's
// file system, which Wine follows and reports as a plain file or folder.
// False with ELOOP otherwise.
bool landsWhereNamed(HANDLE handle, const std::wstring& folderPath, const std::wstring& name) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    errno = ELOOP;
    return false;
  }
  const std::wstring expected = joinedPath(folderPath, name);
  const std::wstring actual = finalPath(handle);
  if (actual.empty()) return false;
  if (::CompareStringOrdinal(actual.c_str(), static_cast<int>(actual.size()), expected.c_str(),
                             static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL) {
    errno = ELOOP;
    return false;
  }
  return true;
}

// Opens name below folder as request asks and keeps the handle only when it
// lands where named. A request that may create or truncate first looks at
// what is there, so nothing is changed through a link it would refuse, and
// creates only with FILE_CREATE, which fails on a dangling link instead of
// following it. Null with errno on failure.
HANDLE openChecked(const Folder& folder, const std::wstring& name, Request request) {
  const ULONG wanted = request.disposition;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (wanted != FILE_OPEN) {
      OwnedHandle probe(openRelative(folder.handle.get(), name, {0, FILE_OPEN, 0}));
      if (probe.get() != nullptr) {
        if (!landsWhereNamed(probe.get(), folder.path, name)) return nullptr;
        if (wanted == FILE_CREATE) {
          errno = EEXIST;
          return nullptr;
        }
        request.disposition = wanted == FILE_OVERWRITE_IF ? FILE_OVERWRITE
                              : wanted == FILE_OPEN_IF    ? FILE_OPEN
                                                          : wanted;
      } else if (errno == ENOENT && wanted != FILE_OVERWRITE) {
        request.disposition = FILE_CREATE;
      } else {
        return nullptr;
      }
    }
    HANDLE handle = openRelative(folder.handle.get(), name, request);
    if (handle == nullptr) {
      // Made or removed by someone else since the look: look again.
      const bool raced = (errno == EEXIST && wanted != FILE_CREATE && request.disposition == FILE_CREATE) ||
                         (errno == ENOENT && wanted != FILE_OPEN && wanted != FILE_OVERWRITE &&
                          request.disposition != FILE_CREATE);
      // An entry that cannot be opened but is in the way (under Wine, a
      // dangling link of the host) stays EEXIST once the looks run out.
      if (raced) continue;
      return nullptr;
    }
    if (!landsWhereNamed(handle, folder.path, name)) {
      const int error = errno;
      ::CloseHandle(handle);
      errno = error;
      return nullptr;
    }
    return handle;
  }
  return nullptr;
}

// After a folder was wanted and a file found: a reparse point there is
// reported as ELOOP, as the kernel's resolver of the other systems does.
void refineNotAFolder(const Folder& folder, const std::wstring& name) {
  OwnedHandle probe(openRelative(folder.handle.get(), name, {0, FILE_OPEN, 0}));
  errno = probe.get() != nullptr && !landsWhereNamed(probe.get(), folder.path, name) ? ELOOP : ENOTDIR;
}

constexpr Request kFolderStep{FILE_TRAVERSE | FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE};

// The folder name below at; replaces at on success. False with errno.
bool stepInto(Folder& at, const std::wstring& name, ULONG disposition = FILE_OPEN) {
  HANDLE next = openChecked(at, name, {kFolderStep.access, disposition, kFolderStep.options});
  if (next == nullptr) {
    if (errno == ENOTDIR) refineNotAFolder(at, name);
    return false;
  }
  at.path = joinedPath(at.path, name);
  at.handle.reset(next);
  return true;
}

// The root, as a folder of our own (a copy of the caller's handle).
bool openRoot(int rootFd, Folder& root) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(rootFd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    errno = errnoFromWindowsError(::GetLastError());
    return false;
  }
  root.handle.reset(copy);
  root.path = finalPath(copy);
  return !root.path.empty();
}

// The folder holding the first count names.
bool openFolderNames(int rootFd, const Names& names, size_t count, Folder& folder) {
  if (!openRoot(rootFd, folder)) return false;
  for (size_t i = 0; i < count; ++i)
    if (!stepInto(folder, names[i])) return false;
  return true;
}

Request requestFor(int flags) {
  Request request{0, FILE_OPEN, 0};
  const int accessMode = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  if ((flags & O_PATH) != 0) {
    request.access = (flags & O_DIRECTORY) != 0 ? FILE_TRAVERSE : 0;
  } else if (accessMode == O_WRONLY) {
    request.access = GENERIC_WRITE;
  } else if (accessMode == O_RDWR) {
    request.access = GENERIC_READ | GENERIC_WRITE;
  } else {
    request.access = GENERIC_READ;
  }
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
    request.disposition = FILE_CREATE;
  } else if ((flags & O_CREAT) != 0) {
    request.disposition = (flags & O_TRUNC) != 0 ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
  } else if ((flags & O_TRUNC) != 0) {
    request.disposition = FILE_OVERWRITE;
  }
  if ((flags & O_DIRECTORY) != 0) {
    request.options |= FILE_DIRECTORY_FILE;
  } else if (accessMode != O_RDONLY || (flags & O_CREAT) != 0) {
    // Writing or creating means a file: a folder there is EISDIR.
    request.options |= FILE_NON_DIRECTORY_FILE;
  }
  return request;
}

// A C run-time descriptor owning handle, or -1 with errno.
int descriptorFor(HANDLE handle, int flags) {
  const int accessMode = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  int crtFlags = accessMode | ((flags & O_APPEND) != 0 ? _O_APPEND : 0) | _O_NOINHERIT;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), crtFlags);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

}  // namespace

int openBeneathRoot(const std::string& folder) {
  // The root is the caller's choice: a link to it is followed, as the open
  // of the other systems does.
  HANDLE handle =
      ::CreateFileW(widen(folder).c_str(), FILE_READ_ATTRIBUTES | FILE_TRAVERSE | FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = errnoFromWindowsError(::GetLastError());
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(handle);
    errno = ENOTDIR;
    return -1;
  }
  return descriptorFor(handle, O_RDONLY);
}

int openBeneath(int rootFd, const std::string& relative, int flags, mode_t, BeneathResolver) {
  Names names;
  if (!splitBeneath(relative, names)) return -1;
  const Request request = requestFor(flags);
  Folder folder;
  if (names.empty()) {
    // The root itself, opened anew with the access asked for.
    if (!openRoot(rootFd, folder)) return -1;
    HANDLE self = openRelative(folder.handle.get(), L"", request);
    return self != nullptr ? descriptorFor(self, flags) : -1;
  }
  if (!openFolderNames(rootFd, names, names.size() - 1, folder)) return -1;
  HANDLE handle = openChecked(folder, names.back(), request);
  if (handle == nullptr) {
    if (errno == ENOTDIR && (flags & O_DIRECTORY) != 0) refineNotAFolder(folder, names.back());
    return -1;
  }
  return descriptorFor(handle, flags);
}

int openParentBeneath(int rootFd, const std::string& relative, std::string& leaf, BeneathResolver) {
  Names names;
  if (!splitBeneath(relative, names)) return -1;
  if (names.empty()) {
    errno = EINVAL;
    return -1;
  }
  Folder folder;
  if (!openFolderNames(rootFd, names, names.size() - 1, folder)) return -1;
  const int fd = descriptorFor(folder.handle.release(), O_RDONLY);
  if (fd >= 0) leaf = narrow(names.back());
  return fd;
}

bool mkdirsBeneath(int rootFd, const std::string& relative, mode_t, BeneathResolver) {
  Names names;
  if (!splitBeneath(relative, names)) return false;
  Folder folder;
  if (!openRoot(rootFd, folder)) return false;
  // Each folder is opened when there and made when missing; a reparse
  // point in that place is refused, never followed.
  for (const std::wstring& name : names)
    if (!stepInto(folder, name, FILE_OPEN_IF)) return false;
  return true;
}

bool renameBeneath(int rootFd, const std::string& from, const std::string& to, BeneathResolver) {
  Names fromNames;
  Names toNames;
  if (!splitBeneath(from, fromNames) || !splitBeneath(to, toNames)) return false;
  if (fromNames.empty() || toNames.empty()) {
    errno = EINVAL;
    return false;
  }
  Folder fromFolder;
  if (!openFolderNames(rootFd, fromNames, fromNames.size() - 1, fromFolder)) return false;
  Folder toFolder;
  if (!openFolderNames(rootFd, toNames, toNames.size() - 1, toFolder)) return false;
  // The entry itself, a reparse point included, is what moves.
  OwnedHandle source(openRelative(fromFolder.handle.get(), fromNames.back(), {DELETE, FILE_OPEN, 0}));
  if (source.get() == nullptr) return false;

  // Straight to the system call: kernel32's FileRenameInfo path may read
  // the name as one relative to the current directory (Wine's does), while
  // here it is relative to the target's folder handle.
  const std::wstring& leaf = toNames.back();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + leaf.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = toFolder.handle.get();
  rename->FileNameLength = static_cast<ULONG>(leaf.size() * sizeof(wchar_t));
  leaf.copy(rename->FileName, leaf.size());
  IO_STATUS_BLOCK status{};
  NTSTATUS result = ::NtSetInformationFile(source.get(), &status, rename, static_cast<ULONG>(buffer.size()),
                                           FileRenameInformation);
  if (result < 0) {
    errno = errnoFromStatus(result);
    return false;
  }
  return true;
}

std::wstring finalPath(void* handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) break;
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
  errno = errnoFromWindowsError(::GetLastError());
  return {};
}

}  // namespace platform
