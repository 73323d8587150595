// Each call opens the one name relative to the folder's handle with the
// system call (NtCreateFile, the folder as RootDirectory) and
// FILE_OPEN_REPARSE_POINT, so the entry itself is what is judged, renamed,
// linked or removed; renames, links and deletions go straight to
// NtSetInformationFile on that handle (kernel32's forms read a name
// relative to the current directory under Wine, as beneath_windows.cc
// explains).
#include <windows.h>

#include <io.h>
#include <winternl.h>

#include <cerrno>
#include <vector>

#include "platform/beneath.h"
#include "platform/folder_entries.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"
#include "platform/windows_paths.h"

namespace platform {
namespace {

constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kDirectoryNotEmpty = static_cast<NTSTATUS>(0xC0000101);
constexpr NTSTATUS kObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);

// FILE_DISPOSITION_INFORMATION, which the compiler's headers lack.
struct DispositionInformation {
  BOOLEAN deleteFile;
};

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr) {
      const int saved = errno;
      ::CloseHandle(handle_);
      errno = saved;
    }
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

int errnoFromStatus(NTSTATUS status) {
  if (status == kNotADirectory) return ENOTDIR;
  if (status == kFileIsADirectory) return EISDIR;
  if (status == kDirectoryNotEmpty) return ENOTEMPTY;
  if (status == kObjectNameCollision) return EEXIST;
  return errnoFromWindowsError(::RtlNtStatusToDosError(status));
}

HANDLE folderHandle(int folderFd) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(folderFd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return nullptr;
  }
  return handle;
}

// A single component: never a separator, a stream, "." or "..". The
// caller's names come from openParentBeneath, which has judged them
// already; this keeps a bad one from naming another place.
bool isOneName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name)
    if (c == L'/' || c == L'\\' || c == L':' || c < 32) return false;
  return true;
}

// name below the folder of folderFd, the entry itself even when it is a
// reparse point. Null with errno.
HANDLE openName(int folderFd, const std::string& narrowName, ACCESS_MASK access, ULONG disposition,
                ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
  HANDLE folder = folderHandle(folderFd);
  if (folder == nullptr) return nullptr;
  const std::wstring name = widen(narrowName);
  if (!isOneName(name)) {
    errno = EINVAL;
    return nullptr;
  }
  UNICODE_STRING text{};
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object{};
  object.Length = sizeof object;
  object.RootDirectory = folder;
  object.ObjectName = &text;
  object.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK status{};
  HANDLE handle = nullptr;
  const NTSTATUS result =
      ::NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &object, &status, nullptr,
                     attributes, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (result < 0) {
    errno = errnoFromStatus(result);
    return nullptr;
  }
  return handle;
}

// True when the entry's handle resolves to exactly its folder's path and
// its name: what the reparse attribute does not show (an 8.3 alias, a
// link of the host under Wine) fails it.
bool landsWhereNamed(int folderFd, HANDLE entry, const std::string& narrowName) {
  const std::wstring folder = finalPath(folderHandle(folderFd));
  const std::wstring actual = finalPath(entry);
  if (folder.empty() || actual.empty()) return false;
  const std::wstring name = widen(narrowName);
  const std::wstring expected = folder.back() == L'\\' ? folder + name : folder + L'\\' + name;
  return ::CompareStringOrdinal(actual.c_str(), static_cast<int>(actual.size()), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

bool setInformation(HANDLE handle, void* information, ULONG size, FILE_INFORMATION_CLASS kind) {
  IO_STATUS_BLOCK status{};
  const NTSTATUS result = ::NtSetInformationFile(handle, &status, information, size, kind);
  if (result < 0) {
    errno = errnoFromStatus(result);
    return false;
  }
  return true;
}

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION have one layout: the
// new name, relative to the folder handle.
bool setNewName(HANDLE entry, HANDLE toFolder, const std::string& narrowName, FILE_INFORMATION_CLASS kind,
                bool replace) {
  const std::wstring name = widen(narrowName);
  if (!isOneName(name)) {
    errno = EINVAL;
    return false;
  }
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t));
  auto* information = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  information->ReplaceIfExists = replace ? TRUE : FALSE;
  information->RootDirectory = toFolder;
  information->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  name.copy(information->FileName, name.size());
  return setInformation(entry, information, static_cast<ULONG>(buffer.size()), kind);
}

// Clears the read-only attribute of the file at name (not of a folder or
// a reparse point), which keeps a rename from replacing it. False when
// there was nothing to clear.
bool clearReadOnlyAt(int folderFd, const std::string& name) {
  OwnedHandle entry(openName(folderFd, name, FILE_WRITE_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE));
  if (entry.get() == nullptr) return false;
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic) ||
      (basic.FileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          FILE_ATTRIBUTE_READONLY) {
    return false;
  }
  FILE_BASIC_INFO change{};
  change.FileAttributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &change, sizeof change) != FALSE;
}

}  // namespace

