/*
 * Writes the manifest and the installation list as text and reads them back, one line per file.
 * Both writers build their file lines with fileLine. Both parsers run forEachLine, which checks
 * the header and hands each following line to a callback; file lines end up in parseFileEntry,
 * which checks the fields and appends to the map. The first failure stops the walk, leaves its
 * reason in why and reaches the caller as nullopt, so a partly filled map is not returned.
 */
#include "engine/release_manifest.h"

#include <charconv>
#include <ctime>

#include "platform/utc_time.h"

namespace {

// The whole first line is compared with this, number included, so a text headed "release-manifest
// 2" is refused rather than read by these rules.
constexpr std::string_view kManifestHeader = "release-manifest 1";
constexpr std::string_view kListHeader = "release-files 1";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// why may be null when the caller wants no reason. Returning nothing lets callers write "return
// setWhy(...), false" in one statement.
void setWhy(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// Gives each number one spelling: "0" passes, "007" and "" do not. Twenty digits is the length of
// the largest uint64_t; a 20-digit value beyond it is caught by from_chars as out of range. "12x"
// fails because the conversion ends before the text does.
std::optional<uint64_t> parseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string fileLine(const std::string& path, const SignedFile& file) {
  return "file " + std::to_string(file.size) + " " + sha256Hex(file.sha256) + " " + path + "\n";
}

// "file <size> <hex> <path>" without the keyword, into files.
bool parseFileEntry(std::string_view rest, SignedFiles& files, std::string* why) {
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) return setWhy(why, "a file line has no digest"), false;
  std::optional<uint64_t> size = parseDecimal(rest.substr(0, space));
  rest.remove_prefix(space + 1);
  space = rest.find(' ');
  if (!size || space == std::string_view::npos) return setWhy(why, "a file line is malformed"), false;
  std::optional<Sha256> digest = parseSha256Hex(rest.substr(0, space));
  // The path is all that follows the second space, so it may contain spaces itself: "5 <hex> a
  // b.txt" gives "a b.txt".
  std::string_view path = rest.substr(space + 1);
  if (!digest) return setWhy(why, "a file line's SHA-256 is not 64 hexadecimal digits"), false;
  if (!isSignedPath(path)) return setWhy(why, "a file line's path is not a plain relative path"), false;
  // Sorted lines make one text per list, so a verifier written from the
  // format, which may insist on the order, accepts exactly what the
  // launcher accepts. std::string compares as unsigned bytes.
  if (!files.empty() && path <= files.rbegin()->first) {
    if (path == files.rbegin()->first)
      return setWhy(why, "the path " + std::string(path) + " is listed twice"), false;
    return setWhy(why, "the file line of " + std::string(path) + " comes after that of " +
                           files.rbegin()->first + ": file lines are sorted by path in byte order"),
           false;
  }
  // The order check above has shown that path is greater than every key present, so the end is the
  // right hint and the insertion cannot meet a duplicate.
  files.emplace_hint(files.end(), std::string(path), SignedFile{*size, *digest});
  return true;
}

// Calls onLine for every line after the header; each must end with "\n".
template <typename OnLine>
bool forEachLine(std::string_view text, std::string_view header, std::string* why, OnLine onLine) {
  // The match is exact, so a "\r\n" line ending fails here: the "\r" stays part of the line. A
  // text of the header alone succeeds without calling onLine.
  size_t end = text.find('\n');
  if (end == std::string_view::npos || text.substr(0, end) != header)
    return setWhy(why, "the first line is not \"" + std::string(header) + "\""), false;
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    end = text.find('\n');
    if (end == std::string_view::npos) return setWhy(why, "the last line does not end"), false;
    // No reason is set here; a callback that returns false has already set its own.
    if (!onLine(text.substr(0, end))) return false;
    text.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

const SignedFile* ReleaseManifest::find(std::string_view path) const {
  // The pointer leads into the manifest's map, so it must not outlive the manifest or the entry.
  auto entry = files.find(path);
  return entry == files.end() ? nullptr : &entry->second;
}

bool isSignedPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (char c : path) {
    // Without the cast, bytes from 0x80 up (UTF-8 names) would be negative where char is signed,
    // and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return false;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Only whole components are compared: "a/../b" and "a//b" fail, while "a/..b" passes.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string sha256Hex(const Sha256& digest) {
  std::string hex;
  hex.reserve(64);
  for (uint8_t byte : digest) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0xF];
  }
  return hex;
}

