// The narrow encoding on Windows is the ANSI code page (CP_ACP), which is
// what the platform's own narrow functions, the private-profile reader and
// the game client use for the same bytes.
#include <windows.h>

#include <clocale>

#include "platform/text_encoding.h"

namespace platform {
namespace {

constexpr wchar_t kWideDefault = 0xFFFD;

template <typename Text>
Text untilZero(Text text) {
  size_t zero = text.find(typename Text::value_type{});
  return zero == Text::npos ? text : text.substr(0, zero);
}

// One character of the ANSI code page at text[i]: its length in bytes (1
// or, for a lead byte of a double-byte code page, 2).
size_t ansiCharacterLength(std::string_view text, size_t i) {
  return i + 1 < text.size() && ::IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(text[i])) ? 2 : 1;
}

int toInt(size_t size) { return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size); }

}  // namespace

void initNarrowEncoding() { std::setlocale(LC_ALL, ""); }

bool narrowIsUtf8() { return ::GetACP() == CP_UTF8; }

std::string narrow(std::wstring_view wide) {
  if (narrowIsUtf8()) return toUtf8(wide);
  wide = untilZero(wide);
  if (wide.empty()) return {};
  // WC_NO_BEST_FIT_CHARS: a character without its own code becomes '?',
  // never a look-alike (a full-width solidus must not turn into a '/' or a
  // full-width dot into a '.' in a path).
  const DWORD flags = WC_NO_BEST_FIT_CHARS;
  const int length = toInt(wide.size());
  int needed = ::WideCharToMultiByte(CP_ACP, flags, wide.data(), length, nullptr, 0, "?", nullptr);
  if (needed <= 0) return std::string(wide.size(), '?');
  std::string out(static_cast<size_t>(needed), '\0');
  needed = ::WideCharToMultiByte(CP_ACP, flags, wide.data(), length, out.data(), needed, "?", nullptr);
  out.resize(needed > 0 ? static_cast<size_t>(needed) : 0);
  return out;
}

std::wstring widen(std::string_view narrowText) {
  if (narrowIsUtf8()) return fromUtf8(narrowText);
  narrowText = untilZero(narrowText);
  if (narrowText.empty()) return {};
  const int length = toInt(narrowText.size());
  // The whole text at once when every byte is valid in the code page;
  // otherwise character by character, so only the invalid ones become
  // U+FFFD (the system would put its own default character there).
  int needed = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrowText.data(), length, nullptr, 0);
  if (needed > 0) {
    std::wstring out(static_cast<size_t>(needed), L'\0');
    needed =
        ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrowText.data(), length, out.data(), needed);
    if (needed > 0) {
      out.resize(static_cast<size_t>(needed));
      return out;
    }
  }
  std::wstring out;
  out.reserve(narrowText.size());
  for (size_t i = 0; i < narrowText.size();) {
    size_t bytes = ansiCharacterLength(narrowText, i);
    wchar_t one[2] = {};
    int got = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrowText.data() + i,
                                    static_cast<int>(bytes), one, 2);
    if (got <= 0 && bytes == 2) {
      // A lead byte whose trail does not fit: the lead byte alone is the
      // invalid character, the next one starts afresh.
      bytes = 1;
      got = 0;
    }
    if (got <= 0) {
      out += kWideDefault;
    } else {
      out.append(one, static_cast<size_t>(got));
    }
    i += bytes;
  }
  return out;
}

}  // namespace platform
