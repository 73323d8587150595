// The release manifest: the operator's list of every file the launcher
// fetches from one server tree, each with its size and SHA-256, under a
// serial that grows with every manifest and an expiry time, so that a
// signed copy can be refused when it is old (rollback) or stale (freeze).
// This file owns the text formats of the manifest and of the installation
// list it covers by hash (docs/release-manifest.md), both directions: the
// launcher parses them, patchpub writes them with the same functions.
//
// Paths are those of the server tree as patchpub writes it
// ("Update/Files/pure/urlinfo_new.ini", "pds/patch-3.zip",
// "pds/Real/data/a.pak"), whatever address or override a launcher fetches
// them from. Stateless; any thread. Nothing here throws.
#ifndef LAUNCHER_ENGINE_RELEASE_MANIFEST_H
#define LAUNCHER_ENGINE_RELEASE_MANIFEST_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

using Sha256 = std::array<uint8_t, 32>;

// Where the signed files live in the server tree, beside the index.
inline constexpr const char* kManifestPath = "Update/Files/pure/release.manifest";
inline constexpr const char* kSignaturePath = "Update/Files/pure/release.manifest.sig";
inline constexpr const char* kInstallationListPath = "Update/Files/pure/release.files";

// The largest manifest and signature file the launcher fetches; a longer
// download is cut off there and refused.
inline constexpr uint64_t kMaxManifestBytes = 16u << 20;
inline constexpr uint64_t kMaxSignatureBytes = 4096;
// The largest installation list (release.files) the launcher takes, whatever
// size the manifest lists: it is read whole into memory. One line per file
// of the full installation, "file <size> <sha256> pds/Real/<path>": a
// million files (the file list's own record cap) with paths of a hundred
// bytes take about 180 MiB of it.
inline constexpr uint64_t kMaxInstallationListBytes = 256u << 20;

// The furthest ahead of the launcher's clock a manifest's expiry may lie;
// one expiring later is refused. The expiry is what bounds a freeze (a
// mirror serving an old manifest, or withholding new ones), so a manifest
// valid for years would defeat it. patchpub signs for at most 366 days
// (publish::kMaxExpiryDays); the rest is room for a player's clock that
// runs behind the publisher's.
inline constexpr int64_t kMaxManifestValidityDays = 400;
inline constexpr int64_t kMaxManifestValiditySeconds = kMaxManifestValidityDays * 86400;

struct SignedFile {
  uint64_t size = 0;
  Sha256 sha256{};
  bool operator==(const SignedFile&) const = default;
};

// Keyed by server-tree path; std::less<> so a string_view finds an entry.
using SignedFiles = std::map<std::string, SignedFile, std::less<>>;

struct ReleaseManifest {
  uint64_t serial = 0;
  int64_t expires = 0;  // seconds since 1970-01-01T00:00:00Z
  SignedFiles files;

  // The entry of a server-tree path; null when the manifest does not list it.
  const SignedFile* find(std::string_view path) const;
};

// A path the formats can carry: "/"-separated components, none empty, "."
// or "..", no leading "/", no backslash, no control character (so a path is
// one line and names nothing outside the tree).
bool isSignedPath(std::string_view path);

// 64 lower-case hexadecimal digits; parsing takes either case.
std::string sha256Hex(const Sha256& digest);
std::optional<Sha256> parseSha256Hex(std::string_view text);

// "2026-12-28T08:51:00Z"; parsing takes exactly that form.
std::string formatUtcTime(int64_t secondsSinceEpoch);
std::optional<int64_t> parseUtcTime(std::string_view text);

// The manifest's text:
//   release-manifest 1
//   serial <decimal>
//   expires <UTC time>
//   file <size> <sha256 hex> <path>      one per file, sorted by path
// Every line ends with "\n". Formatting assumes paths that pass isSignedPath.
std::string formatManifest(const ReleaseManifest& manifest);
// Refuses (nullopt, with why) a text whose first line is not the header, a
// missing or repeated serial or expires line, a malformed file line, a path
// that fails isSignedPath, a path listed twice or out of byte order, a line
// not ended by "\n". How far ahead the expiry lies is the caller's to judge
// (kMaxManifestValiditySeconds): it needs the clock.
// Lines of another keyword are skipped: later versions may add lines that
// older launchers can pass over (the signature covers them all the same).
std::optional<ReleaseManifest> parseManifest(std::string_view text, std::string* why);

// The installation list (kInstallationListPath): every file of the full
// installation under "pds/Real/", as
//   release-files 1
//   file <size> <sha256 hex> <path>      sorted by path
// with the same rules as the manifest's file lines (sorted, none twice).
std::string formatInstallationList(const SignedFiles& files);
std::optional<SignedFiles> parseInstallationList(std::string_view text, std::string* why);

#endif  // LAUNCHER_ENGINE_RELEASE_MANIFEST_H
