// The crash report's UTF-16 writer against the launcher's UTF-8 decoder: the
// report file and the record's other copies must read the same text, also
// for bytes that are no UTF-8 (a hostile name in a path, say).
#include "report/crash_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/text_encoding.h"

namespace {

std::u16string written(const std::string& utf8) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  crash::writeUtf16(fds[1], utf8.data(), utf8.size());
  ::close(fds[1]);
  std::string bytes;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return units;
}

// What platform::fromUtf8 makes of the same bytes, as UTF-16.
std::u16string decoded(const std::string& utf8) {
  std::u16string units;
  for (wchar_t c : platform::fromUtf8(utf8)) {
    auto value = static_cast<uint32_t>(c);
    if (value >= 0x10000) {
      units += static_cast<char16_t>(0xD800 | ((value - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 | ((value - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(value);
    }
  }
  return units;
}

TEST(CrashText, Utf16AgreesWithTheDecoderOnEveryKindOfByte) {
  const std::string cases[] = {
      "plain ASCII",
      "\xED\x95\x9C\xEA\xB8\x80 and \xF0\x9F\x98\x80",  // Hangul and an emoji
      "\xC1\x81",                                       // overlong "A"
      "\xC0\xAF..\xC0\xAF",                             // overlong "/"
      "\xE0\x80\xAF",                                   // three-byte overlong "/"
      "\xF0\x80\x80\xAF",                               // four-byte overlong "/"
      "\xED\xA0\x80\xE0\x8C\x8A\x92rogate",             // a surrogate, then an overlong form
      "\xF4\x90\x80\x80",                               // above U+10FFFF
      "cut \xE2\x82",                                   // cut short
      "\x80\xBF lone continuations",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(written(text), decoded(text));
  }
  EXPECT_EQ(written("\xC1\x81"), u"\uFFFD\uFFFD");
}

}  // namespace
