/*
 * Builds, signs and renews the manifest that vouches for a server tree. signServerTree hashes the
 * files under pds/Real/ into the installation list release.files, and hashes the index, the file
 * list, the archives and the program files into the manifest. The manifest also records the list's
 * own size and hash, so one signature covers both levels. Everything is computed and written under
 * staged names first, and commitStaged then renames in order, with the manifest and its signature
 * last. resignServerTree takes the shorter way: it verifies the existing manifest, compares file
 * sizes, and signs again with a higher serial and a new expiry.
 */
#include "release_manifest_writer.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>

#include <unistd.h>

#include "atomic_file.h"
#include "engine/file_digests.h"
#include "engine/release_signature.h"

namespace publish {

namespace fs = std::filesystem;

namespace {

// Being 64-bit, it makes the product in expiryIn 64-bit too.
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
// Staged targets are compared with these paths as plain strings, so they must match the form
// publishRelease stages: relative to the server root, with forward slashes.
constexpr const char* kIndexPath = "Update/Files/pure/urlinfo_new.ini";
constexpr const char* kFileListPath = "Update/Files/pure/FileInfo.dat";
constexpr const char* kRealPrefix = "pds/Real/";
constexpr const char* kProgramPrefix = "Update/Files_2/pure/";
// The installation list has no fixed bound: a launcher fetches no more of it
// than the size the manifest lists.
constexpr uint64_t kNoLimit = UINT64_MAX;

// Returns false so that a failing check can set its message and return in one statement. A null
// error drops the message.
bool setError(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

Sha256 sha256Of(const std::string& text) {
  Sha256 digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()),
                                     text.size());
  return digest;
}

// The whole file when it is a regular file of at most limit bytes.
bool readBounded(const fs::path& file, uint64_t limit, std::string& text, std::string* error) {
  std::error_code ec;
  // The size is checked before the read, so an oversized file is refused without being loaded. A
  // file of exactly limit bytes passes.
  uintmax_t size = fs::file_size(file, ec);
  if (ec) return setError(error, "cannot read " + file.string() + ": " + ec.message());
  if (size > limit)
    return setError(error, file.string() + " is larger than " + std::to_string(limit) + " bytes");
  bool ok = false;
  text = readWholeFile(file, &ok);
  if (!ok) return setError(error, "cannot read " + file.string());
  return true;
}

bool validDays(int days, std::string* error) {
  if (days >= 1 && days <= kMaxExpiryDays) return true;
  return setError(error, "the expiry must be from 1 to " + std::to_string(kMaxExpiryDays) + " days");
}

// Seconds since the epoch, days from now: 30 days adds 2,592,000.
int64_t expiryIn(int days) { return static_cast<int64_t>(std::time(nullptr)) + days * kSecondsPerDay; }

// The manifest's text and signature file, every check done: what
// commitSignedManifest then writes.
struct SignedManifestText {
  // The exact bytes that were signed. They must reach the disk unchanged, or the signature no
  // longer matches.
  std::string manifest;
  std::string signature;
};

// Works in memory only, so a bad path, an oversized manifest or a failed signature is found before
// a file is touched. Signing comes last, since it covers the finished text.
bool prepareSignedManifest(const ReleaseManifest& manifest, const SigningKey& key, SignedManifestText& out,
                           std::string* error) {
  for (const auto& [path, file] : manifest.files) {
    if (!isSignedPath(path)) return setError(error, "cannot sign the path \"" + printablePath(path) + "\"");
  }
  out.manifest = formatManifest(manifest);
  if (out.manifest.size() > kMaxManifestBytes)
    return setError(error, "the manifest would be larger than the " + std::to_string(kMaxManifestBytes) +
                               " bytes a launcher fetches");
  Ed25519Signature signature{};
  if (!key.sign(out.manifest, signature, error)) return false;
  out.signature = formatSignatureFile(key.publicKey(), signature);
  return true;
}

// Both written whole under temporary names, added to renames manifest
// first: renamed back to back, the pair is torn only for the time between
// two renames, and a launcher that fetches the manifest and then the
// signature in that time fetches the pair again once.
bool stageSignedManifest(const fs::path& serverRoot, const SignedManifestText& text,
                         std::vector<std::pair<std::string, fs::path>>& renames, std::string* error) {
  const fs::path manifest = stagedFor(serverRoot / kManifestPath);
  const fs::path signature = stagedFor(serverRoot / kSignaturePath);
  if (!writeFileAtomically(manifest, text.manifest, error)) return false;
  if (!writeFileAtomically(signature, text.signature, error)) {
    std::error_code ec;
    // The caller learns of the staged files only through renames, which is still untouched here,
    // so the first file has to be removed on the spot.
    fs::remove(manifest, ec);
    return false;
  }
  renames.emplace_back(kManifestPath, manifest);
  renames.emplace_back(kSignaturePath, signature);
  return true;
}

// For a manifest that changes alone: the rename list holds just the manifest and its signature.
bool commitSignedManifest(const fs::path& serverRoot, const SignedManifestText& text, std::string* error) {
  std::vector<std::pair<std::string, fs::path>> renames;
  return stageSignedManifest(serverRoot, text, renames, error) && commitStaged(serverRoot, renames, error);
}

// One file to hash and the map that receives the result: the installation list or the manifest's
// own entries. The map is not owned and must outlive hashAll.
struct PendingHash {
  std::string path;  // server-tree path
  fs::path file;
  SignedFiles* into;
};

// Goes over the files twice: once for their sizes, to know the total, and once to hash them. A
// size that cannot be read adds nothing to the total; the failure is reported only if hashing the
// file fails too.
bool hashAll(const std::vector<PendingHash>& pending, std::string* error, const StepProgress& progress) {
  uint64_t total = 0;
  std::error_code ec;
  for (const PendingHash& item : pending) {
    uintmax_t size = fs::file_size(item.file, ec);
    if (!ec) total += size;
  }
  uint64_t done = 0;
  if (progress) progress("hashes", done, total);
  for (const PendingHash& item : pending) {
    FileDigests digests;
    if (!digestFile(item.file.string(), kDigestSha256, digests))
      return setError(error, "cannot read " + item.file.string());
    (*item.into)[item.path] = SignedFile{digests.size, digests.sha256};
    done += digests.size;
    // A file that grew after the first pass would push done past total, so the reported value is
    // capped.
    if (progress) progress("hashes", std::min(done, total), total);
  }
  return true;
}

// The entries of the previous release.files that may be reused, and the
// time it was written; empty when there is none or it does not parse (every
// file is then read again, which is slow but never wrong).
struct PreviousList {
  SignedFiles files;
  // The list's modification time, which reusable compares with each file's own.
  fs::file_time_type written{};
};

// The time is taken before the text is read. If the list were replaced in between, the older time
// would only make fewer entries reusable. Errors are dropped, because an empty result just means
// that the files are hashed again.
PreviousList previousInstallationList(const fs::path& serverRoot) {
  PreviousList previous;
  fs::path path = serverRoot / kInstallationListPath;
  std::error_code ec;
  previous.written = fs::last_write_time(path, ec);
  std::string text;
  if (ec || !readBounded(path, kNoLimit, text, nullptr)) return {};
  std::optional<SignedFiles> files = parseInstallationList(text, nullptr);
  if (files) previous.files = std::move(*files);
  return previous;
}

// Lets an old hash stand only if reuse is on, this release did not write the file, the previous
// list has it with the same size, and it was modified before that list was written. Any doubt,
// including a failed size or time query, returns false, and the caller hashes the file.
bool reusable(const PreviousList& previous, const SignOptions& options, const std::string& path,
              const fs::path& file, SignedFile& entry) {
  if (!options.reuseHashes || options.written.count(path) != 0) return false;
  auto listed = previous.files.find(path);
  if (listed == previous.files.end()) return false;
  std::error_code ec;
  uintmax_t size = fs::file_size(file, ec);
  if (ec || size != listed->second.size) return false;
  // Strictly older: a change in the same clock tick as the list counts as
  // newer.
  fs::file_time_type modified = fs::last_write_time(file, ec);
  if (ec || !(modified < previous.written)) return false;
  entry = listed->second;
  return true;
}

// With options, a path that has a staged entry is judged by its staged file alone; an older copy
// in the tree does not make up for a missing one. Without options only the tree counts, as for the
// archives and torrents, which are already under their final names.
bool needRegularFile(const fs::path& serverRoot, const std::string& path, const std::string& why,
                     std::string* error, const SignOptions* options = nullptr) {
  std::error_code ec;
  if (options != nullptr) {
    for (const auto& [target, file] : options->staged) {
      if (target == path)
        return fs::is_regular_file(file, ec) || setError(error, why + " " + path + " is not staged");
    }
  }
  if (fs::is_regular_file(serverRoot / path, ec)) return true;
  return setError(error, why + " " + path + " is not in " + serverRoot.string());
}

// Where the release's content of path is: its staged file, or the tree's.
fs::path contentOf(const fs::path& serverRoot, const SignOptions& options, const std::string& path) {
  // The staged list wins over the tree, so hashes describe what the path will hold after the
  // renames.
  for (const auto& [target, file] : options.staged) {
    if (target == path) return file;
  }
  return serverRoot / path;
}

}  // namespace

