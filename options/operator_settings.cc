#include "options/operator_settings.h"

// See bounded_ini.cc: a warning inside the property tree, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/property_tree/ptree.hpp>
#pragma GCC diagnostic pop

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "options/bounded_ini.h"
#include "platform/address_text.h"
#include "platform/file_bytes.h"
#include "platform/process_start.h"
#include "platform/text_encoding.h"
#include "platform/work_paths.h"

namespace {

using boost::property_tree::ptree;

// The longest stall an operator may configure: a day. Anything beyond is
// certainly a typo, and the bound keeps millisecond arithmetic far from
// overflow.
constexpr int kMaxStallSeconds = 24 * 60 * 60;

// Every line of diagnostics begins so: the log mixes the lines of many
// sources, and the operator must know which file to open.
constexpr std::string_view kPrefix = "operator.cfg: ";
// Stands for the value of a secret in a diagnostic line.
constexpr std::string_view kHidden = "(hidden)";

// The keys the launcher reads; any other key of the file is reported, since
// a misspelt name would otherwise leave its default in force unnoticed.
struct KnownKey {
  std::string_view section;
  std::string_view name;
};
constexpr KnownKey kKnownKeys[] = {
    {"seal", "private_key"},
    {"seal", "private_key_file"},
    {"token", "key"},
    {"filelist", "mask"},
    {"report", "server"},
    {"options", "default_host_suffix"},
    {"torrent", "dht_routers"},
    {"torrent", "dht"},
    {"torrent", "lsd"},
    {"torrent", "upnp"},
    {"torrent", "natpmp"},
    {"torrent", "stall_seconds"},
    {"torrent", "listen_interfaces"},
    {"torrent", "seed_while_open"},
    {"torrent", "prefer_peers"},
    {"torrent", "outgoing_utp"},
    {"torrent", "peer_rate_floor_kib_s"},
    {"torrent", "peer_wait_seconds"},
    {"fetch", "stall_seconds"},
    {"fetch", "min_rate_bytes"},
    {"fetch", "rate_window_seconds"},
    {"sign", "public_keys"},
    {"sign", "clock_tolerance_seconds"},
    {"game", "runner"},
    {"game", "runner_args"},
};

std::optional<std::string> value(const ptree& tree, const char* key) {
  if (auto found = tree.get_optional<std::string>(ptree::path_type(key, '.'))) return *found;
  return std::nullopt;
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Text from the file made safe for a log line: control characters, quotes,
// backslashes and bytes beyond ASCII escaped (the file's bytes need not be
// valid in the log's encoding, and an escape sequence must not reach a
// terminal), and cut after 64 bytes so one runaway line cannot flood the log.
std::string escaped(std::string_view text) {
  constexpr size_t kMostShown = 64;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMostShown; ++i) {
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
  if (text.size() > kMostShown) out += "...";
  return out;
}

std::string shownValue(std::string_view text) { return "\"" + escaped(text) + "\""; }

// One line: "operator.cfg: <key> = <shown> <problem>; using <taken>".
void complain(std::vector<std::string>& out, std::string_view key, std::string_view shown,
              std::string_view problem, std::string_view taken) {
  std::string line(kPrefix);
  line.append(key).append(" = ").append(shown).append(" ").append(problem).append("; using ").append(taken);
  out.push_back(std::move(line));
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

// One listen entry: an IPv4 address, a bracketed IPv6 address or an
// interface name, a colon and a port from 0 to 65535.
bool isListenEntry(std::string_view entry) {
  size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || !parseInteger(entry.substr(colon + 1), 0, 65535)) return false;
  std::string host(entry.substr(0, colon));
  if (host.empty()) return false;
  if (host.front() == '[') {
    return host.size() > 2 && host.back() == ']' && platform::isIpv6Address(host.substr(1, host.size() - 2));
  }
  if (platform::isIpv4Address(host)) return true;
  // Digits and dots alone are a mistyped address, not an interface's name.
  if (host.find_first_not_of("0123456789.") == std::string::npos) return false;
  if (host.size() > platform::maxInterfaceNameBytes()) return false;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.'))
      return false;
  }
  return true;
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
// The malformed entry is left in badEntry, for the diagnostic.
std::optional<std::vector<DhtRouter>> parseRouters(std::string_view text, std::string_view& badEntry) {
  std::vector<DhtRouter> routers;
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      std::optional<DhtRouter> router = parseHostPort(entry);
      if (!router) {
        badEntry = entry;
        return std::nullopt;
      }
      routers.push_back(*router);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return routers;
}

std::string routerList(const std::vector<DhtRouter>& routers) {
  std::string list;
  for (const DhtRouter& router : routers) {
    if (!list.empty()) list += ", ";
    list += router.host + ":" + std::to_string(router.port);
  }
  return list;
}

// The usual spellings of a switch, in any letter case: operators write
// "off" as readily as "0", and a switch that silently keeps its default on
// "off" is worse than one that refuses it.
std::optional<bool> parseSwitch(std::string_view text) {
  const std::string lower = lowercase(text);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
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

std::string maskText(const std::array<uint8_t, 4>& mask) {
  std::string text;
  for (uint8_t byte : mask) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

// seal.private_key, or else the hex text of seal.private_key_file, surrounding
// white space (a final newline) dropped. Neither key's text, nor the key
// file's contents, ever reaches a diagnostic; the file's path does.
void readPrivateKey(const ptree& tree, const std::string& baseFolder, OperatorSettings& settings) {
  std::vector<std::string>& out = settings.diagnostics;
  std::optional<std::string> inlineKey = value(tree, "seal.private_key");
  std::optional<std::string> keyFile = value(tree, "seal.private_key_file");
  if (inlineKey && !inlineKey->empty()) {
    if (isHexText(*inlineKey)) {
      settings.privateKeyHex = *inlineKey;
    } else {
      complain(out, "seal.private_key", kHidden, "is not hexadecimal text (an even number of hex digits)",
               "none");
    }
    if (keyFile && !keyFile->empty()) {
      // Not an error of either key, but an operator who set both may expect
      // the file to count.
      out.push_back(std::string(kPrefix) + "seal.private_key_file = " + shownValue(*keyFile) +
                    " is not read because seal.private_key is set");
    }
    return;
  }
  if (!keyFile || keyFile->empty()) return;

  std::filesystem::path file(*keyFile);
  if (file.is_relative()) file = std::filesystem::path(baseFolder) / file;
  auto refuse = [&](const std::string& problem) {
    complain(out, "seal.private_key_file", shownValue(*keyFile),
             problem + " (" + shownValue(file.string()) + ")", "none");
  };
  const std::string tooLarge =
      "is larger than " + std::to_string(OperatorSettings::kMaxPrivateKeyFileBytes) + " bytes";
  // Judged before a byte is read, without waiting on a FIFO: a device such
  // as /dev/zero never ends. A file that grows after the open is still
  // read no further than the cap.
  std::string contents;
  switch (platform::readRegularFile(file.string(), contents, OperatorSettings::kMaxPrivateKeyFileBytes)) {
    case platform::FileRead::kRead:
      break;
    case platform::FileRead::kNotAFile:
      refuse("is not a regular file");
      return;
    case platform::FileRead::kTooLarge:
      refuse(tooLarge);
      return;
    case platform::FileRead::kUnreadable:
      refuse("cannot be read");
      return;
  }
  std::string_view hex = trim(contents);
  if (isHexText(hex)) {
    settings.privateKeyHex = std::string(hex);
  } else {
    complain(out, "seal.private_key_file", shownValue(*keyFile),
             "does not hold hexadecimal text (an even number of hex digits)", "none");
  }
}

// Whether an unknown key may hold a secret, so that its value is hidden too:
// a misspelt "seal.privat_key" still holds the private key.
bool mayHoldSecret(std::string_view section, std::string_view name) {
  const std::string lowerSection = lowercase(section);
  return lowerSection == "seal" || lowerSection == "token" ||
         lowercase(name).find("key") != std::string::npos;
}

bool isKnown(std::string_view section, std::string_view name) {
  for (const KnownKey& key : kKnownKeys) {
    if (key.section == section && key.name == name) return true;
  }
  return false;
}

// The INI reader gives a tree of two levels: sections holding keys, and
// (before the first section) keys outside any section. It drops empty
// sections, so a childless node at the top is always such a key.
void reportUnknownKeys(const ptree& tree, std::vector<std::string>& out) {
  for (const auto& [section, keys] : tree) {
    if (keys.empty()) {
      std::string shown = mayHoldSecret("", section) ? std::string(kHidden) : shownValue(keys.data());
      out.push_back(std::string(kPrefix) + escaped(section) + " = " + shown +
                    " is outside any section, so the launcher does not read it; ignored");
      continue;
    }
    for (const auto& [name, key] : keys) {
      if (isKnown(section, name)) continue;
      std::string shown = mayHoldSecret(section, name) ? std::string(kHidden) : shownValue(key.data());
      out.push_back(std::string(kPrefix) + escaped(section) + "." + escaped(name) + " = " + shown +
                    " is not a key the launcher reads; ignored");
    }
  }
}

}  // namespace

OperatorSettings OperatorSettings::load(const std::string& path, const std::string& baseFolder) {
  OperatorSettings settings;
  std::vector<std::string>& out = settings.diagnostics;
  // No file is the ordinary installation that sets nothing: the defaults,
  // silently. A file that is there but cannot be read is reported.
  ptree tree;
  std::string why;
  switch (readIniFile(path, /*followLinks=*/true, tree, why)) {
    case IniFile::kMissing:
      return settings;
    case IniFile::kRejected:
      out.push_back(std::string(kPrefix) + why + "; using the default of every key");
      return settings;
    case IniFile::kRead:
      break;
  }

  readPrivateKey(tree, baseFolder, settings);

  // An empty token.key or report.server means "none", as their defaults do.
  if (auto text = value(tree, "token.key"); text && !text->empty()) {
    if (isTokenKey(*text)) {
      settings.tokenKey = *text;
    } else {
      complain(out, "token.key", kHidden, "is not exactly 27 ASCII letters", "none");
    }
  }
  if (auto text = value(tree, "filelist.mask")) {
    if (auto mask = parseFileListMask(*text)) {
      settings.fileListMask = *mask;
    } else {
      complain(out, "filelist.mask", shownValue(*text), "is not exactly 8 hexadecimal digits",
               maskText(settings.fileListMask));
    }
  }
  if (auto text = value(tree, "report.server"); text && !text->empty()) {
    if (isReportServer(*text)) {
      settings.reportServer = *text;
    } else {
      complain(out, "report.server", shownValue(*text), "is not host or host:port (port 1 to 65535)",
               "none (crash records are not posted)");
    }
  }
  if (auto text = value(tree, "options.default_host_suffix")) {
    if (isHostSuffix(*text)) {
      settings.defaultHostSuffix = platform::widen(*text);
    } else {
      complain(out, "options.default_host_suffix", shownValue(*text),
               "is not a host-name suffix beginning with a dot",
               escaped(platform::narrow(settings.defaultHostSuffix)));
    }
  }
  if (auto text = value(tree, "torrent.dht_routers")) {
    std::string_view badEntry;
    if (auto routers = parseRouters(*text, badEntry)) {
      settings.dhtRouters = std::move(*routers);
    } else {
      complain(
          out, "torrent.dht_routers", shownValue(*text),
          "has an entry that is not host:port with a port from 1 to 65535 (" + shownValue(badEntry) + ")",
          routerList(settings.dhtRouters));
    }
  }
  struct Switch {
    const char* key;
    bool* target;
  };
  const Switch switches[] = {{"torrent.dht", &settings.dht},
                             {"torrent.lsd", &settings.lsd},
                             {"torrent.upnp", &settings.upnp},
                             {"torrent.natpmp", &settings.natpmp},
                             {"torrent.seed_while_open", &settings.seedWhileOpen},
                             {"torrent.prefer_peers", &settings.preferPeers},
                             {"torrent.outgoing_utp", &settings.outgoingUtp}};
  for (const Switch& entry : switches) {
    if (auto text = value(tree, entry.key)) {
      if (auto on = parseSwitch(*text)) {
        *entry.target = *on;
      } else {
        complain(out, entry.key, shownValue(*text), "is not a switch (1/0, true/false, yes/no, on/off)",
                 *entry.target ? "1" : "0");
      }
    }
  }
  if (auto text = value(tree, "torrent.listen_interfaces")) {
    if (auto interfaces = parseListenInterfaces(*text)) {
      settings.listenInterfaces = std::move(*interfaces);
    } else {
      complain(out, "torrent.listen_interfaces", shownValue(*text),
               "is not a comma-separated list of address:port (IPv4 address, [IPv6 address] or interface "
               "name; port 0 to 65535)",
               settings.listenInterfaces);
    }
  }
  if (auto text = value(tree, "torrent.peer_rate_floor_kib_s")) {
    if (auto rate = parseInteger(*text, 0, kMaxPeerRateFloorKiBs)) {
      settings.peerRateFloorKiBs = *rate;
    } else {
      complain(out, "torrent.peer_rate_floor_kib_s", shownValue(*text),
               "is not a whole number from 0 to " + std::to_string(kMaxPeerRateFloorKiBs),
               std::to_string(settings.peerRateFloorKiBs));
    }
  }
  if (auto text = value(tree, "torrent.peer_wait_seconds")) {
    if (auto seconds = parseInteger(*text, 0, kMaxPeerWaitSeconds)) {
      settings.peerWaitSeconds = *seconds;
    } else {
      complain(out, "torrent.peer_wait_seconds", shownValue(*text),
               "is not a whole number from 0 to " + std::to_string(kMaxPeerWaitSeconds),
               std::to_string(settings.peerWaitSeconds));
    }
  }

  struct Seconds {
    const char* key;
    int* target;
  };
  const Seconds durations[] = {{"torrent.stall_seconds", &settings.torrentStallSeconds},
                               {"fetch.stall_seconds", &settings.fetchStallSeconds}};
  for (const Seconds& entry : durations) {
    if (auto text = value(tree, entry.key)) {
      if (auto seconds = parseInteger(*text, 1, kMaxStallSeconds)) {
        *entry.target = *seconds;
      } else {
        complain(out, entry.key, shownValue(*text),
                 "is not a whole number from 1 to " + std::to_string(kMaxStallSeconds),
                 std::to_string(*entry.target));
      }
    }
  }

  if (auto text = value(tree, "fetch.min_rate_bytes")) {
    if (auto bytes = parseInteger(*text, 0, kMaxFetchMinRateBytes)) {
      settings.fetchMinRateBytes = *bytes;
    } else {
      complain(out, "fetch.min_rate_bytes", shownValue(*text),
               "is not a whole number from 0 to " + std::to_string(kMaxFetchMinRateBytes),
               std::to_string(settings.fetchMinRateBytes));
    }
  }
  if (auto text = value(tree, "fetch.rate_window_seconds")) {
    if (auto seconds = parseInteger(*text, 1, kMaxStallSeconds)) {
      settings.fetchRateWindowSeconds = *seconds;
    } else {
      complain(out, "fetch.rate_window_seconds", shownValue(*text),
               "is not a whole number from 1 to " + std::to_string(kMaxStallSeconds),
               std::to_string(settings.fetchRateWindowSeconds));
    }
  }

  // The keys are read by the engine, which knows their form; here the text
  // only decides that releases are signed. Public keys are no secret.
  if (auto text = value(tree, "sign.public_keys")) settings.signPublicKeys = *text;
  if (auto text = value(tree, "sign.clock_tolerance_seconds")) {
    if (auto seconds = parseInteger(*text, 0, kMaxClockToleranceSeconds)) {
      settings.signClockToleranceSeconds = *seconds;
    } else {
      complain(out, "sign.clock_tolerance_seconds", shownValue(*text),
               "is not a whole number from 0 to " + std::to_string(kMaxClockToleranceSeconds),
               std::to_string(settings.signClockToleranceSeconds));
    }
  }

  // A relative path with a folder would be found from whatever the current
  // folder is, and the installation folder holds what patches put there.
  std::optional<std::string> runner = value(tree, "game.runner");
  if (runner && runner->empty()) runner.reset();
  if (auto text = runner) {
    if (text->front() == '/' || text->find('/') == std::string::npos) {
      settings.gameRunner = *text;
    } else {
      complain(out, "game.runner", shownValue(*text),
               "is neither an absolute path nor a bare program name looked up on PATH", "none");
    }
  }
  if (auto text = value(tree, "game.runner_args")) {
    std::vector<std::string> arguments = platform::splitParameters(*text);
    if (!settings.gameRunner.empty()) {
      settings.gameRunnerArgs = std::move(arguments);
    } else if (!arguments.empty() && !runner) {
      // A runner that was given but refused has its own line already.
      out.push_back(std::string(kPrefix) + "game.runner_args = " + shownValue(*text) +
                    " is not used because game.runner is not set");
    }
  }

  reportUnknownKeys(tree, out);
  return settings;
}

const OperatorSettings& OperatorSettings::instance() {
  // Function-local static: the first caller loads, concurrent first callers
  // wait for that one load, and the values never change afterwards.
  static const OperatorSettings settings =
      load(platform::narrow(workPath(L"launcher/operator.cfg")), platform::narrow(currentDirectory()));
  return settings;
}

std::optional<std::string> OperatorSettings::parseListenInterfaces(std::string_view text) {
  std::string list;
  while (true) {
    size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    // Unlike the router list, a blank entry is a fault: a list that ends up
    // empty would leave the session listening nowhere.
    if (!isListenEntry(entry)) return std::nullopt;
    if (!list.empty()) list += ',';
    list += entry;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

std::optional<std::array<uint8_t, 4>> OperatorSettings::parseFileListMask(std::string_view text) {
  if (text.size() != 8 || !isHexText(text)) return std::nullopt;
  std::array<uint8_t, 4> mask{};
  for (size_t i = 0; i < mask.size(); ++i) {
    mask[i] = static_cast<uint8_t>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
  }
  return mask;
}