std::optional<Sha256> parseSha256Hex(std::string_view text) {
  // This length check keeps the index 2 * i + 1 below within the text; its largest value is 63.
  if (text.size() != 64) return std::nullopt;
  Sha256 digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    int high = hexValue(text[2 * i]);
    int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return digest;
}

std::string formatUtcTime(int64_t secondsSinceEpoch) {
  std::tm utc{};
  // The empty string for a time that cannot be converted also serves parseUtcTime, whose
  // comparison it can never match.
  if (!platform::utcFields(secondsSinceEpoch, utc)) return {};
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

std::optional<int64_t> parseUtcTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ, nothing more or less.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  auto field = [&](size_t at, size_t length) -> int {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  int year = field(0, 4), month = field(5, 2), day = field(8, 2);
  int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  // field gives -1 for a non-digit. The lower bounds catch that for year, month and day; in the
  // hour, minute or second it gets past this test and is refused by the comparison at the end,
  // whose formatted text has digits there.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  std::tm utc{};
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // For example, 2026-02-30 turns into the seconds of 2026-03-02, which formats to a different
  // text.
  std::optional<int64_t> seconds = platform::utcSeconds(utc);
  // The conversion normalises a day past the month's end; such a text is no
  // time.
  if (!seconds || formatUtcTime(*seconds) != text) return std::nullopt;
  return seconds;
}

std::string formatManifest(const ReleaseManifest& manifest) {
  std::string text = std::string(kManifestHeader) + "\n";
  text += "serial " + std::to_string(manifest.serial) + "\n";
  text += "expires " + formatUtcTime(manifest.expires) + "\n";
  // The map iterates in the byte order parseFileEntry demands, so the lines need no sorting.
  for (const auto& [path, file] : manifest.files) text += fileLine(path, file);
  return text;
}

std::optional<ReleaseManifest> parseManifest(std::string_view text, std::string* why) {
  ReleaseManifest manifest;
  // Zero is a valid serial and also the default, so the value alone cannot show whether the line
  // was present. The flags also catch a repeat, and let the two lines stand anywhere after the
  // header.
  bool haveSerial = false;
  bool haveExpiry = false;
  bool read = forEachLine(text, kManifestHeader, why, [&](std::string_view line) {
    size_t space = line.find(' ');
    std::string_view keyword = line.substr(0, space);
    // A keyword without a space gets an empty rest, which each of the three known keywords
    // refuses.
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (keyword == "file") return parseFileEntry(rest, manifest.files, why);
    if (keyword == "serial") {
      std::optional<uint64_t> serial = parseDecimal(rest);
      if (haveSerial || !serial) return setWhy(why, "the serial line is repeated or malformed"), false;
      manifest.serial = *serial;
      haveSerial = true;
      return true;
    }
    if (keyword == "expires") {
      std::optional<int64_t> expires = parseUtcTime(rest);
      if (haveExpiry || !expires) return setWhy(why, "the expires line is repeated or malformed"), false;
      manifest.expires = *expires;
      haveExpiry = true;
      return true;
    }
    return true;
  });
  if (!read) return std::nullopt;
  if (!haveSerial || !haveExpiry) {
    setWhy(why, haveSerial ? "it has no expires line" : "it has no serial line");
    return std::nullopt;
  }
  return manifest;
}

std::string formatInstallationList(const SignedFiles& files) {
  std::string text = std::string(kListHeader) + "\n";
  for (const auto& [path, file] : files) text += fileLine(path, file);
  return text;
}

std::optional<SignedFiles> parseInstallationList(std::string_view text, std::string* why) {
  SignedFiles files;
  bool read = forEachLine(text, kListHeader, why, [&](std::string_view line) {
    // Stricter than the manifest: an unknown keyword or an empty line fails the whole list. The
    // test also proves the line has the five characters that substr(5) skips.
    if (line.substr(0, 5) != "file ") return setWhy(why, "a line is not a file line"), false;
    return parseFileEntry(line.substr(5), files, why);
  });
  if (!read) return std::nullopt;
  return files;
}
