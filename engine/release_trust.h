// The signed mode of the update tasks and the file check: when the operator
// names release-signing keys (sign.public_keys), every run fetches the
// release manifest first and accepts it only when it is signed by one of
// them, has not expired and is not older than the newest manifest this
// installation accepted before; after that every fetched file is checked
// against it before it is used. Without keys nothing here runs and the
// launcher works as it always has. docs/security.md says what this protects.
//
// The highest accepted serial is kept in launcher/release.serial (one
// decimal number), replaced durably, so a rollback is refused across
// restarts.
//
// Called by the logic thread (the manifest task, then the self-update,
// index and patch cycle) and by the file-check thread (its own manifest at
// its start). The two never run at once (the engine holds file checks back
// until the update has ended), so the serial file needs no lock. Nothing
// here throws.
#ifndef LAUNCHER_ENGINE_RELEASE_TRUST_H
#define LAUNCHER_ENGINE_RELEASE_TRUST_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_digests.h"
#include "engine/http_fetch.h"
#include "engine/release_manifest.h"
#include "engine/release_signature.h"

class EngineSink;

struct TrustSettings {
  bool signedReleases = false;          // sign.public_keys is set
  std::vector<Ed25519PublicKey> keys;   // the ones it holds that could be read
  std::vector<std::string> rejected;    // entries that are no key, for the log
  int64_t clockToleranceSeconds = 600;  // sign.clock_tolerance_seconds
};

// From OperatorSettings::instance().
TrustSettings trustFromSettings();

// The system clock in seconds since the epoch: the `now` of the expiry check.
int64_t currentUtcSeconds();

// The server-tree paths of what the tasks fetch (the manifest's keys),
// whatever address data/internal.txt makes them come from.
std::string indexServerPath();                                // urlinfo_new.ini
std::string fileListServerPath();                             // FileInfo.dat
std::string programServerPath(std::wstring_view name);        // the self-updated program
std::string downloadServerPath(std::wstring_view name);       // torrent files and archives
std::string installedFileServerPath(std::wstring_view name);  // a file of the full installation

// Fetches the manifest and its signature from the urlinfo servers (primary
// first; the secondary when the primary's copy is missing or refused) into
// launcher/update/, checks it, and on success fills manifest and raises the
// stored serial. `now` is the current time in seconds since the epoch.
//
// A copy whose signature does not verify is fetched once more from the
// same server before it is refused: the operator's tool replaces the
// manifest and then its signature, and a launcher that fetched between the
// two holds a pair that never existed. server, when given, receives the
// server whose copy was accepted (0 the primary, 1 the secondary).
//
// Returns 0 or the failure code (launcher/status.h): kManifestUnavailable
// when no server delivered both files, else the refusal of the last server
// that did: kManifestNotTrusted (not signed by a trusted key, a damaged
// signature or manifest), kManifestExpired (expired, or expiring more than
// kMaxManifestValidityDays after now), kManifestRolledBack. Each
// refusal logs "release manifest refused : <url> : <why>"; success logs
// "release manifest : serial N, expires <time>, signed by <key>". The
// downloaded files are deleted either way. At shutdown it returns
// kManifestUnavailable without a log line; callers check the running flag.
int fetchTrustedManifest(const FetchContext& fetch, const TrustSettings& trust, EngineSink& sink,
                         ReleaseManifest& manifest, int64_t now, int* server = nullptr);

// The listed entry of serverPath; null, with "release check fail : <path> :
// not listed in the release manifest" logged, when there is none.
const SignedFile* signedEntry(const ReleaseManifest& manifest, std::string_view serverPath, EngineSink& sink);

// 0 when digests (SHA-256 and size, from digestFile) match the entry of
// serverPath; else kFileNotAsSigned with "release check fail : <path> :
// <why>" logged (not listed, its size, its SHA-256).
int checkSignedDigests(const ReleaseManifest& manifest, std::string_view serverPath,
                       const FileDigests& digests, EngineSink& sink);

// Why digests (of a whole file) are not those of listed: its size, its
// SHA-256; empty when they match.
std::string signedMismatch(const SignedFile& listed, const FileDigests& digests);

// checkSignedDigests over the file at localPath, read once (no further than
// the listed size and one byte); a file that cannot be read fails too.
int checkSignedFile(const ReleaseManifest& manifest, std::string_view serverPath,
                    const std::string& localPath, EngineSink& sink);
// The same against an entry found elsewhere (the installation list); null
// listed is a file that is not listed.
int checkListedFile(const SignedFile* listed, std::string_view serverPath, const std::string& localPath,
                    EngineSink& sink);
// The same for digests already computed.
int checkListedDigests(const SignedFile* listed, std::string_view serverPath, const FileDigests& digests,
                       EngineSink& sink);

// After a download that failed with cutOff set: logs "release check fail :
// <path> : longer than the N bytes the release manifest lists" and returns
// kFileNotAsSigned.
int refuseCutOff(std::string_view serverPath, uint64_t listedSize, EngineSink& sink);
// The same for a download cut off at cutAt (its listedBound): when that is
// below the listed size, the line says "longer than the N bytes the launcher
// takes of it (the release manifest lists M)", since no download of the
// listed size could ever be accepted.
int refuseCutOff(std::string_view serverPath, uint64_t listedSize, uint64_t cutAt, EngineSink& sink);
// The why of those lines: "longer than the N bytes the release manifest
// lists", or with cutAt below the listed size "longer than the N bytes the
// launcher takes of it (the release manifest lists M)".
std::string cutOffReason(uint64_t listedSize, uint64_t cutAt);

#endif  // LAUNCHER_ENGINE_RELEASE_TRUST_H
