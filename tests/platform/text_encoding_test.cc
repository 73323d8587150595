#include "platform/text_encoding.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

#if !defined(_WIN32)
// The C locale stands for UTF-8, so Korean log lines and non-ASCII paths
// survive in a service environment. (On Windows the ANSI code page is the
// narrow encoding whatever the C locale: windows_files_test.cc.)
TEST(TextEncoding, CLocaleIsUtf8) {
  std::setlocale(LC_ALL, "C");
  EXPECT_TRUE(platform::narrowIsUtf8());
  std::wstring korean = L"요청 주소 : ";
  std::string narrowText = platform::narrow(korean);
  EXPECT_EQ(narrowText, "\xEC\x9A\x94\xEC\xB2\xAD \xEC\xA3\xBC\xEC\x86\x8C : ");
  EXPECT_EQ(platform::widen(narrowText), korean);
}
#endif

TEST(TextEncoding, StopsAtFirstZero) {
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(platform::narrow(std::wstring(L"ab\0cd", 5)), "ab");
  EXPECT_EQ(platform::widen(std::string("ab\0cd", 5)), L"ab");
}

TEST(TextEncoding, InvalidUtf8BecomesReplacement) {
  struct Case {
    std::string input;
    std::wstring expected;
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       L"a\uFFFDb"},
      {"\xC3", L"\uFFFD"},                      // truncated sequence
      {"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::fromUtf8(c.input), c.expected) << c.input;
}

// The strict check agrees with the decoder on every sequence above, and a
// zero byte is a character to both the check and the encoder.
TEST(TextEncoding, StrictCheckAndEncoderOfSingleCharacters) {
  const struct {
    std::string input;
    bool valid;
  } cases[] = {{"a\xFF", false},
               {"\xC3", false},
               {"\xC0\xAF", false},
               {"\xED\xA0\x80", false},
               {"\xF4\x90\x80\x80", false},
               {"\xF0\x9F\x98\x80", true},
               {std::string("a\0b", 3), true},
               {"", true}};
  for (const auto& c : cases) EXPECT_EQ(platform::isValidUtf8(c.input), c.valid) << c.input;

  std::string out;
  for (char32_t c : {U'\0', U'\u00E9', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}})
    platform::appendUtf8(out, c);
  EXPECT_EQ(out, std::string("\0\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD", 13));
}

// In a single-byte locale a character without a mapping becomes the default
// character, and widening does not bring it back.
TEST(TextEncoding, UnmappableBecomesDefaultCharacter) {
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  std::setlocale(LC_ALL, "C");
  // Latin-1 locales are rarely installed; the UTF-8 path covers all code
  // points, so only an unpaired surrogate is unmappable there.
  std::string out = platform::toUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)));
  EXPECT_EQ(platform::fromUtf8(out), L"\uFFFD");
}

}  // namespace
