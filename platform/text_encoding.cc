// The explicit UTF-8 conversions, the same on every system. A wide string is
// UTF-32 where wchar_t has 32 bits and UTF-16 where it has 16 (Windows): there
// a character above U+FFFF is a surrogate pair, and an unpaired surrogate is
// written as U+FFFD.
#include "platform/text_encoding.h"

namespace platform {
namespace {

constexpr wchar_t kWideDefault = 0xFFFD;
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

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
  size_t length;
};
Utf8Step decodeUtf8At(std::string_view text, size_t i) {
  // Indexed by the number of continuation bytes: the smallest character each length may encode. C0
  // 80 decodes to 0, below 0x80, so it is rejected as overlong.
  constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  auto byte = static_cast<unsigned char>(text[i]);
  int extra = byte < 0x80           ? 0
              : (byte >> 5) == 0x6  ? 1
              : (byte >> 4) == 0xE  ? 2
              : (byte >> 3) == 0x1E ? 3
                                    : -1;
  // A stray continuation byte (0x80 to 0xBF) has extra -1 and stops here. The bound covers the
  // last byte of the sequence, so the loop below reads text without checking again.
  if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) return {0, 0};
  // The mask leaves the payload bits, since the bit just above them is zero in a valid lead byte.
  // For E2 82 AC it is 0x1F: 0x02, then 0x82, then 0x20AC.
  char32_t c = byte & (0x7F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (next & 0x3F);
  }
  if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, static_cast<size_t>(extra) + 1};
}

void appendWide(std::wstring& out, char32_t c) {
  if (kWideIsUtf16 && c > 0xFFFF) {
    // U+1F600 leaves 0xF600: the upper ten bits give D83D, the lower ten DE00.
    c -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (c >> 10));
    out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
  } else {
    out += static_cast<wchar_t>(c);
  }
}

}  // namespace

std::string toUtf8(std::wstring_view wide) {
  wide = untilZero(wide);
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    auto c = static_cast<char32_t>(wide[i]);
    if (kWideIsUtf16) {
      c &= 0xFFFF;
      // A high surrogate without its partner keeps its value, and appendUtf8 replaces it; the unit
      // after it is not consumed but read on its own next.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
        auto low = static_cast<char32_t>(wide[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    appendUtf8(out, c);
  }
  return out;
}

std::wstring fromUtf8(std::string_view utf8) {
  utf8 = untilZero(utf8);
  std::wstring out;
  // Enough for any input: no sequence yields more wide units than it has bytes.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    Utf8Step step = decodeUtf8At(utf8, i);
    if (step.length == 0) {
      out += kWideDefault;
      // Only one byte is skipped, so decoding resumes at the next possible lead byte. A text
      // ending in the truncated E2 82 gives two U+FFFD.
      ++i;
      continue;
    }
    appendWide(out, step.c);
    i += step.length;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so it takes the three-byte branch and comes out as EF BF
  // BD.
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

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Utf8Step step = decodeUtf8At(text, i);
    // Must return here: a length of 0 would never advance i. An empty text skips the loop and is
    // valid.
    if (step.length == 0) return false;
    i += step.length;
  }
  return true;
}

}  // namespace platform
