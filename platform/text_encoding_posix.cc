/*
 * Converts between wide and narrow text through the process locale. Both directions first ask
 * narrowIsUtf8 and hand the whole text to toUtf8 or fromUtf8 if it says yes. Otherwise they go
 * character by character with wcrtomb or mbrtowc, carrying a local shift state. The codeset is
 * queried on each call, so the locale must be settled before the first conversion.
 */
#include "platform/text_encoding.h"

#include <langinfo.h>
#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>

namespace platform {
namespace {

constexpr char kNarrowDefault = '?';
constexpr wchar_t kWideDefault = 0xFFFD;

bool isC(const char* codeset) {
  return codeset == nullptr || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
         std::strcmp(codeset, "ASCII") == 0 || std::strcmp(codeset, "US-ASCII") == 0;
}

bool isUtf8(const char* codeset) {
  return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

std::wstring_view untilZero(std::wstring_view text) {
  size_t zero = text.find(L'\0');
  return zero == std::wstring_view::npos ? text : text.substr(0, zero);
}
std::string_view untilZero(std::string_view text) {
  size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

}  // namespace

void initNarrowEncoding() { std::setlocale(LC_ALL, ""); }

bool narrowIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return isC(codeset) || isUtf8(codeset);
}

std::string narrow(std::wstring_view wide) {
  if (narrowIsUtf8()) return toUtf8(wide);
  wide = untilZero(wide);
  std::string out;
  out.reserve(wide.size() * 2 + 2);
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (wchar_t w : wide) {
    size_t n = std::wcrtomb(buffer, w, &state);
    if (n == static_cast<size_t>(-1)) {
      out += kNarrowDefault;
      // After a failed conversion the shift state is unspecified, so the next character starts
      // from the initial one.
      state = std::mbstate_t{};
    } else {
      out.append(buffer, n);
    }
  }
  return out;
}

std::wstring widen(std::string_view narrowText) {
  if (narrowIsUtf8()) return fromUtf8(narrowText);
  narrowText = untilZero(narrowText);
  std::wstring out;
  out.reserve(narrowText.size());
  std::mbstate_t state{};
  size_t i = 0;
  while (i < narrowText.size()) {
    wchar_t w = 0;
    size_t n = std::mbrtowc(&w, narrowText.data() + i, narrowText.size() - i, &state);
    // -1 is an invalid sequence, -2 one cut off by the end of the text. Either way one byte is
    // replaced and the next is tried afresh.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      out += kWideDefault;
      state = std::mbstate_t{};
      ++i;
    } else {
      out += w;
      // mbrtowc returns 0 for a zero character; counting it as one byte keeps the loop moving.
      i += n == 0 ? 1 : n;
    }
  }
  return out;
}

}  // namespace platform
