#include <windows.h>

#include "platform/current_directory.h"
#include "platform/text_encoding.h"

namespace platform {

std::wstring currentDirectory() {
  DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  for (int attempt = 0; attempt < 4 && needed > 0; ++attempt) {
    std::wstring buffer(needed, L'\0');
    DWORD got = ::GetCurrentDirectoryW(needed, buffer.data());
    if (got == 0) return {};
    // Less than the room: the length without the zero. More: the folder
    // changed in between and needs this much room now.
    if (got < needed) {
      buffer.resize(got);
      return buffer;
    }
    needed = got;
  }
  return {};
}

std::string currentDirectoryNarrow() { return narrow(currentDirectory()); }

}  // namespace platform
