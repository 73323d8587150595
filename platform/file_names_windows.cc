#include <windows.h>

#include "platform/file_names.h"
#include "platform/text_encoding.h"

namespace platform {

bool nameForFileCalls(std::string_view utf8, std::string& out) {
  const std::wstring wide = fromUtf8(utf8);
  out = narrow(wide);
  if (toUtf8(wide) == utf8 && widen(out) == wide) return true;
  out.clear();
  return false;
}

std::string caseKey(std::string_view utf8) {
  std::wstring wide = fromUtf8(utf8);
  if (wide.empty()) return std::string(utf8);
  // The invariant upper case, one character for one: the mapping the file
  // system's table follows, whatever the player's language.
  std::wstring upper(wide.size(), L'\0');
  const int length =
      ::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), static_cast<int>(wide.size()),
                     upper.data(), static_cast<int>(upper.size()));
  if (length <= 0) return toUtf8(wide);
  upper.resize(static_cast<size_t>(length));
  return toUtf8(upper);
}

}  // namespace platform
