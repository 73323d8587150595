// The text formats of the release manifest and the installation list, both
// directions, the path rule they share, and the UTC time form of the expiry.
#include "engine/release_manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

// A u8 literal is made of char8_t in C++20 and does not convert to std::string, so its code units
// are copied one by one. The result holds the UTF-8 bytes unchanged, whatever the compiler's own
// narrow character set is.
std::string utf8(std::u8string_view text) { return std::string(text.begin(), text.end()); }

// Every byte of the digest is the same, so its text is one pair of digits repeated 32 times:
// filled(0x11) is written as kHex11 and filled(0xAB) as kHexAb.
Sha256 filled(uint8_t byte) {
  Sha256 digest{};
  digest.fill(byte);
  return digest;
}

// The well-known SHA-256 of the three bytes "abc", which is why the entry that uses it has size 3.
const std::string kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The parentheses matter: with braces this would be a string of two characters, the one with code
// 64 and '1'.
const std::string kHex11 = std::string(64, '1');
const std::string kHexAb = "abababababababababababababababababababababababababababababababab";

// Writes a manifest and reads its own output back, with values at the edges of the format: the
// largest 64-bit serial and size, a size of 0, a path with a blank and one outside ASCII.
TEST(ReleaseManifestText, FormatsSortedLinesAndParsesThemBack) {
  const std::string utf8Path = utf8(u8"pds/Real/데이터/파일.txt");
  ReleaseManifest manifest;
  manifest.serial = UINT64_MAX;
  manifest.expires = 1798447860;
  // Listed out of order on purpose, since the formatter has to produce the order. 'U' (0x55) comes
  // before 'p' (0x70), then "pds/R" (0x52) before "pds/p" (0x70), and below pds/Real/ the 'd'
  // (0x64) before the first byte of the Korean name (0xEB).
  manifest.files = {
      {"pds/patch-3.zip", {3, *parseSha256Hex(kAbcSha256)}},
      {"Update/Files/pure/urlinfo_new.ini", {120, filled(0x11)}},
      {"pds/Real/data/a b.pak", {0, filled(0xAB)}},
      {utf8Path, {UINT64_MAX, filled(0x11)}},
  };
  // Sorted by path in byte order: upper case first, UTF-8 after ASCII.
  const std::string expected =
      "release-manifest 1\n"
      "serial 18446744073709551615\n"
      "expires 2026-12-28T08:51:00Z\n"
      "file 120 " +
      kHex11 +
      " Update/Files/pure/urlinfo_new.ini\n"
      "file 0 " +
      kHexAb +
      " pds/Real/data/a b.pak\n"
      "file 18446744073709551615 " +
      kHex11 + " " + utf8Path +
      "\n"
      "file 3 " +
      kAbcSha256 + " pds/patch-3.zip\n";
  // The whole text is compared, so the single blanks, the digits' case, the line order and the
  // final line end are all pinned, not only the values.
  const std::string text = formatManifest(manifest);
  EXPECT_EQ(text, expected);

  std::string why;
  std::optional<ReleaseManifest> parsed = parseManifest(text, &why);
  ASSERT_TRUE(parsed) << why;
  EXPECT_EQ(parsed->serial, manifest.serial);
  EXPECT_EQ(parsed->expires, manifest.expires);
  EXPECT_EQ(parsed->files, manifest.files);
  // A lookup gives a null pointer for a path that is not listed. The last of these lookups asks
  // for the part before the blank in "a b.pak": it must miss, which shows that the path runs to
  // the end of its line and is not cut at a blank.
  ASSERT_NE(parsed->find("pds/Real/data/a b.pak"), nullptr);
  EXPECT_EQ(parsed->find("pds/Real/data/a b.pak")->sha256, filled(0xAB));
  EXPECT_EQ(parsed->find("pds/Real/data/a"), nullptr);
}

// Later versions may add lines of their own; the digests are read in
// either case.
TEST(ReleaseManifestText, SkipsLinesOfAnotherKeywordAndReadsUpperCaseDigests) {
  std::string upper = kHexAb;
  // kHexAb has no letters but a and b, so mapping these two turns the whole digest into upper
  // case.
  for (char& c : upper) c = static_cast<char>(c == 'a' ? 'A' : c == 'b' ? 'B' : c);
  // The unknown keywords stand once before the serial and once after the last file line, so
  // skipping is tried at both ends of the body. The header still has to come first.
  const std::string text =
      "release-manifest 1\n"
      "comment signed on the release machine\n"
      "serial 1\n"
      "expires 2026-12-28T08:51:00Z\n"
      "file 0 " +
      upper +
      " a\n"
      "mirror-hint http://127.0.0.1/\n";
  std::string why;
  std::optional<ReleaseManifest> parsed = parseManifest(text, &why);
  ASSERT_TRUE(parsed) << why;
  EXPECT_EQ(parsed->serial, 1u);
  ASSERT_EQ(parsed->files.size(), 1u);
  EXPECT_EQ(parsed->files.at("a").sha256, filled(0xAB));
}

