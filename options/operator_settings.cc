#include "options/operator_settings.h"

// GCC's flow analysis sees "potential null" dereferences inside the
// container that backs the property tree once read_ini is inlined here; the
// pointers are never null, and the warning is not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#pragma GCC diagnostic pop

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace {

using boost::property_tree::ptree;

// The longest stall an operator may configure: a day. Anything beyond is
// certainly a typo, and the bound keeps millisecond arithmetic far from
// overflow.
constexpr int kMaxStallSeconds = 24 * 60 * 60;

std::optional<std::string> value(const ptree& tree, const char* key) {
  if (auto found = tree.get_optional<std::string>(ptree::path_type(key, '.'))) return *found;
  return std::nullopt;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isHexText(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool isHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!isHostCharacter(c)) return false;
  }
  return true;
}

std::optional<int> parseInteger(std::string_view text, int low, int high) {
  int number = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc() || stop != end || number < low || number > high)
    return std::nullopt;
  return number;
}

// "host:port" with a port from 1 to 65535.
std::optional<DhtRouter> parseHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !isHostName(text.substr(0, colon))) return std::nullopt;
  std::optional<int> port = parseInteger(text.substr(colon + 1), 1, 65535);
  if (!port) return std::nullopt;
  return DhtRouter{std::string(text.substr(0, colon)), *port};
}

// Comma-separated host:port entries; blank entries are skipped, so an empty
// value means "no routers". One malformed entry makes the whole list
// malformed: a half-read list would bootstrap from somewhere nobody chose.
std::optional<std::vector<DhtRouter>> parseRouters(std::string_view text) {
  std::vector<DhtRouter> routers;
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      std::optional<DhtRouter> router = parseHostPort(entry);
      if (!router) return std::nullopt;
      routers.push_back(*router);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return routers;
}

std::optional<bool> parseSwitch(std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

bool isReportServer(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return isHostName(text);
  return parseHostPort(text).has_value();
}

bool isTokenKey(std::string_view text) {
  if (text.size() != 27) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

bool isHostSuffix(std::string_view text) { return text.size() >= 2 && text[0] == '.' && isHostName(text); }

// The hex text of a key file, surrounding white space (a final newline)
// dropped; empty when the file cannot be read or holds no hex text.
std::string readKeyFile(const std::string& configured, const std::string& baseFolder) {
  std::filesystem::path file(configured);
  if (file.is_relative()) file = std::filesystem::path(baseFolder) / file;
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::string contents = text.str();
  std::string_view hex = trim(contents);
  return isHexText(hex) ? std::string(hex) : std::string();
}

}  // namespace

OperatorSettings OperatorSettings::load(const std::string& path, const std::string& baseFolder) {
  OperatorSettings settings;
  ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    // Missing or malformed: the defaults stand.
    return settings;
  }

  std::optional<std::string> privateKey = value(tree, "seal.private_key");
  if (privateKey && !privateKey->empty()) {
    if (isHexText(*privateKey)) settings.privateKeyHex = *privateKey;
  } else if (std::optional<std::string> keyFile = value(tree, "seal.private_key_file");
             keyFile && !keyFile->empty()) {
    settings.privateKeyHex = readKeyFile(*keyFile, baseFolder);
  }

  if (auto text = value(tree, "token.key"); text && isTokenKey(*text)) settings.tokenKey = *text;
  if (auto text = value(tree, "filelist.mask")) {
    if (auto mask = parseFileListMask(*text)) settings.fileListMask = *mask;
  }
  if (auto text = value(tree, "report.server"); text && isReportServer(*text)) settings.reportServer = *text;
  if (auto text = value(tree, "options.default_host_suffix"); text && isHostSuffix(*text)) {
    settings.defaultHostSuffix = platform::widen(*text);
  }
  if (auto text = value(tree, "torrent.dht_routers")) {
    if (auto routers = parseRouters(*text)) settings.dhtRouters = std::move(*routers);
  }
  struct Switch {
    const char* key;
    bool* target;
  };
  const Switch switches[] = {{"torrent.dht", &settings.dht},
                             {"torrent.lsd", &settings.lsd},
                             {"torrent.upnp", &settings.upnp},
                             {"torrent.natpmp", &settings.natpmp}};
  for (const Switch& entry : switches) {
    if (auto text = value(tree, entry.key)) {
      if (auto on = parseSwitch(*text)) *entry.target = *on;
    }
  }
  if (auto text = value(tree, "fetch.stall_seconds")) {
    if (auto seconds = parseInteger(*text, 1, kMaxStallSeconds)) settings.fetchStallSeconds = *seconds;
  }
  if (auto text = value(tree, "torrent.stall_seconds")) {
    if (auto seconds = parseInteger(*text, 1, kMaxStallSeconds)) settings.torrentStallSeconds = *seconds;
  }
  return settings;
}

const OperatorSettings& OperatorSettings::instance() {
  // Function-local static: the first caller loads, concurrent first callers
  // wait for that one load, and the values never change afterwards.
  static const OperatorSettings settings =
      load(platform::narrow(workPath(L"launcher/operator.cfg")), platform::narrow(currentDirectory()));
  return settings;
}

std::optional<std::array<uint8_t, 4>> OperatorSettings::parseFileListMask(std::string_view text) {
  if (text.size() != 8 || !isHexText(text)) return std::nullopt;
  std::array<uint8_t, 4> mask{};
  for (size_t i = 0; i < mask.size(); ++i) {
    mask[i] = static_cast<uint8_t>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
  }
  return mask;
}
