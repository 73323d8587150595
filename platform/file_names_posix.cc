#include "platform/file_names.h"

#include <locale.h>
#include <wctype.h>

#include "platform/text_encoding.h"

namespace platform {
namespace {

// Made once for the life of the process; newlocale is thread-safe and the
// static's initialisation is guarded. Null where the system lacks it.
locale_t utf8Locale() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return utf8;
}

// The length of the well-formed UTF-8 sequence at text[i], 0 if none.
size_t sequenceAt(std::string_view text, size_t i, char32_t& c) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = lead < 0x80             ? 1
                  : (lead & 0xE0) == 0xC0 ? 2
                  : (lead & 0xF0) == 0xE0 ? 3
                  : (lead & 0xF8) == 0xF0 ? 4
                                          : 0;
  if (length == 0 || i + length > text.size() || !isValidUtf8(text.substr(i, length))) return 0;
  c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  return length;
}

}  // namespace

bool nameForFileCalls(std::string_view utf8, std::string& out) {
  out.assign(utf8);
  return true;
}

std::string caseKey(std::string_view utf8) {
  const locale_t locale = utf8Locale();
  std::string key;
  key.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = 0;
    const size_t length = sequenceAt(utf8, i, c);
    if (length == 0) {
      key += utf8[i++];
      continue;
    }
    if (c < 0x80) {
      key += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    } else if (locale != nullptr) {
      appendUtf8(key, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale)));
    } else {
      key.append(utf8.substr(i, length));
    }
    i += length;
  }
  return key;
}

}  // namespace platform
