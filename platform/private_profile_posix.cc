/*
 * Looks up one INI value by reading the whole file, widening it and walking it line by line as
 * views into that one string. A flag records whether the latest section header matched, and the
 * first matching key under such a header ends the search. File values and defaults leave through
 * the same length cap.
 */
#include "platform/private_profile.h"

#include <cwctype>

#include "platform/file_bytes.h"
#include "platform/text_encoding.h"

namespace platform {
namespace {

std::wstring_view trim(std::wstring_view text) {
  const wchar_t* blanks = L" \t\r\n\v\f";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::wstring_view::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

std::wstring capped(std::wstring_view value, size_t capacity) {
  // Capacity 0 is handled apart because capacity - 1 would wrap to the largest size_t and cap
  // nothing.
  if (capacity == 0) return {};
  return std::wstring(value.substr(0, capacity - 1));
}

}  // namespace

std::wstring privateProfileString(std::wstring_view section, std::wstring_view key,
                                  std::wstring_view defaultValue, size_t capacity, const std::wstring& path) {
  std::string bytes;
  if (!readFileBytes(narrow(path), bytes)) return capped(defaultValue, capacity);
  std::wstring text = widen(bytes);
  std::wstring_view rest = text;
  bool inSection = false;
  while (!rest.empty()) {
    size_t newline = rest.find(L'\n');
    // Without a newline the count is npos, which takes the last line whole; trimming also removes
    // the carriage return of a CRLF ending.
    std::wstring_view line = trim(rest.substr(0, newline));
    rest = newline == std::wstring_view::npos ? std::wstring_view() : rest.substr(newline + 1);
    if (line.empty() || line[0] == L';') continue;
    if (line[0] == L'[') {
      size_t close = line.find(L']');
      // In "[ Main ]" close is 7, so the 6 characters after the bracket are taken and trimmed to
      // "Main"; without a closing bracket the rest of the line is the name.
      std::wstring_view name = trim(line.substr(1, close == std::wstring_view::npos ? line.npos : close - 1));
      // Set anew by each header, so a section that appears twice is searched in both places.
      inSection = equalIgnoringCase(name, trim(section));
      continue;
    }
    if (!inSection) continue;
    size_t equals = line.find(L'=');
    if (equals == std::wstring_view::npos) continue;
    if (equalIgnoringCase(trim(line.substr(0, equals)), trim(key))) {
      // The split is at the first equals sign: "a=b=c" gives "b=c". A key with nothing after the
      // sign answers empty, not the default.
      return capped(trim(line.substr(equals + 1)), capacity);
    }
  }
  return capped(defaultValue, capacity);
}

}  // namespace platform
