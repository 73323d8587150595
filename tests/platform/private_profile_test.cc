/*
 * Checks the lookup of one value in a sectioned key=value text file, with a default and a
 * capacity. One test writes a file full of odd lines and runs a table of lookups against it; the
 * other leaves the file out and expects the default back, whether empty or not.
 */
#include "platform/private_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text_encoding.h"
#include "support/temp_install.h"

namespace {

TEST(PrivateProfile, ReadsValues) {
  TempInstall install;
  // Longer than the capacity of 255 used below, so the result has to be cut.
  const std::string longValue(300, 'v');
  // Covers a key before the first section, a comment, blanks around names and values, a CR before
  // the line end, a repeated key whose first value wins, and a key with no value.
  install.write("data/internal.txt",
                "orphan = before any section\n"
                "; DOWNLOAD = commented\n"
                "[General]\n"
                "x = 1\n"
                "  [ DownloadPath ]  \r\n"
                "  Download =   http://seed.example/v   \r\n"
                "Download = second occurrence\n"
                "not a key line\n"
                "Empty =\n"
                "[Long]\n"
                "value=" +
                    longValue + "\n");
  std::wstring file = platform::widen(install.path("data/internal.txt").string());
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* defaultValue;
    size_t capacity;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"DOWNLOADPATH", L"DOWNLOAD", L"", 255, L"http://seed.example/v"},
      {L"downloadpath", L"download", L"", 255, L"http://seed.example/v"},
      {L"General", L"X", L"", 255, L"1"},
      {L"DOWNLOADPATH", L"EMPTY", L"fallback", 255, L""},
      {L"DOWNLOADPATH", L"MISSING", L"", 255, L""},
      {L"DOWNLOADPATH", L"MISSING", L"fallback", 255, L"fallback"},
      {L"NOSECTION", L"DOWNLOAD", L"", 255, L""},
      {L"General", L"orphan", L"", 255, L""},
      {L"Long", L"value", L"", 255, std::wstring(254, L'v')},
      {L"Long", L"value", L"", 1, L""},
      {L"Long", L"value", L"", 0, L""},
      {L"DOWNLOADPATH", L"DOWNLOAD", L"", 8, L"http://"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::privateProfileString(c.section, c.key, c.defaultValue, c.capacity, file), c.expected)
        << platform::narrow(c.section) << "." << platform::narrow(c.key) << " capacity " << c.capacity;
  }
}

TEST(PrivateProfile, MissingFileGivesDefault) {
  TempInstall install;
  std::wstring file = platform::widen(install.path("data/internal.txt").string());
  EXPECT_EQ(platform::privateProfileString(L"DOWNLOADPATH", L"DOWNLOAD", L"",
                                           platform::kPrivateProfileCapacity, file),
            L"");
  EXPECT_EQ(platform::privateProfileString(L"DOWNLOADPATH", L"DOWNLOAD", L"d",
                                           platform::kPrivateProfileCapacity, file),
            L"d");
}

}  // namespace
