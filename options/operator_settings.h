// OperatorSettings: the operator's settings of an installation, read from
// "launcher/operator.cfg" (INI, Boost.PropertyTree reader). They hold every
// value that must not be built into the program: the private key for sealed
// digests, the launch-token key, the file-list mask, the report server, the
// host suffix of the built default address, the torrent session's
// outward-reaching switches, where it listens and how it seeds and uses web
// seeds, the limits of HTTP downloads, and the runner that starts a Windows
// game client.
//
// A missing file or a missing key gives the defaults silently. Everything
// else that is not taken as written gives a default and one line in
// diagnostics: a file the INI reader rejects as a whole (all defaults), a
// malformed value (that key's default; the other keys are still read), a
// key the launcher does not read. Switches take 1/0, true/false, yes/no and
// on/off in any letter case. Secrets (privateKeyHex, tokenKey) are never
// logged or shown, so their lines say "(hidden)" instead of the value.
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
  // fetch.min_rate_bytes and fetch.rate_window_seconds: an HTTP download
  // that receives fewer than fetchMinRateBytes * fetchRateWindowSeconds
  // bytes in any window of that many seconds (the first counted from its
  // start) fails, so a server cannot hold it open by trickling a byte at a
  // time. 0 bytes turns the minimum off.
  int fetchMinRateBytes = kDefaultFetchMinRateBytes;
  int fetchRateWindowSeconds = kDefaultFetchRateWindowSeconds;
  // torrent.stall_seconds: a torrent receiving no payload this long is given
  // up for a plain HTTP download of its archive.
  int torrentStallSeconds = 60;
  // torrent.listen_interfaces: where the session listens for peers, in the
  // library's form: comma-separated address:port entries, the address an
  // IPv4 address, an IPv6 address in brackets or a network interface's
  // name; port 0 lets the system choose. Normalised (no blanks).
  std::string listenInterfaces = kDefaultListenInterfaces;
  // torrent.seed_while_open: a version's torrent keeps seeding its archive
  // after the version is recorded, until the launcher closes; off, the
  // torrent leaves the session and its files are deleted at once.
  bool seedWhileOpen = true;
  // torrent.prefer_peers: a downloading torrent sets its web seeds aside
  // while connected peers have pieces it lacks, and takes them back when no
  // peer has, or the peers send less than peerRateFloorKiBs for a while.
  bool preferPeers = true;
  // torrent.outgoing_utp: connections the session makes to peers try uTP
  // first, as the library's own default does; off, they are TCP. Peers that
  // connect by uTP are accepted either way.
  bool outgoingUtp = true;
  // torrent.peer_rate_floor_kib_s: see preferPeers; 0 takes the web seeds
  // back only when no connected peer has what is missing.
  int peerRateFloorKiBs = kDefaultPeerRateFloorKiBs;
  // torrent.peer_wait_seconds: with preferPeers, a torrent whose tracker
  // named other peers waits this long for one that has pieces it lacks
  // before it takes its web seeds; 0 takes them at the tracker's answer.
  int peerWaitSeconds = kDefaultPeerWaitSeconds;
  // sign.public_keys: the operator's release-signing public keys as patchpub
  // signkey writes them, separated by commas (engine/release_signature.h
  // reads them). Any text here, even one holding no valid key, turns on the
  // signed mode: releases must then carry a manifest signed by one of them.
  std::string signPublicKeys;
  // sign.clock_tolerance_seconds: how far past its expiry a manifest is still
  // accepted, for clocks that run ahead of the operator's.
  int signClockToleranceSeconds = 600;
  // game.runner: the program that starts a game client which is a Windows
  // program (its file begins with "MZ"): an absolute path, or a bare name
  // looked up in the absolute folders of PATH. Empty when none. Never run
  // through a shell.
  std::string gameRunner;
  // game.runner_args: the runner's arguments before the client's path, the
  // value split at blanks (spaces and tabs) with no quoting: a quote is an
  // ordinary character. Empty when game.runner is not set.
  std::vector<std::string> gameRunnerArgs;
  // One line per problem found while loading, each beginning "operator.cfg: "
  // and naming the key, its value (or "(hidden)") and what was taken
  // instead. Narrow text for the launcher's log, which writes them once at
  // start: the settings are read before any log exists, and a wrong setting
  // must not pass unnoticed.
  std::vector<std::string> diagnostics;

  static constexpr int kMaxClockToleranceSeconds = 86400;
  // Every IPv4 address, port 6881 (the session tries the next ports when it
  // is taken).
  static constexpr const char* kDefaultListenInterfaces = "0.0.0.0:6881";
  static constexpr int kDefaultPeerRateFloorKiBs = 256;
  static constexpr int kMaxPeerRateFloorKiBs = 1 << 20;
  static constexpr int kDefaultPeerWaitSeconds = 3;
  static constexpr int kMaxPeerWaitSeconds = 600;
  // 1 KiB/s: slower than any link a patch can be downloaded over, and far
  // above what a server trickling bytes to hold a download open sends.
  static constexpr int kDefaultFetchMinRateBytes = 1024;
  static constexpr int kMaxFetchMinRateBytes = 1 << 20;
  static constexpr int kDefaultFetchRateWindowSeconds = 30;
  // seal.private_key_file: an RSA-4096 key's hex text is about 5 KiB; a
  // larger file is no key file, and is not read.
  static constexpr uint64_t kMaxPrivateKeyFileBytes = 64 * 1024;
  static constexpr std::array<uint8_t, 4> kDefaultFileListMask = {0x3C, 0x5A, 0xA5, 0xC3};
  static constexpr const wchar_t* kDefaultHostSuffix = L".info.example.com";
  static std::vector<DhtRouter> defaultDhtRouters() {
    return {{"router.bittorrent.com", 6881}, {"dht.transmissionbt.com", 6881}, {"router.utorrent.com", 6881}};
  }

  // The installation's settings: "launcher/operator.cfg" under the current
  // directory, loaded once on first call.
  static const OperatorSettings& instance();
  // Reads one settings file (defaults for whatever is missing or malformed,
  // with the lines of diagnostics). A relative seal.private_key_file is taken
  // relative to baseFolder.
  static OperatorSettings load(const std::string& path, const std::string& baseFolder);

  // A file-list mask as filelist.mask and patchpub's --mask write it: exactly
  // 8 hexadecimal digits (either case), first byte first; nullopt otherwise.
  static std::optional<std::array<uint8_t, 4>> parseFileListMask(std::string_view text);
  // A torrent.listen_interfaces value, its entries trimmed and joined by
  // commas; nullopt when it holds no entry or a malformed one.
  static std::optional<std::string> parseListenInterfaces(std::string_view text);
};

#endif  // LAUNCHER_OPTIONS_OPERATOR_SETTINGS_H