// Accepts digits only, so "+7", " 7" and "7d" are refused while "030" gives 30. At most three
// digits get through, so from_chars cannot overflow the int.
std::optional<int> parseExpiryDays(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int days = 0;
  std::from_chars(text.data(), text.data() + text.size(), days);
  if (days < 1 || days > kMaxExpiryDays) return std::nullopt;
  return days;
}

// Makes a path fit for an error message: a newline comes out as the four characters \x0A, so it
// cannot break the line or drive the terminal. Other bytes pass through unchanged.
std::string printablePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    // Where char is signed, UTF-8 bytes are negative and would count as below 0x20 without this
    // conversion.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// Adds to files without clearing it, so several folders can share one map. A missing folder counts
// as empty, which a first release needs. On failure the map may already hold part of the folder.
bool listSignedFolder(const fs::path& folder, const std::string& prefix,
                      std::map<std::string, fs::path>& files, std::string* error) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return true;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string path = prefix + fs::relative(it->path(), folder).generic_string();
    if (!isSignedPath(path))
      return setError(error, "cannot sign the path \"" + printablePath(path) +
                                 "\" (a signed path has no control characters, backslashes or empty parts)");
    files[path] = it->path();
  }
  if (ec) return setError(error, "cannot list " + folder.string() + ": " + ec.message());
  return true;
}