bool lookAt(int folderFd, const std::string& name, EntryFacts& facts) {
  OwnedHandle entry(openName(folderFd, name, 0, FILE_OPEN, 0));
  if (entry.get() == nullptr) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(entry.get(), &information)) {
    errno = errnoFromWindowsError(::GetLastError());
    return false;
  }
  const DWORD attributes = information.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !landsWhereNamed(folderFd, entry.get(), name)) {
    facts = {EntryKind::kLink, 0777};
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    facts = {EntryKind::kFolder, 0777};
  } else if (::GetFileType(entry.get()) == FILE_TYPE_DISK) {
    facts = {EntryKind::kFile, (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u};
  } else {
    facts = {EntryKind::kOther, 0};
  }
  return true;
}

bool setPermissionsAt(int folderFd, const std::string& name, unsigned permissions) {
  EntryFacts facts;
  if (!lookAt(folderFd, name, facts)) return false;
  if (facts.kind != EntryKind::kFile) return true;
  const int fd = openBeneath(folderFd, name, O_WRONLY);
  if (fd < 0) return false;
  const bool changed = setPermissions(fd, permissions);
  closeDescriptor(fd);
  return changed;
}

bool makeFolderAt(int folderFd, const std::string& name) {
  OwnedHandle made(openName(folderFd, name, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE));
  return made.get() != nullptr;
}

int createFileAt(int folderFd, const std::string& name, unsigned permissions) {
  // FILE_CREATE fails on anything in the way, a dangling link included.
  const ULONG attributes = (permissions & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  HANDLE handle = openName(folderFd, name, GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, attributes);
  if (handle == nullptr) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

bool removeAt(int folderFd, const std::string& name, bool folder) {
  OwnedHandle entry(openName(folderFd, name, DELETE, FILE_OPEN, folder ? FILE_DIRECTORY_FILE : 0));
  if (entry.get() == nullptr) return false;
  if (!folder) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileInformationByHandle(entry.get(), &information) &&
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
            FILE_ATTRIBUTE_DIRECTORY) {
      errno = EISDIR;
      return false;
    }
  }
  DispositionInformation disposition{TRUE};
  return setInformation(entry.get(), &disposition, sizeof disposition, FileDispositionInformation);
}

bool renameAt(int folderFd, const std::string& from, const std::string& to) {
  HANDLE folder = folderHandle(folderFd);
  if (folder == nullptr) return false;
  OwnedHandle entry(openName(folderFd, from, DELETE, FILE_OPEN, 0));
  if (entry.get() == nullptr) return false;
  if (setNewName(entry.get(), folder, to, FileRenameInformation, true)) return true;
  const int error = errno;
  EntryFacts target;
  if (error == EACCES && lookAt(folderFd, to, target)) {
    // A folder is never replaced by a rename, as elsewhere.
    if (target.kind == EntryKind::kFolder) {
      errno = EISDIR;
      return false;
    }
    if (clearReadOnlyAt(folderFd, to))
      return setNewName(entry.get(), folder, to, FileRenameInformation, true);
  }
  errno = error;
  return false;
}

bool makeSymlinkAt(int, const std::string&, const std::string&) {
  errno = ENOSYS;
  return false;
}

bool setLinkTimesAt(int, const std::string&, const FileTimes&) {
  errno = ENOSYS;
  return false;
}

bool makeHardlinkAt(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName) {
  HANDLE folder = folderHandle(toFolder);
  if (folder == nullptr) return false;
  OwnedHandle entry(
      openName(fromFolder, fromName, FILE_WRITE_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE));
  if (entry.get() == nullptr) return false;
  return setNewName(entry.get(), folder, toName, FileLinkInformation, false);
}

void syncFolder(int folderFd) {
  const int saved = errno;
  HANDLE folder = folderHandle(folderFd);
  if (folder != nullptr) {
    // The folder itself (an empty name below its own handle), opened anew
    // with the write access FlushFileBuffers demands.
    UNICODE_STRING text{};
    OBJECT_ATTRIBUTES object{};
    object.Length = sizeof object;
    object.RootDirectory = folder;
    object.ObjectName = &text;
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    if (::NtCreateFile(&handle, GENERIC_WRITE | SYNCHRONIZE, &object, &status, nullptr, 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                       FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0) >= 0) {
      (void)::FlushFileBuffers(handle);
      ::CloseHandle(handle);
    }
  }
  errno = saved;
}

int openFolderForMetadata(int rootFd, const std::string& relative) {
  // Times and attributes need write access to the folder's attributes,
  // which a handle opened for reading lacks.
  return openBeneath(rootFd, relative, O_WRONLY | O_DIRECTORY);
}

}  // namespace platform
