/*
 * Reads and writes the player's two transfer limits as INI text. Loading starts from the defaults
 * and makes two passes over the parsed tree: the first looks up each key in kKeys and parses its
 * value, the second reports entries the table does not name. Problems become lines of diagnostics,
 * and the rest of the file still counts. Saving checks the limits first, then writes a temporary
 * file and moves it over the real one.
 */
#include "options/player_settings.h"

// See bounded_ini.cc: a warning inside the property tree, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/property_tree/ptree.hpp>
#pragma GCC diagnostic pop

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "options/bounded_ini.h"
#include "platform/durable_move.h"
#include "platform/file_bytes.h"

namespace {

using boost::property_tree::ptree;

constexpr std::string_view kPrefix = "player.cfg: ";

// Text from the file made safe for a log line (see operator_settings.cc).
std::string shown(std::string_view text) {
  constexpr size_t kMostShown = 64;
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < kMostShown; ++i) {
    // Unsigned, so that a byte such as 0xe9 compares as 233 and prints as \xe9 where plain char is
    // signed.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  // The cut counts bytes of the input, before escaping: 64 control bytes come out as 256
  // characters, and the dots follow inside the quotes.
  if (text.size() > kMostShown) out += "...";
  return out + "\"";
}

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

// Accepts a whole number with blanks around it and nothing else: " 512 " gives 512, while "1.5"
// stops at the dot, short of end, and gives nullopt. from_chars takes no plus sign and reports a
// number too large for int64_t as an error.
std::optional<int64_t> parseKiBs(std::string_view text) {
  text = trim(text);
  int64_t number = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc() || stop != end || number < 0 || number > PlayerSettings::kMaxKiBs)
    return std::nullopt;
  return number;
}

struct Key {
  const char* section;
  const char* name;
  int64_t PlayerSettings::*target;
};
// Both passes of loadPlayerSettings go by this table, but savePlayerSettings spells the key names
// out itself, so a new key has to be added in both places.
constexpr Key kKeys[] = {
    {"limits", "download_kib_s", &PlayerSettings::downloadKiBs},
    {"limits", "upload_kib_s", &PlayerSettings::uploadKiBs},
};

bool isKnown(const std::string& section, const std::string& name) {
  for (const Key& key : kKeys) {
    if (section == key.section && name == key.name) return true;
  }
  return false;
}

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

PlayerSettings loadPlayerSettings(const std::string& path, std::vector<std::string>* diagnostics) {
  PlayerSettings settings;
  std::vector<std::string> ignored;
  // With no caller's list the lines go to a local one, so the code below needs no null checks.
  std::vector<std::string>& out = diagnostics != nullptr ? *diagnostics : ignored;
  ptree tree;
  std::string why;
  switch (readIniFile(path, /*followLinks=*/false, tree, why)) {
    case IniFile::kMissing:
      return settings;
    case IniFile::kRejected:
      out.push_back(std::string(kPrefix) + why + "; using no limits");
      return settings;
    case IniFile::kRead:
      break;
  }
  for (const Key& key : kKeys) {
    std::string dotted = std::string(key.section) + "." + key.name;
    // Fetched as text, not as a number, so that a malformed value can be told from a missing key
    // and quoted in the diagnostic.
    auto text = tree.get_optional<std::string>(ptree::path_type(dotted, '.'));
    if (!text) continue;
    if (std::optional<int64_t> kibs = parseKiBs(*text)) {
      settings.*key.target = *kibs;
    } else {
      out.push_back(std::string(kPrefix) + dotted + " = " + shown(*text) +
                    " is not a whole number from 0 to " + std::to_string(PlayerSettings::kMaxKiBs) +
                    "; using 0 (no limit)");
    }
  }
  for (const auto& [section, keys] : tree) {
    if (keys.empty()) {
      out.push_back(std::string(kPrefix) + shown(section) + " is outside any section; ignored");
      continue;
    }
    for (const auto& [name, key] : keys) {
      // The comparison is exact, so "Upload_kib_s" is reported here and its limit stays 0.
      if (!isKnown(section, name))
        out.push_back(std::string(kPrefix) + shown(section + "." + name) +
                      " is not a key the launcher reads; ignored");
    }
  }
  return settings;
}

bool savePlayerSettings(const std::string& path, const PlayerSettings& settings, std::string* error) {
  auto fail = [&](const std::string& cause) {
    if (error != nullptr) *error = cause;
    return false;
  };
  // Checked before any file is touched, with the same range parseKiBs accepts, so a refused value
  // leaves the old file alone.
  for (int64_t value : {settings.downloadKiBs, settings.uploadKiBs}) {
    if (value < 0 || value > PlayerSettings::kMaxKiBs)
      return fail("a limit of " + std::to_string(value) + " KiB/s is not from 0 to " +
                  std::to_string(PlayerSettings::kMaxKiBs));
  }
  std::string text = "; The player's settings; 0 means no limit.\n[limits]\ndownload_kib_s = " +
                     std::to_string(settings.downloadKiBs) +
                     "\nupload_kib_s = " + std::to_string(settings.uploadKiBs) + "\n";
  const std::string temporary = path + ".temp";
  // A link planted under the temporary name is not written through.
  bool opened = false;
  if (int cause = platform::writeFileBytes(temporary, text, &opened); cause != 0) {
    // When the temporary was never opened, whatever stands under its name is left there; only an
    // opened one is removed.
    if (!opened) return fail("cannot create " + temporary + " (" + errnoText(cause) + ")");
    platform::removeFile(temporary);
    return fail("cannot write " + temporary + " (" + errnoText(cause) + ")");
  }
  if (!platform::durableReplace(temporary, path)) {
    // Copied at once, because removing the temporary may overwrite errno.
    int cause = errno;
    platform::removeFile(temporary);
    return fail("cannot replace " + path + " (" + errnoText(cause) + ")");
  }
  return true;
}