// Turns index entries into server-tree paths: "patch-5.zip" becomes "pds/patch-5.zip". Empty URLs
// are skipped, and the set keeps a file named twice only once.
bool indexedPaths(const std::vector<PublishedEntry>& entries, std::set<std::string>& paths,
                  std::string* error) {
  for (const PublishedEntry& entry : entries) {
    for (const std::string* url : {&entry.torrentUrl, &entry.fileUrl}) {
      if (url->empty()) continue;
      std::string path = "pds/" + *url;
      if (!isSignedPath(path))
        return setError(error, "cannot sign the file of version " + std::to_string(entry.version) + ": \"" +
                                   printablePath(path) + "\" is not a plain path under pds/");
      paths.insert(path);
    }
  }
  return true;
}

// Gives 1 for a tree without a manifest, else the existing serial plus one: 41 gives 42. A
// manifest that is there but cannot be read or parsed is an error, since starting again at 1 would
// lose the order of the serials.
bool nextManifestSerial(const fs::path& serverRoot, uint64_t& serial, std::string* error) {
  fs::path path = serverRoot / kManifestPath;
  std::error_code ec;
  // symlink_status looks at the link itself, so a manifest that is a dangling link counts as
  // present and fails in the read below instead of restarting the serial at 1.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    serial = 1;
    return true;
  }
  std::string text;
  std::string why;
  if (!readBounded(path, kMaxManifestBytes, text, &why))
    return setError(error, "the existing manifest cannot be read (" + why + ")");
  std::optional<ReleaseManifest> manifest = parseManifest(text, &why);
  if (!manifest)
    return setError(error,
                    "the existing manifest " + path.string() + " does not parse (" + why +
                        "); the next serial must be above its serial, so restore it rather than remove it");
  // Adding one to the maximum would wrap around to 0.
  if (manifest->serial == UINT64_MAX)
    return setError(error, "the existing manifest's serial is at its maximum");
  serial = manifest->serial + 1;
  return true;
}

// Nothing is written unless the whole text could be prepared and signed.
bool writeSignedManifest(const fs::path& serverRoot, const ReleaseManifest& manifest, const SigningKey& key,
                         std::string* error) {
  SignedManifestText text;
  return prepareSignedManifest(manifest, key, text, error) && commitSignedManifest(serverRoot, text, error);
}

