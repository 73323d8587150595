#include <windows.h>

#include <cerrno>

#include "platform/file_bytes.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"

namespace platform {
namespace {

int lastErrno() { return errnoFromWindowsError(::GetLastError()); }

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A link is followed, as on the other systems: FILE_FLAG_OPEN_REPARSE_POINT
// would also bypass the drivers of other reparse points (deduplicated or
// cloud files) and read their stub instead of the file. Without
// FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
HANDLE openForReading(const std::string& path) {
  return ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Only a file on a disk: a console, a device or a pipe named by the path
// is refused before anything is read.
bool isDiskFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  return ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A folder does not open without FILE_FLAG_BACKUP_SEMANTICS: a failed open
// of a folder is "not a file", as elsewhere, rather than unreadable.
FileRead failedOpen(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
             ? FileRead::kNotAFile
             : FileRead::kUnreadable;
}

}  // namespace

bool readFileBytes(const std::string& path, std::string& contents, size_t limit, std::string* cause) {
  FileRead read = readRegularFile(path, contents, limit);
  if (cause != nullptr) {
    switch (read) {
      case FileRead::kRead:
        break;
      case FileRead::kNotAFile:
        *cause = "not a regular file";
        break;
      case FileRead::kTooLarge:
        *cause = "longer than " + std::to_string(limit) + " bytes";
        break;
      case FileRead::kUnreadable:
        *cause = "cannot be read";
        break;
    }
  }
  return read == FileRead::kRead;
}

FileRead readRegularFile(const std::string& path, std::string& contents, size_t limit) {
  contents.clear();
  FileHandle file(openForReading(path));
  if (!file.valid()) return failedOpen(path);
  if (!isDiskFile(file.get())) return FileRead::kNotAFile;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return FileRead::kUnreadable;
  if (static_cast<unsigned long long>(size.QuadPart) > limit) return FileRead::kTooLarge;
  char buffer[16 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      contents.clear();
      return FileRead::kUnreadable;
    }
    if (got == 0) return FileRead::kRead;
    contents.append(buffer, got);
    // The file may have grown since its size was read.
    if (contents.size() > limit) {
      contents.clear();
      return FileRead::kTooLarge;
    }
  }
}

bool readFileHead(const std::string& path, size_t count, std::string& head) {
  head.assign(count, '\0');
  FileHandle file(openForReading(path));
  size_t held = 0;
  if (file.valid() && isDiskFile(file.get())) {
    while (held < count) {
      DWORD got = 0;
      const DWORD want = count - held > 0x10000 ? 0x10000 : static_cast<DWORD>(count - held);
      if (!::ReadFile(file.get(), head.data() + held, want, &got, nullptr) || got == 0) break;
      held += got;
    }
  }
  if (held < count) head.clear();
  return held == count;
}

int writeFileBytes(const std::string& path, std::string_view bytes, bool* opened) {
  if (opened != nullptr) *opened = false;
  const std::wstring name = widen(path);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link (or a junction's stand-in)
  // itself instead of what it points at; it is then refused, so nothing is
  // written through it, nor over it.
  FileHandle file(::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return lastErrno();
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file.get(), &information)) return lastErrno();
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ELOOP;
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return EISDIR;
  if (opened != nullptr) *opened = true;
  if (!::SetEndOfFile(file.get())) return lastErrno();
  size_t written = 0;
  while (written < bytes.size()) {
    const size_t left = bytes.size() - written;
    DWORD wrote = 0;
    if (!::WriteFile(file.get(), bytes.data() + written,
                     left > 0x100000 ? 0x100000 : static_cast<DWORD>(left), &wrote, nullptr))
      return lastErrno();
    if (wrote == 0) return EIO;
    written += wrote;
  }
  return 0;
}

int appendFileBytes(const std::string& path, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write lands at the end of the file as it
  // is then, whoever else appends.
  FileHandle file(::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return lastErrno();
  if (bytes.size() > 0x7FFFFFFF) return EFBIG;
  DWORD wrote = 0;
  if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr))
    return lastErrno();
  return wrote == bytes.size() ? 0 : EIO;
}

std::string readStandardInput() {
  std::string input;
  HANDLE standardInput = ::GetStdHandle(STD_INPUT_HANDLE);
  if (standardInput == nullptr || standardInput == INVALID_HANDLE_VALUE) return input;
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    // A pipe whose writer closed reports ERROR_BROKEN_PIPE: the end.
    if (!::ReadFile(standardInput, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    input.append(buffer, got);
  }
  return input;
}

int removeFile(const std::string& path) {
  // DeleteFileW removes a file's link itself, never its target.
  if (::DeleteFileW(widen(path).c_str())) return 0;
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
  return errnoFromWindowsError(error);
}

}  // namespace platform
