/*
 * Converts text either with its own UTF-8 coder or with the C library's multibyte functions,
 * choosing anew on each call from the codeset of the current locale. The UTF-8 paths share one
 * strict decoder and one encoder, so validation and conversion agree on what is well formed. Bad
 * input is replaced and the loop moves on, so conversions do not fail.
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

// The result is a view into the caller's text, with nothing copied.
std::wstring_view untilZero(std::wstring_view text) {
  size_t zero = text.find(L'\0');
  return zero == std::wstring_view::npos ? text : text.substr(0, zero);
}
std::string_view untilZero(std::string_view text) {
  size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

// The character of the well-formed sequence at text[i] and its length in
// bytes; length 0 for an invalid, overlong, surrogate or truncated one.
struct Utf8Step {
  char32_t c;
  // Tells success from failure; c cannot, because a valid zero byte yields c 0 with length 1.
  size_t length;
};
Utf8Step decodeUtf8At(std::string_view text, size_t i) {
  // Smallest character allowed for each count of continuation bytes; anything lower is an overlong
  // form, such as C0 80 for zero.
  constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  auto byte = static_cast<unsigned char>(text[i]);
  int extra = byte < 0x80           ? 0
              : (byte >> 5) == 0x6  ? 1
              : (byte >> 4) == 0xE  ? 2
              : (byte >> 3) == 0x1E ? 3
                                    : -1;
  // Checks that the last continuation byte lies inside the text, so the loop below needs no bounds
  // test.
  if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) return {0, 0};
  // The mask keeps the payload bits plus the zero bit that ends the length prefix. For E2 82 AC,
  // E2 & 1F gives 2, then the loop makes 0x82 and finally 0x20AC.
  char32_t c = byte & (0x7F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (next & 0x3F);
  }
  if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, static_cast<size_t>(extra) + 1};
}

}  // namespace

// The result is ignored: if the call fails the locale stays as it was, and a program starts in the
// C locale, which counts as UTF-8 here.
void initNarrowEncoding() { std::setlocale(LC_ALL, ""); }

bool narrowIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return isC(codeset) || isUtf8(codeset);
}

std::string toUtf8(std::wstring_view wide) {
  wide = untilZero(wide);
  std::string out;
  out.reserve(wide.size());
  // Each wide character is taken as a whole code point; surrogate pairs are not joined, so each
  // half becomes U+FFFD.
  for (wchar_t w : wide) appendUtf8(out, static_cast<char32_t>(w));
  return out;
}

std::wstring fromUtf8(std::string_view utf8) {
  utf8 = untilZero(utf8);
  std::wstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    Utf8Step step = decodeUtf8At(utf8, i);
    if (step.length == 0) {
      out += kWideDefault;
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // found. A sequence cut short can therefore give several U+FFFD.
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(step.c);
    i += step.length;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so the substitute takes the three-byte branch and comes
  // out as EF BF BD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Does not cut at a zero byte, unlike the conversions, so bytes after one are checked too.
bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Utf8Step step = decodeUtf8At(text, i);
    if (step.length == 0) return false;
    i += step.length;
  }
  return true;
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
      // After an error the conversion state is unspecified, so it must be reset before the next
      // character.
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
    // -1 is an invalid sequence, -2 one that the remaining bytes leave incomplete. The latter
    // leaves a partial character in state, hence the reset before retrying one byte further on.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      out += kWideDefault;
      state = std::mbstate_t{};
      ++i;
    } else {
      out += w;
      // mbrtowc returns 0 for a zero character; counting it as 1 keeps the loop moving.
      i += n == 0 ? 1 : n;
    }
  }
  return out;
}

}  // namespace platform
