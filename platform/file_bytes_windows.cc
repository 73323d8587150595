#include <windows.h>

#include "platform/file_bytes.h"
#include "platform/text_encoding.h"

namespace platform {

bool readFileBytes(const std::string& path, std::string& contents, size_t limit) {
  contents.clear();
  // A link is followed, as on the other systems: FILE_FLAG_OPEN_REPARSE_POINT
  // would also bypass the drivers of other reparse points (deduplicated or
  // cloud files) and read their stub instead of the file. Without
  // FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
  HANDLE file =
      ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Only a file on a disk: a console, a device or a pipe named by the path
  // is refused before anything is read.
  BY_HANDLE_FILE_INFORMATION information{};
  LARGE_INTEGER size{};
  bool ok = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &information) &&
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ::GetFileSizeEx(file, &size) &&
            size.QuadPart >= 0 && static_cast<unsigned long long>(size.QuadPart) <= limit;
  char buffer[16 * 1024];
  while (ok) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) ok = false;
    if (!ok || got == 0) break;
    contents.append(buffer, got);
    // The file may have grown since its size was read.
    if (contents.size() > limit) ok = false;
  }
  ::CloseHandle(file);
  if (!ok) contents.clear();
  return ok;
}

}  // namespace platform