// Each case departs from a sound text and names a part of the reason it must be refused for.
// Checking the reason keeps a case from passing because some other rule refused the text first.
TEST(ReleaseManifestText, RefusesEveryMalformedText) {
  const std::string head = "release-manifest 1\n";
  const std::string serial = "serial 5\n";
  const std::string expires = "expires 2026-12-28T08:51:00Z\n";
  // The smallest manifest that parses: header, serial and expiry, with no file line. Most cases
  // append to it, so what they append is the cause of the refusal.
  const std::string good = head + serial + expires;
  // The size and digest are fixed and valid here, so a case built with this can fail only by its
  // path or by where its line stands.
  auto file = [](const std::string& path) { return "file 1 " + kHex11 + " " + path + "\n"; };
  struct Case {
    const char* reason;
    std::string text;
    std::string why;  // a part of the reason parseManifest gives
  };
  // A few cases hang on details. 18446744073709551616 is 2^64, one more than the largest serial
  // accepted above. A CR stays part of its line, so "5\r" is no number. Each file line is held
  // against the file line before it: a, a is "listed twice", even with a note between, while a, b,
  // a is reported as out of order because the second a follows b. A path that is the beginning of
  // another sorts first, so a/b may not precede a.
  const Case cases[] = {
      {"nothing at all", "", "the first line is not"},
      {"another format's header", "release-files 1\n" + serial + expires, "the first line is not"},
      {"a later version of the format", "release-manifest 2\n" + serial + expires, "the first line is not"},
      {"a header ended by CR LF", "release-manifest 1\r\n" + serial + expires, "the first line is not"},
      {"no serial: nothing to hold rollbacks back", head + expires, "no serial line"},
      {"two serials: which one was signed for", head + serial + "serial 6\n" + expires, "serial line"},
      {"a serial with a leading zero", head + "serial 05\n" + expires, "serial line"},
      {"a serial with a sign", head + "serial +5\n" + expires, "serial line"},
      {"a serial with a letter", head + "serial 5a\n" + expires, "serial line"},
      {"an empty serial", head + "serial \n" + expires, "serial line"},
      {"a serial above 2^64 - 1", head + "serial 18446744073709551616\n" + expires, "serial line"},
      {"a line ended by CR LF", head + "serial 5\r\n" + expires, "serial line"},
      {"no expiry: it would never go stale", head + serial, "no expires line"},
      {"two expiries", good + expires, "expires line"},
      {"a day the month does not have", head + serial + "expires 2026-02-30T00:00:00Z\n", "expires line"},
      {"a time without its Z", head + serial + "expires 2026-12-28T08:51:00\n", "expires line"},
      {"a time with a blank for the T", head + serial + "expires 2026-12-28 08:51:00Z\n", "expires line"},
      {"a time in seconds", head + serial + "expires 1798447860\n", "expires line"},
      {"a file line without fields", good + "file\n", "no digest"},
      {"a size with a letter", good + "file 1x " + kHex11 + " a\n", "malformed"},
      {"a negative size", good + "file -1 " + kHex11 + " a\n", "malformed"},
      {"a size with a leading zero", good + "file 01 " + kHex11 + " a\n", "malformed"},
      {"a file line without a path", good + "file 1 " + kHex11 + "\n", "malformed"},
      {"63 hexadecimal digits", good + "file 1 " + kHex11.substr(1) + " a\n", "64 hexadecimal"},
      {"65 hexadecimal digits", good + "file 1 " + kHex11 + "1 a\n", "64 hexadecimal"},
      {"a digest with a non-hex letter", good + "file 1 g" + kHex11.substr(1) + " a\n", "64 hexadecimal"},
      {"a path out of the tree", good + file("../x"), "plain relative path"},
      {"a path below the tree that climbs out", good + file("pds/../../x"), "plain relative path"},
      {"an absolute path", good + file("/abs"), "plain relative path"},
      {"an empty component", good + file("a//b"), "plain relative path"},
      {"a dot component", good + file("a/./b"), "plain relative path"},
      {"a backslash", good + file("a\\b"), "plain relative path"},
      {"a control character", good + file("a\tb"), "plain relative path"},
      {"a DEL character", good + file("a\x7F"), "plain relative path"},
      {"a path listed twice", good + file("a") + file("a"), "listed twice"},
      {"a path listed twice, another line between", good + file("a") + "note\n" + file("a"), "listed twice"},
      {"a path listed again after another", good + file("a") + file("b") + file("a"),
       "the file line of a comes after that of b"},
      {"file lines out of order", good + file("pds/patch-3.zip") + file("Update/Files/pure/urlinfo_new.ini"),
       "the file line of Update/Files/pure/urlinfo_new.ini comes after that of pds/patch-3.zip: file lines "
       "are "
       "sorted by path in byte order"},
      {"upper case after lower case", good + file("a") + file("B"),
       "the file line of B comes after that of a"},
      {"ASCII after UTF-8", good + file(utf8(u8"데이터")) + file("z"), "the file line of z comes after"},
      {"a folder's file before the folder's own name", good + file("a/b") + file("a"),
       "the file line of a comes after that of a/b"},
      {"a text whose last line does not end", good + "file 1 " + kHex11 + " a", "does not end"},
      {"a text cut in its header", "release-manifest 1", "the first line is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Declared inside the loop so that a reason left by the case before cannot satisfy the check
    // of this one.
    std::string why;
    EXPECT_FALSE(parseManifest(c.text, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << "why: " << why;
    // The reason is optional for the caller: a null pointer must give the same refusal without
    // being written through.
    EXPECT_FALSE(parseManifest(c.text, nullptr)) << "the same without a reason asked for";
  }
  // The base of the table is itself sound, with and without a file line,
  // and so are the refused orders turned the right way round.
  EXPECT_TRUE(parseManifest(good, nullptr));
  EXPECT_TRUE(parseManifest(good + file("a"), nullptr));
  std::string why;
  // The right order by first byte: B (0x42), a (0x61), b (0x62), z (0x7A), then the Korean name
  // (0xEB), with a/b directly after its own beginning, a. The note between the file lines must not
  // disturb the comparison.
  EXPECT_TRUE(parseManifest(
      good + file("B") + file("a") + "note\n" + file("a/b") + file("b") + file("z") + file(utf8(u8"데이터")),
      &why))
      << why;
}

// The installation list uses the same file lines under a header of its own, without serial or
// expiry. The same checks on size, digest, path, order and line end are therefore repeated through
// its own parser.
TEST(InstallationListText, FormatsParsesAndRefuses) {
  // Given in the wrong order again: "a b.txt" has to be written before "b.pak".
  const SignedFiles files = {
      {"pds/Real/data/b.pak", {7, filled(0xAB)}},
      {"pds/Real/data/a b.txt", {5, filled(0x11)}},
  };
  const std::string text = formatInstallationList(files);
  EXPECT_EQ(text,
            "release-files 1\n"
            "file 5 " +
                kHex11 +
                " pds/Real/data/a b.txt\n"
                "file 7 " +
                kHexAb + " pds/Real/data/b.pak\n");
  std::string why;
  std::optional<SignedFiles> parsed = parseInstallationList(text, &why);
  ASSERT_TRUE(parsed) << why;
  EXPECT_EQ(*parsed, files);
  // A header alone is a valid list of no files. The result is then a value holding nothing, which
  // callers must tell apart from the missing value that means a refusal.
  std::optional<SignedFiles> empty = parseInstallationList("release-files 1\n", &why);
  ASSERT_TRUE(empty) << why;
  EXPECT_TRUE(empty->empty());

  const std::string head = "release-files 1\n";
  const std::string line = "file 1 " + kHex11 + " pds/Real/a\n";
  struct Case {
    const char* reason;
    std::string text;
    std::string why;
  };
  // Unlike the manifest, the list refuses a keyword it does not know. The last case drops just the
  // final line end, so a text cut by a single byte is refused as well.
  const Case cases[] = {
      {"the manifest's header", "release-manifest 1\n" + line, "the first line is not"},
      {"no header", line, "the first line is not"},
      {"a line of another keyword: the list has nothing to skip", head + "serial 1\n" + line,
       "not a file line"},
      {"a malformed size", head + "file x " + kHex11 + " pds/Real/a\n", "malformed"},
      {"a short digest", head + "file 1 " + kHex11.substr(2) + " pds/Real/a\n", "64 hexadecimal"},
      {"a path out of the tree", head + "file 1 " + kHex11 + " pds/Real/../../x\n", "plain relative path"},
      {"a path listed twice", head + line + line, "listed twice"},
      {"lines out of order", head + "file 1 " + kHex11 + " pds/Real/b\n" + line,
       "the file line of pds/Real/a comes after that of pds/Real/b"},
      {"a last line that does not end", head + line.substr(0, line.size() - 1), "does not end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::string caseWhy;
    EXPECT_FALSE(parseInstallationList(c.text, &caseWhy));
    EXPECT_NE(caseWhy.find(c.why), std::string::npos) << "why: " << caseWhy;
  }
}

// The rule on its own, apart from the parsers that apply it. A path is judged by its components
// and characters alone; none of these files needs to exist.
TEST(SignedPath, IsAPlainRelativePathOfOneLine) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // Only whole components "." and ".." are refused, so ".hidden", "a..b" and "..." pass. A line
  // end is refused because an entry is one line of text. The case with a NUL gives its length of 3
  // explicitly: built from the bare literal, the string would stop at the NUL and be "a", which is
  // accepted.
  const Case cases[] = {
      {"a", true},
      {"Update/Files/pure/urlinfo_new.ini", true},
      {"pds/Real/data/a b.pak", true},
      {utf8(u8"pds/Real/데이터/파일.txt"), true},
      {".hidden/a..b/...", true},
      {"", false},
      {"/", false},
      {"/abs", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"./a", false},
      {"a/.", false},
      {"../x", false},
      {"a/../b", false},
      {"a\\b", false},
      {"C:\\x", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a\x1F", false},
      {"a\x7F", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSignedPath(c.path), c.accepted) << "\"" << c.path << "\"";
  }
}

TEST(Sha256Text, IsLowerCaseHexAndReadsEitherCase) {
  Sha256 counting{};
  // Byte i is 8 * i + 7, so the values run from 0x07 to 0xFF (31 * 8 + 7 = 255) and no two are
  // alike. Bytes swapped or read in reverse would show here, which a digest of equal bytes could
  // not reveal.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 8 + 7);
  const std::string hex = "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff";
  EXPECT_EQ(sha256Hex(counting), hex);
  EXPECT_EQ(parseSha256Hex(hex), counting);
  EXPECT_EQ(parseSha256Hex("070F171F272F373F474F575F676F777F878F979FA7AFB7BFC7CFD7DFE7EFF7FF"), counting);
  // Wrong lengths of 63, 65 and 0, then texts of exactly 64 characters with a blank in front, a
  // letter beyond f at the end, or no digit at all: the right length alone is not enough.
  for (const std::string& bad : {hex.substr(1), hex + "0", " " + hex.substr(1), hex.substr(1) + "x",
                                 std::string(), std::string(64, '-')}) {
    EXPECT_FALSE(parseSha256Hex(bad)) << "\"" << bad << "\"";
  }
}

TEST(UtcTime, KnownAnswersBothWays) {
  struct Case {
    int64_t seconds;
    std::string text;
  };
  // Chosen at the edges of the calendar: the epoch itself, the leap day of 2000 (a century
  // divisible by 400), the first second past a signed 32-bit count (2^31), the day after 28
  // February in 2100, which is no leap year, and the last second that a four-digit year can
  // express.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {951782400, "2000-02-29T00:00:00Z"},
      {1798447860, "2026-12-28T08:51:00Z"}, {2147483648, "2038-01-19T03:14:08Z"},
      {4107542400, "2100-03-01T00:00:00Z"}, {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatUtcTime(c.seconds), c.text);
    // Each row is used in both directions, so an error made alike in formatting and parsing cannot
    // cancel out as it could in a round trip.
    EXPECT_EQ(parseUtcTime(c.text), c.seconds) << c.text;
  }
}

// One spelling is accepted for a moment, and values out of range are refused rather than carried
// over: 30 February does not become 2 March.
TEST(UtcTime, RefusesEveryOtherForm) {
  // The sign and the letter stand in texts of the correct length, so each position has to be
  // checked for a digit. General number parsing would take "+026" as 26.
  const char* const refused[] = {
      "",
      "2026-02-30T00:00:00Z",       // no such day
      "2026-02-29T00:00:00Z",       // not a leap year
      "2100-02-29T00:00:00Z",       // a century that is no leap year
      "2026-04-31T00:00:00Z",       // April has 30 days
      "2026-13-01T00:00:00Z",       // no such month
      "2026-00-01T00:00:00Z",       // months count from 1
      "2026-12-00T00:00:00Z",       // days count from 1
      "2026-12-28T24:00:00Z",       // hours end at 23
      "2026-12-28T08:60:00Z",       // minutes end at 59
      "2026-12-28T08:51:60Z",       // no leap seconds
      "1969-12-31T23:59:59Z",       // before the epoch
      "2026-12-28T08:51:00",        // no Z
      "2026-12-28T08:51:00z",       // a lower-case z
      "2026-12-28 08:51:00Z",       // a blank for the T
      "2026-12-28T08:51:00+00:00",  // an offset
      "2026-12-28T08:51:00.5Z",     // a fraction
      "2026-12-28T08:51Z",          // no seconds
      " 2026-12-28T08:51:00Z",      // a leading blank
      "2026-12-28T08:51:00Z\n",     // a line end
      "+026-12-28T08:51:00Z",       // a sign
      "2026-1a-28T08:51:00Z",       // a letter
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parseUtcTime(text)) << "\"" << text << "\"";
  }
}

}  // namespace
