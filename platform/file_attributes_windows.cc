#include <windows.h>

#include "platform/file_attributes.h"
#include "platform/text_encoding.h"

namespace platform {

bool isReadOnly(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool clearReadOnly(const std::string& path) {
  const std::wstring file = widen(path);
  DWORD attributes = ::GetFileAttributesW(file.c_str());
  // A junction or symbolic link is left alone, as on the other systems.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  return ::SetFileAttributesW(file.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) !=
         FALSE;
}

}  // namespace platform