bool signServerTree(const fs::path& serverRoot, const SigningKey& key, const SignOptions& options,
                    std::string* error, const StepProgress& progress) {
  if (!validDays(options.expiresDays, error)) return false;
  ReleaseManifest manifest;
  if (!nextManifestSerial(serverRoot, manifest.serial, error)) return false;
  if (!needRegularFile(serverRoot, kIndexPath, "the update index", error, &options) ||
      !needRegularFile(serverRoot, kFileListPath, "the file list", error, &options))
    return false;
  std::vector<PublishedEntry> entries;
  std::set<std::string> indexed;
  // Reads the staged index when there is one, so the new version's archive and torrent are among
  // the files checked and hashed.
  if (!readPublishedIndex(contentOf(serverRoot, options, kIndexPath), entries, error) ||
      !indexedPaths(entries, indexed, error))
    return false;
  for (const std::string& path : indexed) {
    if (!needRegularFile(serverRoot, path, "the index names", error)) return false;
  }
  std::map<std::string, fs::path> real;
  std::map<std::string, fs::path> program;
  if (!listSignedFolder(serverRoot / "pds/Real", kRealPrefix, real, error) ||
      !listSignedFolder(serverRoot / "Update/Files_2/pure", kProgramPrefix, program, error))
    return false;
  // A staged file is listed under its target's path, not its own.
  for (const auto& [target, file] : options.staged) {
    // The folder walk also finds staged files, under names like ".launcher.cfg.staged-4321" that
    // are gone after the renames. Those entries are dropped, and the target's path is listed in
    // their place.
    for (auto it = program.begin(); it != program.end();) {
      it = it->second == file ? program.erase(it) : std::next(it);
    }
    if (target.rfind(kProgramPrefix, 0) == 0) program[target] = file;
  }

  // These entries go into release.files; the manifest itself carries only one entry for that list.
  SignedFiles installation;
  std::vector<PendingHash> pending;
  PreviousList previous = options.reuseHashes ? previousInstallationList(serverRoot) : PreviousList{};
  for (const auto& [path, file] : real) {
    SignedFile entry;
    if (reusable(previous, options, path, file, entry)) {
      installation[path] = entry;
    } else {
      pending.push_back({path, file, &installation});
    }
  }
  // A set, so a path that comes from more than one source is hashed once.
  std::set<std::string> listed = indexed;
  listed.insert(kIndexPath);
  listed.insert(kFileListPath);
  for (const auto& [path, file] : program) listed.insert(path);
  for (const std::string& path : listed)
    pending.push_back({path, contentOf(serverRoot, options, path), &manifest.files});
  if (!hashAll(pending, error, progress)) return false;

  std::string list = formatInstallationList(installation);
  // The list is not on disk yet, so its size and hash come from the text that is written below.
  manifest.files[kInstallationListPath] = SignedFile{list.size(), sha256Of(list)};
  // The validity counts from here, after the hashing, so a long run does not shorten it.
  manifest.expires = expiryIn(options.expiresDays);
  SignedManifestText text;
  if (!prepareSignedManifest(manifest, key, text, error)) return false;
  // Everything is hashed and signed: from here on only renames, so that the
  // time a launcher can see the new files with the old manifest is that of
  // a few renames, not of the hashing (docs/security.md, "Publishing").
  std::vector<std::pair<std::string, fs::path>> renames = options.staged;
  // The renames run in this order: the caller's staged files, release.files, the manifest, the
  // signature.
  const fs::path stagedList = stagedFor(serverRoot / kInstallationListPath);
  if (!writeFileAtomically(stagedList, list, error)) return false;
  renames.emplace_back(kInstallationListPath, stagedList);
  if (!stageSignedManifest(serverRoot, text, renames, error)) {
    std::error_code ec;
    fs::remove(stagedList, ec);
    return false;
  }
  return commitStaged(serverRoot, renames, error);
}

// Process 4321 stages FileInfo.dat as ".FileInfo.dat.staged-4321". It sits in the target's own
// folder, so that the final step can be a plain rename, and the process id keeps two runs apart.
// Within one process the same target gives the same name each time.
fs::path stagedFor(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".staged-" + std::to_string(::getpid()));
}

