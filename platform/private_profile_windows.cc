#include <windows.h>

#include <vector>

#include "platform/private_profile.h"

namespace platform {

std::wstring privateProfileString(std::wstring_view section, std::wstring_view key,
                                  std::wstring_view defaultValue, size_t capacity, const std::wstring& path) {
  if (capacity == 0) return {};
  // The system's reader, which decodes a file without a byte-order mark
  // with the ANSI code page. Zero-terminated copies: a view need not end
  // in a zero, and a null section or key would list names instead.
  const std::wstring sectionText(section);
  const std::wstring keyText(key);
  const std::wstring defaultText(defaultValue);
  const DWORD room = capacity > 0xFFFFFFF ? 0xFFFFFFF : static_cast<DWORD>(capacity);
  std::vector<wchar_t> buffer(room, L'\0');
  DWORD length = ::GetPrivateProfileStringW(sectionText.c_str(), keyText.c_str(), defaultText.c_str(),
                                            buffer.data(), room, path.c_str());
  if (length >= room) length = room - 1;
  return std::wstring(buffer.data(), length);
}

}  // namespace platform
