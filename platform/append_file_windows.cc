#include <windows.h>

#include <algorithm>

#include "platform/append_file.h"
#include "platform/text_encoding.h"
#include "platform/windows_errors.h"

namespace platform {
namespace {

HANDLE handleOf(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::filesystem::path& path, std::string* cause) {
  close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write
  // at the end of the file, whoever else writes it, as O_APPEND does.
  // Default security attributes: the handle is not inherited.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    if (cause != nullptr) *cause = narrow(path.native()) + ": " + windowsErrorMessage(error);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool AppendFile::append(std::string_view data) {
  if (!isOpen()) return false;
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (::WriteFile(handleOf(handle_), data.data(), chunk, &written, nullptr) == FALSE || written == 0)
      return false;
    data.remove_prefix(written);
  }
  return true;
}

void AppendFile::close() {
  if (isOpen()) ::CloseHandle(handleOf(handle_));
  handle_ = kClosed;
}

}  // namespace platform