// Goes through the list in order and stops at the first failure. There is no rollback: files
// renamed before it stay in place, so the caller's order decides what a partial run leaves
// visible.
bool commitStaged(const fs::path& serverRoot, const std::vector<std::pair<std::string, fs::path>>& staged,
                  std::string* error) {
  for (const auto& [target, file] : staged) {
    if (!commitFile(file, serverRoot / target, error)) return false;
  }
  return true;
}

// Renews a manifest without hashing the tree again. The old signature must verify first, so the
// hashes carried over are ones a known key has signed. Only release.files is hashed; the other
// listed files are compared by size.
bool resignServerTree(const fs::path& serverRoot, const SigningKey& key, int expiresDays,
                      const std::optional<Ed25519PublicKey>& previousKey, std::string* error) {
  if (!validDays(expiresDays, error)) return false;
  std::error_code ec;
  fs::path manifestPath = serverRoot / kManifestPath;
  if (!fs::exists(manifestPath, ec))
    return setError(error, "no manifest to sign again: " + manifestPath.string() +
                               " is missing (publish a release with --signing-key first)");
  std::string text;
  std::string signature;
  if (!readBounded(manifestPath, kMaxManifestBytes, text, error) ||
      !readBounded(serverRoot / kSignaturePath, kMaxSignatureBytes, signature, error))
    return false;

  std::vector<Ed25519PublicKey> trusted = {key.publicKey()};
  // Replacing a key needs both: the old one verifies the present manifest, and the new one signs
  // the next.
  if (previousKey) trusted.push_back(*previousKey);
  Ed25519PublicKey signer{};
  // Checked on the raw text, before it is parsed.
  switch (verifyManifestSignature(text, signature, trusted, &signer)) {
    case SignatureCheck::kValid:
      break;
    case SignatureCheck::kMalformed:
      return setError(error,
                      "the signature file " + (serverRoot / kSignaturePath).string() + " is malformed");
    case SignatureCheck::kUntrustedKey:
      return setError(error, "the manifest is signed by " + formatPublicKey(signer) +
                                 (previousKey ? ", which is neither the signing key nor --previous-key"
                                              : ", not by this signing key (name the key being replaced with "
                                                "--previous-key)"));
    case SignatureCheck::kInvalid:
      return setError(error, "the manifest does not match its signature (it was changed after signing)");
  }
  std::string why;
  std::optional<ReleaseManifest> manifest = parseManifest(text, &why);
  if (!manifest) return setError(error, "the manifest does not parse: " + why);
  if (manifest->serial == UINT64_MAX) return setError(error, "the manifest's serial is at its maximum");

  // where: which list names the file, for the message.
  auto sameSize = [&](const std::string& path, const SignedFile& file, const char* where) {
    std::error_code sizeError;
    uintmax_t size = fs::file_size(serverRoot / path, sizeError);
    if (sizeError || !fs::is_regular_file(serverRoot / path, sizeError))
      return setError(error, path + " is listed in " + where + " but missing; publish a release instead");
    if (size != file.size)
      return setError(error, path + " has changed (" + std::to_string(size) + " bytes, " + where + " lists " +
                                 std::to_string(file.size) + "); publish a release instead");
    return true;
  };
  for (const auto& [path, file] : manifest->files) {
    if (!sameSize(path, file, "the manifest")) return false;
  }
  if (const SignedFile* listEntry = manifest->find(kInstallationListPath)) {
    std::string list;
    if (!readBounded(serverRoot / kInstallationListPath, kNoLimit, list, error)) return false;
    // Ties the list to the signed manifest before its entries are used for the size checks.
    if (sha256Of(list) != listEntry->sha256)
      return setError(error, std::string(kInstallationListPath) + " has changed since it was signed");
    std::optional<SignedFiles> installation = parseInstallationList(list, &why);
    if (!installation) return setError(error, std::string(kInstallationListPath) + " does not parse: " + why);
    for (const auto& [path, file] : *installation) {
      if (!sameSize(path, file, "release.files")) return false;
    }
  }
  // The file entries stay as they were signed; only the serial and the expiry change. The maximum
  // was ruled out above, so the addition cannot wrap.
  manifest->serial += 1;
  manifest->expires = expiryIn(expiresDays);
  return writeSignedManifest(serverRoot, *manifest, key, error);
}

}  // namespace publish
