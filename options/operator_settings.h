// OperatorSettings: the operator's settings of an installation, read from
// "launcher/operator.cfg" (INI, Boost.PropertyTree reader). They hold every
// value that must not be built into the program: the private key for sealed
// digests, the launch-token key, the file-list mask, the report server, the
// host suffix of the built default address, and the torrent session's
// outward-reaching switches.
//
// A missing file, a missing key or a malformed file gives the defaults; a
// malformed value gives that key's default. Secrets (privateKeyHex,
// tokenKey) are never logged or shown.
//
// instance() loads once, from the current directory, on first use
// (thread-safe); afterwards the values are read-only and any thread may read
// them. load() reads a given file, for tests and tools.
#ifndef LAUNCHER_OPTIONS_OPERATOR_SETTINGS_H
#define LAUNCHER_OPTIONS_OPERATOR_SETTINGS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DhtRouter {
  std::string host;
  int port = 0;
};

struct OperatorSettings {
  // seal.private_key, or the contents of seal.private_key_file: hexadecimal
  // PKCS#8 PrivateKeyInfo. Empty when none is configured.
  std::string privateKeyHex;
  // token.key: the 27-letter key of the launch token. Empty when none.
  std::string tokenKey;
  // filelist.mask: the 4-byte mask of masked DEFLATE files, first byte first.
  std::array<uint8_t, 4> fileListMask = kDefaultFileListMask;
  // report.server: host or host:port; empty means crash records are not posted.
  std::string reportServer;
  // options.default_host_suffix: begins with a dot.
  std::wstring defaultHostSuffix = kDefaultHostSuffix;
  // torrent.dht_routers: comma-separated host:port.
  std::vector<DhtRouter> dhtRouters = defaultDhtRouters();
  bool dht = true;     // torrent.dht
  bool lsd = true;     // torrent.lsd
  bool upnp = true;    // torrent.upnp
  bool natpmp = true;  // torrent.natpmp
  // fetch.stall_seconds: an HTTP download receiving nothing this long fails.
  int fetchStallSeconds = 60;
  // torrent.stall_seconds: a torrent receiving no payload this long is given
  // up for a plain HTTP download of its archive.
  int torrentStallSeconds = 60;

  static constexpr std::array<uint8_t, 4> kDefaultFileListMask = {0x3C, 0x5A, 0xA5, 0xC3};
  static constexpr const wchar_t* kDefaultHostSuffix = L".info.example.com";
  static std::vector<DhtRouter> defaultDhtRouters() {
    return {{"router.bittorrent.com", 6881}, {"dht.transmissionbt.com", 6881}, {"router.utorrent.com", 6881}};
  }

  // The installation's settings: "launcher/operator.cfg" under the current
  // directory, loaded once on first call.
  static const OperatorSettings& instance();
  // Reads one settings file (defaults for whatever is missing or malformed).
  // A relative seal.private_key_file is taken relative to baseFolder.
  static OperatorSettings load(const std::string& path, const std::string& baseFolder);

  // A file-list mask as filelist.mask and patchpub's --mask write it: exactly
  // 8 hexadecimal digits (either case), first byte first; nullopt otherwise.
  static std::optional<std::array<uint8_t, 4>> parseFileListMask(std::string_view text);
};

#endif  // LAUNCHER_OPTIONS_OPERATOR_SETTINGS_H
