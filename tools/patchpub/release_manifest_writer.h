// The signed release manifest of a server tree (the formats are the
// engine's: engine/release_manifest.h, engine/release_signature.h): which
// files it lists, where their hashes come from, its serial and expiry, and
// the three files written for it, in this order, each whole (temporary
// name, then rename):
//   Update/Files/pure/release.files          the installation list of pds/Real/
//   Update/Files/pure/release.manifest       the manifest, which lists the above
//   Update/Files/pure/release.manifest.sig   its signature
//
// The manifest lists the index (urlinfo_new.ini), the file list
// (FileInfo.dat), the torrent file and archive of every index entry
// (pds/<torrenturl>, pds/<fileurl>), every file under Update/Files_2/pure/
// when that folder exists, and release.files. Every check comes before the
// first write: a refused call writes nothing.
//
// Called by publishRelease and the patchpub commands, and by tests that make
// signed server trees; single-threaded tool code.
#ifndef LAUNCHER_TOOLS_PATCHPUB_RELEASE_MANIFEST_WRITER_H
#define LAUNCHER_TOOLS_PATCHPUB_RELEASE_MANIFEST_WRITER_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/release_manifest.h"
#include "progress.h"
#include "signing_key.h"
#include "update_index_writer.h"

namespace publish {

inline constexpr int kDefaultExpiryDays = 7;
// A signed manifest is accepted until it expires, so whoever can serve an
// old copy, or withhold the new ones, can hold installations on it that
// long: a long expiry widens that freeze window. A year (366 days, for a
// leap year) is the most a yearly re-signing needs.
inline constexpr int kMaxExpiryDays = 366;
// Launchers refuse a manifest expiring more than kMaxManifestValidityDays
// after their clock; the difference is room for a clock running behind.
static_assert(kMaxExpiryDays < kMaxManifestValidityDays);

// DAYS as the commands take it: decimal digits only, from 1 to
// kMaxExpiryDays.
std::optional<int> parseExpiryDays(std::string_view text);

// A path as an error message shows it: control characters as \xNN, so the
// message stays one line.
std::string printablePath(std::string_view path);

// Every regular file under folder (recursively; none when folder does not
// exist), keyed by prefix + its relative path with "/" separators. Refuses a
// path that fails isSignedPath (a name with a line end, a backslash...).
bool listSignedFolder(const std::filesystem::path& folder, const std::string& prefix,
                      std::map<std::string, std::filesystem::path>& files, std::string* error);

// The server-tree paths of the files the index entries name (torrent file
// and archive, under pds/); refuses one that fails isSignedPath (an absolute
// address, say).
bool indexedPaths(const std::vector<PublishedEntry>& entries, std::set<std::string>& paths,
                  std::string* error);

// The serial of the next manifest: one above the tree's current manifest, 1
// when there is none. Refuses a manifest that cannot be read or parsed:
// guessing its serial could go below one that installations accepted.
bool nextManifestSerial(const std::filesystem::path& serverRoot, uint64_t& serial, std::string* error);

struct SignOptions {
  int expiresDays = kDefaultExpiryDays;
  // Hashing the full installation is the slow part of a release. A file
  // under pds/Real/ keeps its hash from the previous release.files when its
  // size is the one listed there, its modification time is older than that
  // release.files, and its server-tree path is not in written (the files
  // the caller has just copied there). Any other file is read again.
  bool reuseHashes = true;
  std::set<std::string> written;  // server-tree paths, "pds/Real/data/a.pak"
  // Files of the release that replace files launchers fetch by a fixed name
  // (the index, the file list, the program file and its clone list), each
  // finished under a temporary name beside its target (stagedFor): read and
  // hashed in the target's place, and renamed over their targets, in this
  // order, only after everything is hashed and signed, just before
  // release.files, the manifest and its signature. Until then launchers see
  // the previous release whole. Server-tree path -> finished file.
  std::vector<std::pair<std::string, std::filesystem::path>> staged;
};

// The temporary name beside target under which a staged file waits.
std::filesystem::path stagedFor(const std::filesystem::path& target);

// Renames each staged file over its target in order; false, with *error
// set, at the first that fails.
bool commitStaged(const std::filesystem::path& serverRoot,
                  const std::vector<std::pair<std::string, std::filesystem::path>>& staged,
                  std::string* error);

// Writes release.files, the manifest (serial from nextManifestSerial,
// expiry now + expiresDays) and its signature for the tree as it is. Needs
// the index and the file list, and every file the index names.
bool signServerTree(const std::filesystem::path& serverRoot, const SigningKey& key,
                    const SignOptions& options, std::string* error, const StepProgress& progress = {});

// Writes the manifest exactly as given (serial, expiry, files: nothing is
// checked against the tree) and its signature by key. For tests that need
// an expired manifest or one with a lower serial, and for signServerTree.
bool writeSignedManifest(const std::filesystem::path& serverRoot, const ReleaseManifest& manifest,
                         const SigningKey& key, std::string* error);

// Signs the tree's current manifest again with serial + 1 and expiry now +
// expiresDays, the same files and the same release.files. Refuses unless its
// signature verifies with key's public key or with previousKey (the key
// being replaced, when the operator moves to a new one), every file it lists
// is there with its listed size, release.files matches its entry, and every
// file release.files lists is there with its size. Sizes only: nothing but
// release.files is read.
bool resignServerTree(const std::filesystem::path& serverRoot, const SigningKey& key, int expiresDays,
                      const std::optional<Ed25519PublicKey>& previousKey, std::string* error);

}  // namespace publish

#endif  // LAUNCHER_TOOLS_PATCHPUB_RELEASE_MANIFEST_WRITER_H
